#include "battery/Checks.h"

#include <cmath>

namespace cellprobe {
namespace {

constexpr std::size_t kVectorTableCountAddress = 65;
constexpr std::size_t kDestroyedRunLength = 35;  // the count byte and entries 1 to 17
constexpr std::uint8_t kFullTableCount = 0x13;
constexpr double kClockTolerance = 0.03;
constexpr double kYoungestTestedDays = 30;

bool Disagree(double etmDays, double calendarDays) {
  return std::fabs(etmDays - calendarDays) / calendarDays > kClockTolerance;
}

}  // namespace

bool VectorTableDestroyed(const BatteryImage& image) {
  const std::size_t start = EepromImageOffset(kVectorTableCountAddress);
  if (image[start] != kFullTableCount) return false;
  for (std::size_t i = 1; i < kDestroyedRunLength; ++i) {
    if (image[start + i] != 0xFF) return false;
  }
  return true;
}

bool ClockAgesDisagree(double etmDays, double calendarDays) {
  return calendarDays > kYoungestTestedDays && Disagree(etmDays, calendarDays);
}

bool ClockAgesDisagreeAfterVerifying(double etmDays, double calendarDays) {
  return calendarDays <= 0 || Disagree(etmDays, calendarDays);
}

}  // namespace cellprobe
