#pragma once

#include "platform/Clock.h"

namespace cellprobe::test {

// A manual clock standing at the given local date, at the given hour.
inline ManualClock ClockAt(int year, int month, int day, int hour = 12) {
  ManualClock clock;
  LocalDateTime now;
  now.year = year;
  now.month = month;
  now.day = day;
  now.hour = hour;
  clock.SetLocalNow(now);
  return clock;
}

}  // namespace cellprobe::test
