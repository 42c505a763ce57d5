#pragma once

#include "battery/BatteryImage.h"
#include "platform/Clock.h"
#include "sim/onewire/Ds2433.h"
#include "sim/onewire/Ds2438.h"
#include "sim/onewire/OneWireBus.h"

namespace cellprobe::sim {

// One battery: a DS2433 with the battery's registration number and a DS2438 beside it, loaded
// from and dumped to the 584-byte battery image.
class SimBattery {
 public:
  SimBattery(Clock& clock, const BatteryImage& image);

  // The image as the chips hold it now (the elapsed time meter counted on).
  BatteryImage Dump() const;

  // Both chips join (leave) the bus.
  void AttachTo(OneWireBus& bus);
  void DetachFrom(OneWireBus& bus);

  Ds2433& eeprom() { return eeprom_; }
  Ds2438& monitor() { return monitor_; }
  const Ds2433& eeprom() const { return eeprom_; }
  const Ds2438& monitor() const { return monitor_; }

  // Faults of the whole battery (each chip's own are in eeprom().faults() and monitor().faults()).
  // The next `count` CRC-checked reads of the monitor's pages carry a wrong CRC.
  void FailNextCrcReads(int count) { monitor_.faults().CorruptNextCrcs(count); }
  // The next `count` copies of the EEPROM scratchpad do not take.
  void FailNextEepromCopies(int count) { eeprom_.faults().IgnoreNextCopies(count); }
  // The next `count` copies of a monitor page do not take.
  void FailNextMonitorCopies(int count) { monitor_.faults().IgnoreNextCopies(count); }
  // The battery leaves the reader once `slots` more time slots have passed (0: now), in the middle
  // of whatever transfer is running; both chips fall silent but keep their contents.
  void PullOutAfterSlots(std::uint64_t slots);
  // The battery is back in the reader.
  void PutBack();

  // The monitor's registration number: its own family code and the EEPROM's serial bytes.
  static RegistrationNumber MonitorRegistrationNumber(const RegistrationNumber& eeprom);

 private:
  Ds2433 eeprom_;
  Ds2438 monitor_;
};

}  // namespace cellprobe::sim
