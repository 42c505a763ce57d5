#pragma once

#include "battery/BatteryImage.h"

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

}  // namespace cellprobe
