#pragma once

#include <cstddef>
#include <cstdint>

namespace cellprobe::sim {

// The 1-Wire CRC-8 (X^8 + X^5 + X^4 + 1, bit-reflected, initial value 0). Run over seven bytes
// of a registration number it gives the eighth; run over data plus its CRC it gives 0.
std::uint8_t OneWireCrc8(const std::uint8_t* data, std::size_t length);

// The 1-Wire CRC-16 (X^16 + X^15 + X^2 + 1, bit-reflected), continued from `seed`. Devices send
// its one's complement, low byte first.
std::uint16_t OneWireCrc16(const std::uint8_t* data, std::size_t length, std::uint16_t seed = 0);

}  // namespace cellprobe::sim
