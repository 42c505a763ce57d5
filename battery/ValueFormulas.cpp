#include "battery/ValueFormulas.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "battery/ImageAccess.h"

namespace cellprobe {
namespace {

constexpr double kSecondsPerDay = 86400;
constexpr double kHalfSecondInDays = 0.5 / kSecondsPerDay;

// Rs from its register (units of 10 micro-ohms), as the single-precision value the record holds.
float SenseResistorOf(std::uint16_t raw) {
  return static_cast<float>(raw / 100000.0);
}

}  // namespace

std::uint32_t TruncateToUnsigned(double value) {
  if (!(value > 0)) return 0;  // also NaN
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

void MonitorValues(BatteryValues& values) {
  const BatteryImage& image = values.image;
  const std::uint16_t rawResistor = MonitorWord(image, 7, 0);
  values.senseResistor = SenseResistorOf(rawResistor);
  if (rawResistor == 0) {
    values.presentCharge = 0;
    values.chargeAccumulatorMah = 0;
    values.dischargeAccumulatorMah = 0;
  } else {
    const double rs = values.senseResistor;
    const std::uint8_t ica = MonitorByte(image, 1, 4);
    values.presentCharge = TruncateToUnsigned(ica / (rs * 2048) * 1000);
    const auto chargeAh = static_cast<float>(MonitorWord(image, 7, 4) / (rs * 64));
    const auto dischargeAh = static_cast<float>(MonitorWord(image, 7, 6) / (rs * 64));
    values.chargeAccumulatorMah = TruncateToUnsigned(1000.0 * chargeAh);
    values.dischargeAccumulatorMah = TruncateToUnsigned(1000.0 * dischargeAh);
  }

  values.temperature = static_cast<float>(MonitorByte(image, 0, 1) * 0.00390625 +
                                          static_cast<std::int8_t>(MonitorByte(image, 0, 2)));
  const auto volts = static_cast<float>(MonitorWord(image, 0, 3) / 100.0);
  values.voltage = static_cast<float>(volts + 0.135);

  values.etmSeconds = static_cast<std::uint32_t>(MonitorWord(image, 1, 0)) |
                      static_cast<std::uint32_t>(MonitorWord(image, 1, 2)) << 16;
  values.etmDays = values.etmSeconds / kSecondsPerDay;

  values.lastKnownDay = MonitorWord(image, 6, 2);
  const std::uint64_t hour = MonitorByte(image, 6, 4);
  const std::uint64_t minute = MonitorByte(image, 6, 5);
  values.lastKnownSeconds = ((values.lastKnownDay * std::uint64_t{24} + hour) * 60 + minute) * 60;
}

std::int64_t SecondsSince(const BatteryDate& date, const LocalDateTime& now) {
  const BatteryDate today{now.year, now.month, now.day, true};
  return (DayNumberOf(today) - DayNumberOf(date)) * 86400 + now.hour * 3600 + now.minute * 60 +
         now.second;
}

double WholeDaysSince(const BatteryDate& date, const LocalDateTime& now) {
  const double days = static_cast<double>(SecondsSince(date, now)) / kSecondsPerDay;
  return std::trunc(days >= 0 ? days + kHalfSecondInDays : days - kHalfSecondInDays);
}

double CalendarDays(const BatteryDate& manufactureDate, const LocalDateTime& now) {
  return manufactureDate.valid ? WholeDaysSince(manufactureDate, now) : 0;
}

std::uint32_t DaysSince(BatteryValues& values, std::uint32_t day, bool strict, Field target) {
  if (day == 0) {
    values.unavailableFields.push_back(target);
    return 0;
  }
  if (day <= values.etmDays) return TruncateToUnsigned(values.etmDays - day);
  const bool withinCalendar = strict ? day < values.calendarDays : day <= values.calendarDays;
  if (withinCalendar) return TruncateToUnsigned(values.calendarDays - day);
  if (!strict) values.invalidFields.push_back(target);
  return 0;
}

std::uint32_t SelfDischarge(const BatteryValues& values) {
  constexpr std::uint64_t kMinutesPerDay = 1440;
  const std::uint64_t now = values.etmSeconds / 60;
  const std::uint64_t lastCharge = values.dayOfLastCharge == values.lastKnownDay
                                       ? values.lastKnownSeconds / 60
                                       : values.dayOfLastCharge * kMinutesPerDay;
  if (now <= lastCharge) return 0;
  const std::uint64_t d = now - lastCharge;
  const double capacity = values.potentialCapacity;
  double loss;
  if (d <= kMinutesPerDay) {
    loss =
        values.firstDaySelfDischarge / 100.0 * (static_cast<double>(d) / kMinutesPerDay) * capacity;
  } else {
    const auto firstDay = static_cast<float>(values.firstDaySelfDischarge / 100.0 * capacity);
    loss = static_cast<double>(d - kMinutesPerDay) / kMinutesPerDay * values.selfDischargePerDay /
               100.0 * capacity +
           firstDay;
  }
  return TruncateToUnsigned(static_cast<float>(loss));
}

void ApplyPresentCharge(BatteryValues& values) {
  if (values.IsInvalid(Field::kFirstDaySelfDischarge) ||
      values.IsInvalid(Field::kSelfDischargePerDay) || values.IsInvalid(Field::kDayOfLastCharge)) {
    values.invalidFields.push_back(Field::kPresentCharge);
    return;
  }
  const std::uint32_t loss = SelfDischarge(values);
  values.presentCharge = values.presentCharge > loss ? values.presentCharge - loss : 0;
}

void ApplyChargerVersionRule(BatteryValues& values) {
  // Ordinal comparison: "V1.10" and "-" sort below "V1.2" as well.
  if ((values.hostId & 0xE0) == 0 && values.hostSoftwareVersion.compare("V1.2") <= 0) {
    values.presentCharge = 0;
    values.daysSinceRemoval = 0;
    values.unavailableFields.push_back(Field::kPresentCharge);
    values.unavailableFields.push_back(Field::kDaysSinceRemoval);
  }
}

std::uint32_t PercentOf(std::uint32_t presentCharge, std::uint32_t capacity) {
  if (capacity == 0) return 0;
  return TruncateToUnsigned(static_cast<double>(presentCharge) / capacity * 100 + 0.5);
}

float FahrenheitOf(float celsius) {
  return celsius * 1.8f + 32.0f;
}

}  // namespace cellprobe
