#pragma once

#include <cstdint>
#include <string>

namespace cellprobe {

// A calendar date that may be invalid (a battery can hold any bit pattern where a date belongs).
struct BatteryDate {
  int year = 0;
  int month = 0;
  int day = 0;
  bool valid = false;

  friend bool operator==(const BatteryDate&, const BatteryDate&) = default;
};

// True when year, month and day name a day of the proleptic Gregorian calendar.
bool IsCalendarDate(int year, int month, int day);

// A valid date, or an invalid one when the fields are not a calendar date.
BatteryDate MakeDate(int year, int month, int day);

// Days since 1970-01-01 of a valid date (negative before it).
std::int64_t DayNumberOf(const BatteryDate& date);

// The date the given number of days after a valid date; an invalid date stays invalid.
BatteryDate AddDays(const BatteryDate& date, std::int64_t days);

// "YYYY-MM-DD"; empty for an invalid date.
std::string IsoDateText(const BatteryDate& date);

}  // namespace cellprobe
