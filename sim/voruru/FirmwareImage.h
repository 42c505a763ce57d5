#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cellprobe::sim {

// Where the Voruru's firmware lives in its program memory, and where its version text sits.
inline constexpr std::uint32_t kProgramMemoryStart = 0x10000;
inline constexpr std::uint32_t kProgramMemorySize = 0x10000;
inline constexpr std::size_t kFirmwareVersionOffset = 0x30;

// Sum of the image's 16-bit little-endian words, modulo 65536 (0 for a sound image).
std::uint16_t FirmwareWordSum(const std::vector<std::uint8_t>& image);

// A firmware image of length bytes (even, at least 0x40): deterministic filler from seed, the
// version text at 0x30 and the checksum word in the last two bytes.
std::vector<std::uint8_t> MakeFirmwareImage(std::string_view version, std::size_t length = 8192,
                                            std::uint32_t seed = 1);

// The version text of an image: from 0x30 up to the zero byte, at most maxLength characters.
std::string FirmwareVersionText(const std::uint8_t* image, std::size_t length,
                                std::size_t maxLength = 16);

}  // namespace cellprobe::sim
