#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "battery/BatteryImage.h"

namespace cellprobe {

// The EEPROM part of an image as it was read, so that a failed correction can put back what
// the battery still holds.
using EepromBackup = std::array<std::uint8_t, kEepromSize>;

inline EepromBackup SaveEeprom(const BatteryImage& image) {
  EepromBackup backup;
  std::copy_n(image.begin() + kEepromOffset, kEepromSize, backup.begin());
  return backup;
}

inline void RestoreEeprom(BatteryImage& image, const EepromBackup& backup) {
  std::copy(backup.begin(), backup.end(), image.begin() + kEepromOffset);
}

}  // namespace cellprobe
