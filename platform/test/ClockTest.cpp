#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/Clock.h"

namespace cellprobe {
namespace {

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(ClockTest, ManualClockSleepAdvancesWallClockAndTicks) {
  ManualClock clock(1'000'000);
  clock.Sleep(5000);
  EXPECT_EQ(clock.NowMilliseconds(), 1'005'000);
  EXPECT_EQ(clock.TickCount(), 5000u);
  clock.SetNow(0);  // setting the wall clock leaves the tick counter alone
  EXPECT_EQ(clock.TickCount(), 5000u);
}

TEST_F(ClockTest, LocalDateTimeRoundTrips) {
  ManualClock clock;
  LocalDateTime when;
  ASSERT_TRUE(ParseLocalDateTime("2024-02-29T23:59:58", &when));
  clock.SetLocalNow(when);
  clock.Sleep(2500);
  const LocalDateTime later = clock.LocalNow();
  EXPECT_EQ(later.year, 2024);
  EXPECT_EQ(later.month, 3);
  EXPECT_EQ(later.day, 1);
  EXPECT_EQ(later.second, 0);
  EXPECT_EQ(later.millisecond, 500);
  EXPECT_EQ(later.dayOfWeek, 5);  // a Friday
}

TEST_F(ClockTest, ParseRejectsMalformedAndImpossibleTimes) {
  LocalDateTime when;
  for (const char* bad : {"", "2024-02-30T00:00:00", "2023-02-29T00:00:00", "2024-13-01T00:00:00",
                          "2024-01-01T24:00:00", "2024-01-01 00:00:00", "2024-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseLocalDateTime(bad, &when)) << bad;
  }
}

}  // namespace
}  // namespace cellprobe
