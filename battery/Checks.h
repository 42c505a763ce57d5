#pragma once

#include <string>

#include "battery/AgencyKits.h"
#include "battery/BatteryImage.h"
#include "battery/BatteryValues.h"
#include "battery/EepromBackup.h"
#include "battery/ReadingResult.h"
#include "platform/Clock.h"

namespace cellprobe {

// The vector table is destroyed when EEPROM bytes 65 to 99 are the count 0x13 followed by 34
// erased bytes: the table claims 19 entries and entries 1 to 17 are all gone.
bool VectorTableDestroyed(const BatteryImage& image);

// Whether the battery's own age (etmDays) and its calendar age (calendarDays) disagree by more
// than 3 % of the calendar age. Batteries of 30 calendar days or less are never tested.
bool ClockAgesDisagree(double etmDays, double calendarDays);

// The same rule after the user has been asked to verify the computer's clock: any positive
// calendar age is tested, and a calendar age that is no longer positive counts as an error.
bool ClockAgesDisagreeAfterVerifying(double etmDays, double calendarDays);

// The clock test on decoded values.
bool ClockError(const BatteryValues& values);

struct AccumulatorErrorFlags {
  bool charge = false;
  bool discharge = false;
};
// Whether the monitor's accumulators differ from the copies the last charger left; only
// meaningful, and only used, when the battery's clock is in error.
AccumulatorErrorFlags AccumulatorErrors(const BatteryValues& values);

// The Battery Status Block's length byte is not 3 (an absent block counts as length 0).
bool BatteryStatusError(const BatteryValues& values);

// How a reading invites the user to verify the computer's clock; asked at most once per run of
// the program.
class ClockQuestion {
 public:
  virtual ~ClockQuestion() = default;
  virtual bool WasAsked() const = 0;
  // Asks and returns when the user has checked the clock; WasAsked() is true afterwards.
  virtual void Ask() = 0;
};

// For runs without anyone to ask: the question counts as asked already.
class AlreadyAskedClockQuestion final : public ClockQuestion {
 public:
  bool WasAsked() const override { return true; }
  void Ask() override {}
};

// What the checks of one reading leave for the corrections that follow.
struct ReadingCheck {
  ReadingResult result;
  bool rebuildAccepted = true;  // false only when a rebuild ran and was refused
  bool tailRewrite = false;     // the rebuild rewrote EEPROM 501 to 511 as well
  EepromBackup backup{};        // the EEPROM part as read, before anything changed it
};

// The checks of one reading, after the first Decode: the vector table test and rebuild (with a
// new decode), then, unless the rebuild was refused, the clock test with its question, the
// accumulator tests under a clock error, the battery status test, the temperature and
// reconditioning flags and the block error; last the estimate of days until reconditioning.
// Changes only values (marks, and the image when a rebuild is accepted); writes nothing.
ReadingCheck CheckReading(BatteryValues& values, const Clock& clock, ClockQuestion& question,
                          const std::string& agencyListPath = kAgencyKitFile);

}  // namespace cellprobe
