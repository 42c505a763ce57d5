#include <algorithm>

#include "sim/voruru/BatterySlot.h"

namespace cellprobe::sim {

bool MemoryBatterySlot::Read(BatteryImage* image) {
  if (!image_) return false;
  *image = *image_;
  return true;
}

bool MemoryBatterySlot::WriteEeprom(std::uint16_t address, const std::uint8_t* data,
                                    std::size_t length) {
  if (!image_ || address + length > kEepromSize) return false;
  std::copy(data, data + length, image_->begin() + EepromImageOffset(address));
  return true;
}

bool MemoryBatterySlot::WriteMonitorPage(unsigned page, const std::uint8_t* data) {
  if (!image_ || page >= kMonitorPageCount) return false;
  std::copy(data, data + kMonitorPageSize, image_->begin() + MonitorImageOffset(page));
  return true;
}

}  // namespace cellprobe::sim
