#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "battery/BatteryImage.h"

namespace cellprobe {

// The DS2433's registration number (family code, six serial bytes LSB first, CRC).
using RegistrationView = std::span<const std::uint8_t, kRegistrationSize>;

inline RegistrationView RegistrationOf(const BatteryImage& image) {
  return RegistrationView(image.data() + kRegistrationOffset, kRegistrationSize);
}

// The EEPROM part of an image, for code that holds only the DS2433's 512 bytes.
using EepromView = std::span<const std::uint8_t, kEepromSize>;
using EepromSpan = std::span<std::uint8_t, kEepromSize>;

inline EepromView EepromOf(const BatteryImage& image) {
  return EepromView(image.data() + kEepromOffset, kEepromSize);
}
inline EepromSpan EepromOf(BatteryImage& image) {
  return EepromSpan(image.data() + kEepromOffset, kEepromSize);
}

// EEPROM byte at an address counted from the EEPROM's start. Block fields may lie past
// address 511 (a block near the end whose fields run on); those bytes are the image bytes that
// follow the EEPROM, and anything past the image reads as erased.
inline std::uint8_t EepromByteAt(const BatteryImage& image, std::size_t address) {
  const std::size_t index = kEepromOffset + address;
  return index < kImageSize ? image[index] : std::uint8_t{0xFF};
}

// Big-endian EEPROM word.
inline std::uint16_t EepromWordAt(const BatteryImage& image, std::size_t address) {
  return static_cast<std::uint16_t>(EepromByteAt(image, address) << 8 |
                                    EepromByteAt(image, address + 1));
}

inline std::uint8_t MonitorByte(const BatteryImage& image, std::size_t page, std::size_t byte) {
  return image[MonitorImageOffset(page, byte)];
}

// Little-endian DS2438 register.
inline std::uint16_t MonitorWord(const BatteryImage& image, std::size_t page, std::size_t byte) {
  return static_cast<std::uint16_t>(MonitorByte(image, page, byte) |
                                    MonitorByte(image, page, byte + 1) << 8);
}

}  // namespace cellprobe
