#include "sim/onewire/OneWireBus.h"

#include <algorithm>

namespace cellprobe::sim {

OneWireBus::OneWireBus(Clock& clock) : clock_(clock) {}

void OneWireBus::Attach(OneWireDevice* device) {
  if (std::find(devices_.begin(), devices_.end(), device) == devices_.end()) {
    devices_.push_back(device);
  }
}

void OneWireBus::Detach(OneWireDevice* device) {
  devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
}

bool OneWireBus::Reset() {
  const std::uint32_t duration =
      overdrive_ ? kOverdriveResetMicroseconds : kStandardResetMicroseconds;
  busMicroseconds_ += duration;
  bool presence = false;
  for (OneWireDevice* device : devices_) {
    if (device->OnResetPulse(overdrive_, duration)) presence = true;
  }
  return presence;
}

bool OneWireBus::TouchBit(bool bit) {
  const std::uint32_t duration =
      overdrive_ ? kOverdriveSlotMicroseconds : kStandardSlotMicroseconds;
  bool level = bit;
  for (OneWireDevice* device : devices_) {
    if (!device->DriveBit(overdrive_)) level = false;
  }
  busMicroseconds_ += duration;
  for (OneWireDevice* device : devices_) device->OnSlotEnd(overdrive_, level, duration);
  return level;
}

std::uint8_t OneWireBus::TouchByte(std::uint8_t byte) {
  std::uint8_t result = 0;
  for (int i = 0; i < 8; ++i) {
    if (TouchBit(((byte >> i) & 1) != 0)) result = static_cast<std::uint8_t>(result | (1 << i));
  }
  return result;
}

void OneWireBus::TouchBlock(std::uint8_t* data, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) data[i] = TouchByte(data[i]);
}

void OneWireSearch::Restart() {
  last_ = {};
  lastDiscrepancy_ = -1;
  done_ = false;
}

bool OneWireSearch::Next(RegistrationNumber* out) {
  if (done_ || !bus_.Reset()) return false;
  bus_.WriteByte(0xF0);
  RegistrationNumber found{};
  int discrepancy = -1;
  for (int index = 0; index < 64; ++index) {
    const bool bit = bus_.TouchBit(true);
    const bool complement = bus_.TouchBit(true);
    if (bit && complement) return false;  // nobody is left in the search
    bool direction;
    if (bit != complement) {
      direction = bit;
    } else if (index < lastDiscrepancy_) {
      direction = ((last_[static_cast<std::size_t>(index / 8)] >> (index % 8)) & 1) != 0;
      if (!direction) discrepancy = index;
    } else {
      direction = index == lastDiscrepancy_;
      if (!direction) discrepancy = index;
    }
    if (direction)
      found[static_cast<std::size_t>(index / 8)] |= static_cast<std::uint8_t>(1 << (index % 8));
    bus_.TouchBit(direction);
  }
  last_ = found;
  lastDiscrepancy_ = discrepancy;
  if (discrepancy < 0) done_ = true;
  *out = found;
  return true;
}

}  // namespace cellprobe::sim
