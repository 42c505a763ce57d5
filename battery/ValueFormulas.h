#pragma once

#include <cstdint>

#include "battery/BatteryDate.h"
#include "battery/BatteryValues.h"
#include "platform/Clock.h"

namespace cellprobe {

// Truncation toward zero into an unsigned field; out-of-range values saturate instead of wrapping.
std::uint32_t TruncateToUnsigned(double value);

// Sense resistor, charge, accumulators, temperature, voltage, elapsed time meter and last-known
// time from the monitor pages of values.image. Marks nothing; with no sense resistor the three
// charge values are 0.
void MonitorValues(BatteryValues& values);

// Seconds from the start of a valid date to now (local time).
std::int64_t SecondsSince(const BatteryDate& date, const LocalDateTime& now);

// Whole days from the start of date to now (local time), moved half a second away from zero and
// truncated toward zero; negative when date lies after now. The date must be valid.
double WholeDaysSince(const BatteryDate& date, const LocalDateTime& now);

// Battery age by the computer's calendar; 0 for an invalid manufacture date.
double CalendarDays(const BatteryDate& manufactureDate, const LocalDateTime& now);

// Days since the day number `day`, measured on the battery's clock when the day lies within it,
// else on the calendar. Day 0 (never) marks target unavailable; a day beyond both clocks marks
// target invalid unless strict. Returns 0 in both cases.
std::uint32_t DaysSince(BatteryValues& values, std::uint32_t day, bool strict, Field target);

// Charge lost since the last charge, in mAh.
std::uint32_t SelfDischarge(const BatteryValues& values);

// Takes the self-discharge off presentCharge, or marks presentCharge invalid when an input of
// the self-discharge is invalid.
void ApplyPresentCharge(BatteryValues& values);

// Chargers 0 to 31 with software up to V1.2 left no trustworthy charge or removal time.
void ApplyChargerVersionRule(BatteryValues& values);

// presentCharge as a rounded percentage of capacity; 0 for no capacity.
std::uint32_t PercentOf(std::uint32_t presentCharge, std::uint32_t capacity);

// Degrees Fahrenheit, in single precision.
float FahrenheitOf(float celsius);

}  // namespace cellprobe
