#include "sim/onewire/SimBattery.h"

#include <algorithm>

namespace cellprobe::sim {

namespace {
RegistrationNumber RegistrationOf(const BatteryImage& image) {
  RegistrationNumber number{};
  std::copy_n(image.begin() + kRegistrationOffset, kRegistrationSize, number.begin());
  return number;
}
}  // namespace

RegistrationNumber SimBattery::MonitorRegistrationNumber(const RegistrationNumber& eeprom) {
  std::array<std::uint8_t, 6> serial{};
  std::copy_n(eeprom.begin() + 1, serial.size(), serial.begin());
  return MakeRegistrationNumber(Ds2438::kFamilyCode, serial);
}

SimBattery::SimBattery(Clock& clock, const BatteryImage& image)
    : eeprom_(clock, RegistrationOf(image)),
      monitor_(clock, MonitorRegistrationNumber(RegistrationOf(image))) {
  std::copy_n(image.begin() + kEepromOffset, kEepromSize, eeprom_.memory().begin());
  Ds2438::Pages pages{};
  std::copy_n(image.begin() + kMonitorOffset, pages.size(), pages.begin());
  monitor_.LoadPages(pages);
}

BatteryImage SimBattery::Dump() const {
  BatteryImage image{};
  const RegistrationNumber& number = eeprom_.registrationNumber();
  std::copy(number.begin(), number.end(), image.begin() + kRegistrationOffset);
  std::copy(eeprom_.memory().begin(), eeprom_.memory().end(), image.begin() + kEepromOffset);
  const Ds2438::Pages pages = monitor_.pages();
  std::copy(pages.begin(), pages.end(), image.begin() + kMonitorOffset);
  return image;
}

void SimBattery::AttachTo(OneWireBus& bus) {
  bus.Attach(&eeprom_);
  bus.Attach(&monitor_);
}

void SimBattery::DetachFrom(OneWireBus& bus) {
  bus.Detach(&eeprom_);
  bus.Detach(&monitor_);
}

void SimBattery::PullOutAfterSlots(std::uint64_t slots) {
  eeprom_.faults().StopAnsweringAfterSlots(slots);
  monitor_.faults().StopAnsweringAfterSlots(slots);
}

void SimBattery::PutBack() {
  eeprom_.faults().ResumeAnswering();
  monitor_.faults().ResumeAnswering();
}

}  // namespace cellprobe::sim
