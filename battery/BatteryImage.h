#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace cellprobe {

// The battery image: everything one reading yields, laid out as
//   bytes   0..7    the DS2433's 1-Wire registration number (family, 6 serial bytes LSB first, CRC)
//   bytes   8..519  the DS2433 EEPROM, addresses 0..511
//   bytes 520..583  the DS2438 pages 0..7, 8 bytes each
// All 0xFF when no battery has been read.
inline constexpr std::size_t kImageSize = 584;
inline constexpr std::size_t kRegistrationOffset = 0;
inline constexpr std::size_t kRegistrationSize = 8;
inline constexpr std::size_t kEepromOffset = 8;
inline constexpr std::size_t kEepromSize = 512;
inline constexpr std::size_t kMonitorOffset = 520;
inline constexpr std::size_t kMonitorPageSize = 8;
inline constexpr std::size_t kMonitorPageCount = 8;

using BatteryImage = std::array<std::uint8_t, kImageSize>;

constexpr std::size_t EepromImageOffset(std::size_t eepromAddress) {
  return kEepromOffset + eepromAddress;
}
constexpr std::size_t MonitorImageOffset(std::size_t page, std::size_t byte = 0) {
  return kMonitorOffset + page * kMonitorPageSize + byte;
}

}  // namespace cellprobe
