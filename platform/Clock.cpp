#include "platform/Clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace cellprobe {

std::int64_t SystemClock::NowMilliseconds() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

LocalDateTime SystemClock::LocalNow() const {
  return ToLocalDateTime(NowMilliseconds());
}

std::uint32_t SystemClock::TickCount() const {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SystemClock::Sleep(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

LocalDateTime ManualClock::LocalNow() const {
  return ToLocalDateTime(now_);
}

void ManualClock::SetLocalNow(const LocalDateTime& local) {
  now_ = FromLocalDateTime(local);
}

LocalDateTime ToLocalDateTime(std::int64_t utcMilliseconds) {
  std::int64_t seconds = utcMilliseconds / 1000;
  std::int64_t millis = utcMilliseconds % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  LocalDateTime local;
  local.year = tm.tm_year + 1900;
  local.month = tm.tm_mon + 1;
  local.day = tm.tm_mday;
  local.hour = tm.tm_hour;
  local.minute = tm.tm_min;
  local.second = tm.tm_sec;
  local.millisecond = static_cast<int>(millis);
  local.dayOfWeek = tm.tm_wday;
  return local;
}

std::int64_t FromLocalDateTime(const LocalDateTime& local) {
  std::tm tm{};
  tm.tm_year = local.year - 1900;
  tm.tm_mon = local.month - 1;
  tm.tm_mday = local.day;
  tm.tm_hour = local.hour;
  tm.tm_min = local.minute;
  tm.tm_sec = local.second;
  tm.tm_isdst = -1;
  const std::time_t t = mktime(&tm);
  return static_cast<std::int64_t>(t) * 1000 + local.millisecond;
}

bool ParseLocalDateTime(const char* text, LocalDateTime* out) {
  int year, month, day, hour, minute, second;
  char tail;
  if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%c", &year, &month, &day, &hour, &minute, &second,
                  &tail) != 6) {
    return false;
  }
  static constexpr int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1] ||
      hour > 23 || minute > 59 || second > 59 || hour < 0 || minute < 0 || second < 0) {
    return false;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  LocalDateTime local;
  local.year = year;
  local.month = month;
  local.day = day;
  local.hour = hour;
  local.minute = minute;
  local.second = second;
  // Normalise through the time zone so that the day of the week is right.
  *out = ToLocalDateTime(FromLocalDateTime(local));
  return true;
}

}  // namespace cellprobe
