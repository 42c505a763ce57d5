#pragma once

#include <cstdint>
#include <string>

#include "battery/BatteryDate.h"
#include "battery/BatteryImage.h"
#include "battery/ImageAccess.h"

namespace cellprobe {

// Several EEPROM values are stored coded with keys taken from the battery's own serial number,
// so that a value copied from another battery does not decode sensibly.

// Registration byte 1 AND 0x0F (0 to 15).
unsigned DayKey(RegistrationView registration);
unsigned DayKey(const BatteryImage& image);
// DayKey XOR (registration byte 6 >> 4) (0 to 15).
unsigned DateKey(RegistrationView registration);
unsigned DateKey(const BatteryImage& image);

// Both keys of one image, computed once per decode.
struct CodeKeys {
  unsigned dayKey = 0;
  unsigned dateKey = 0;
};
CodeKeys KeysOf(RegistrationView registration);
CodeKeys KeysOf(const BatteryImage& image);

// Rotations by n bits (n taken modulo the width).
std::uint16_t RotateLeft16(std::uint16_t x, unsigned n);
std::uint16_t RotateRight16(std::uint16_t x, unsigned n);
std::uint8_t RotateRight8(std::uint8_t x, unsigned n);

inline constexpr std::uint16_t kWordCodeOffset = 216;    // 0xD8
inline constexpr std::uint8_t kCapacityCodeOffset = 40;  // 0x28
inline constexpr std::uint16_t kDateCodeOffset = 0x2740;

// The 16-bit value code of day numbers and counters: rotr16(stored, dayKey) - 216.
std::uint16_t DecodeWord(std::uint16_t stored, unsigned dayKey);
// Its inverse: rotl16(value + 216, dayKey).
std::uint16_t EncodeWord(std::uint16_t value, unsigned dayKey);
// The capacity byte code: rotr8(stored, dayKey) + 40, modulo 256.
std::uint8_t DecodeCapacityByte(std::uint8_t stored, unsigned dayKey);
// The manufacture date code: rotr16(stored, dateKey) + 0x2740.
std::uint16_t DecodeDateWord(std::uint16_t stored, unsigned dateKey);

// An MS-DOS style date word: year 1980 + bits 9 to 15, month bits 5 to 8, day bits 0 to 4.
// Invalid when that is not a calendar date.
BatteryDate DosDate(std::uint16_t word);

// A charge temperature limit in degrees Celsius from its thermistor code byte.
float ThermistorToCelsius(std::uint8_t code);

// The six serial bytes (registration bytes 6 down to 1) as twelve upper-case hex digits.
std::string SerialNumberText(RegistrationView registration);
std::string SerialNumberText(const BatteryImage& image);

}  // namespace cellprobe
