#include <gtest/gtest.h>

#include "battery/Checks.h"

namespace cellprobe {
namespace {

BatteryImage ImageWithTable(std::uint8_t count, std::uint8_t entryByte) {
  BatteryImage image;
  image.fill(0x00);
  image[EepromImageOffset(65)] = count;
  for (std::size_t address = 66; address <= 103; ++address) {
    image[EepromImageOffset(address)] = entryByte;
  }
  return image;
}

TEST(VectorTableDestroyedTest, CountNineteenWithEntriesOneToSeventeenErased) {
  EXPECT_TRUE(VectorTableDestroyed(ImageWithTable(0x13, 0xFF)));

  // Entries 18 and 19 (bytes 100 to 103) do not matter.
  BatteryImage tail = ImageWithTable(0x13, 0xFF);
  tail[EepromImageOffset(100)] = 0x01;
  tail[EepromImageOffset(103)] = 0x20;
  EXPECT_TRUE(VectorTableDestroyed(tail));

  EXPECT_FALSE(VectorTableDestroyed(ImageWithTable(0x12, 0xFF)));
  EXPECT_FALSE(VectorTableDestroyed(ImageWithTable(0xFF, 0xFF)));
  for (std::size_t address = 66; address <= 99; ++address) {
    BatteryImage oneSet = ImageWithTable(0x13, 0xFF);
    oneSet[EepromImageOffset(address)] = 0xFE;
    EXPECT_FALSE(VectorTableDestroyed(oneSet)) << address;
  }
}

struct ClockCase {
  double etmDays;
  double calendarDays;
  bool error;
  bool errorAfterVerifying;
};

TEST(ClockAgesTest, ThreePercentOfTheCalendarAge) {
  const ClockCase cases[] = {
      {96.9, 100, true, true},     // 3.1 %
      {97.0, 100, false, false},   // exactly 3 %
      {103.0, 100, false, false},  // exactly 3 % ahead
      {103.1, 100, true, true},    // ahead by 3.1 %
      {100.0, 100, false, false},
      {0.0, 30, false, true},   // 30 days and less are never tested at first
      {0.0, 30.5, true, true},  // whole days only in practice, but the rule is "over 30"
      {10.0, 20, false, true},  // after verifying, young batteries are tested too
      {10.0, 0, false, true},   // no calendar age left after verifying: an error
      {10.0, -5, false, true},
      {5000.0, 31, true, true},
  };
  for (const ClockCase& c : cases) {
    EXPECT_EQ(ClockAgesDisagree(c.etmDays, c.calendarDays), c.error)
        << c.etmDays << " / " << c.calendarDays;
    EXPECT_EQ(ClockAgesDisagreeAfterVerifying(c.etmDays, c.calendarDays), c.errorAfterVerifying)
        << c.etmDays << " / " << c.calendarDays;
  }
}

}  // namespace
}  // namespace cellprobe
