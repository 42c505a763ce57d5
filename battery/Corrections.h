#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "battery/BatteryImage.h"
#include "battery/BatteryValues.h"
#include "battery/ReadingResult.h"
#include "platform/Clock.h"

namespace cellprobe {

// What the corrections and the clock update change in a battery. Each operation below changes
// the image first and lists the regions to write from it, in order; the reading sequence sends
// them to the battery.

enum class BatteryDevice : std::uint8_t { kEeprom = 0, kMonitor = 1 };

struct BatteryWrite {
  BatteryDevice device = BatteryDevice::kEeprom;
  std::uint16_t address = 0;  // EEPROM address, or monitor page x 8
  std::uint16_t length = 0;
  // Of a clock correction: the values this write restores (to correctedFields when written,
  // to invalidFields when not).
  FieldList marks;
  // Runs only when the write before it succeeded.
  bool needsPreviousWrite = false;

  friend bool operator==(const BatteryWrite&, const BatteryWrite&) = default;
};

// The image bytes a write sends.
std::span<const std::uint8_t> WriteData(const BatteryImage& image, const BatteryWrite& write);

// The vector table correction: the count byte and its entries, and EEPROM 501 to 511 when the
// rebuild rewrote the tail.
std::vector<BatteryWrite> VectorTableWrites(const BatteryImage& image, bool tailRewrite);

// Values of a battery whose clock is reset to the factory state, taken from the computer's clock.
struct FactoryClockValues {
  std::uint32_t etmSeconds = 0;       // manufacture date to now, to the nearest second
  std::uint16_t dayOfInitialUse = 0;  // today: whole days since the manufacture date
};
// None when the manufacture date is invalid or not before now: there is no age to set.
std::optional<FactoryClockValues> FactoryClockValuesOf(const BatteryValues& values,
                                                       const LocalDateTime& now);

// The clock error correction: the meter set to the factory age, the ETM error counter raised
// (after the meter was written; it stops at 0xFF), the last-known time, the days of initial
// charge, last charge, last reconditioning and end of service set to 0, and the day of initial
// use set to today. A block that does not exist, or is too short to hold its field, is skipped.
// False, with the image unchanged, when FactoryClockValuesOf gives none.
bool ApplyClockCorrection(BatteryValues& values, const LocalDateTime& now,
                          std::vector<BatteryWrite>* writes);

// Shifts a day value by the move of the battery's clock from oldDay to newDay, keeping its age
// and never past newDay; 0 (never) stays 0.
std::uint32_t ShiftDay(std::uint32_t day, std::uint32_t oldDay, std::uint32_t newDay);

// The battery clock update: the meter set to the computer's age of the battery, the last-known
// time and the day values (not those in invalidFields; the Initial Date Information Block only
// while the vector table is sound) shifted with it. Every write after the first needs the
// previous one. False, with the image unchanged, when FactoryClockValuesOf gives none.
bool ApplyClockUpdate(BatteryValues& values, const LocalDateTime& now,
                      VectorTableState vectorTableState, std::vector<BatteryWrite>* writes);

// The accumulator restore: the Non-Smart Cycles Block's last-known charge and discharge
// accumulator words copied into the monitor's CCA and DCA (page 7), then, when the Error
// Tracking Block exists, the counter of each detected accumulator error raised (stopping at
// 0xFF) in a write that needs the page 7 write. False, with the image unchanged, when the
// Non-Smart Cycles Block does not exist or is too short. A detected error counts as corrected
// once the Error Tracking Block's write succeeded; without that block it stays detected.
bool ApplyAccumulatorRestore(BatteryImage& image, bool chargeError, bool dischargeError,
                             std::vector<BatteryWrite>* writes);

// The non-smart cycle limit: an initial-use non-smart cycle count above 9 in the Non-Smart
// Cycles Block becomes 9. Lists no write when nothing needs to change.
void ApplyNonSmartLimit(BatteryValues& values, std::vector<BatteryWrite>* writes);

}  // namespace cellprobe
