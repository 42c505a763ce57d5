#include <gtest/gtest.h>

#include "sim/voruru/OneWireBatterySlot.h"
#include "sim/voruru/VoruruFirmware.h"

namespace cellprobe::sim {
namespace {

BatteryImage SampleImage() {
  BatteryImage image;
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 5 + 9);
  const RegistrationNumber number = MakeRegistrationNumber(0x23, {1, 2, 3, 4, 5, 6});
  std::copy(number.begin(), number.end(), image.begin());
  return image;
}

class OneWireBatterySlotTest : public ::testing::Test {
 protected:
  void SetUp() override { slot_.Insert(SampleImage()); }

  ManualClock clock_;
  OneWireBatterySlot slot_{clock_};
};

TEST_F(OneWireBatterySlotTest, ReadsTheBatteryOverTheBus) {
  BatteryImage image{};
  ASSERT_TRUE(slot_.Read(&image));
  EXPECT_EQ(image, slot_.battery()->Dump());
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + kMonitorOffset, SampleImage().begin()));
  // 515 bytes of EEPROM traffic alone take close to 300 ms at standard speed.
  EXPECT_GE(slot_.lastOperationMilliseconds(), 250u);
}

TEST_F(OneWireBatterySlotTest, EepromWriteCrossingAPageIsWrittenAndChecked) {
  const std::uint8_t data[] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  ASSERT_TRUE(slot_.WriteEeprom(30, data, sizeof data));
  const BatteryImage image = slot_.battery()->Dump();
  EXPECT_TRUE(std::equal(data, data + sizeof data, image.begin() + EepromImageOffset(30)));
  EXPECT_EQ(image[EepromImageOffset(35)], SampleImage()[EepromImageOffset(35)]);
}

TEST_F(OneWireBatterySlotTest, CopyThatDoesNotTakeIsRetriedThenReported) {
  const std::uint8_t data[] = {0x42};
  slot_.battery()->FailNextEepromCopies(1);
  EXPECT_TRUE(slot_.WriteEeprom(100, data, 1));
  slot_.battery()->FailNextEepromCopies(3);
  const std::uint8_t other[] = {0x43};
  EXPECT_FALSE(slot_.WriteEeprom(101, other, 1));
  EXPECT_NE(slot_.battery()->Dump()[EepromImageOffset(101)], 0x43);
}

TEST_F(OneWireBatterySlotTest, MonitorPageWriteAndItsFailure) {
  const std::uint8_t page[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(slot_.WriteMonitorPage(3, page));
  const BatteryImage image = slot_.battery()->Dump();
  EXPECT_TRUE(std::equal(page, page + 8, image.begin() + MonitorImageOffset(3)));
  slot_.battery()->FailNextMonitorCopies(3);
  const std::uint8_t other[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_FALSE(slot_.WriteMonitorPage(4, other));
}

TEST_F(OneWireBatterySlotTest, CrcErrorsAreReadAgainAndAPulledBatteryFails) {
  BatteryImage image{};
  slot_.battery()->FailNextCrcReads(2);
  EXPECT_TRUE(slot_.Read(&image));
  slot_.battery()->PullOutAfterSlots(2000);
  EXPECT_FALSE(slot_.Read(&image));
}

TEST(VoruruOverOneWireTest, WriteBatteryIsAnsweredOnlyWhenTheChipTookIt) {
  ManualClock clock;
  OneWireBatterySlot slot(clock);
  VoruruFirmware device(clock, slot);
  slot.Insert(SampleImage());
  const std::vector<std::uint8_t> frame{0x06, 0x00, 0x10, 0x00, 0x01, 0x00, 0x77};
  slot.battery()->FailNextEepromCopies(3);
  device.ReceiveFromHost(frame.data(), frame.size());
  clock.Advance(1000);
  EXPECT_EQ(device.TakeBytesForHost(), std::vector<std::uint8_t>{0x00});
  device.ReceiveFromHost(frame.data(), frame.size());
  clock.Advance(1000);
  EXPECT_EQ(device.TakeBytesForHost(), std::vector<std::uint8_t>(frame.begin(), frame.end() - 1));
  EXPECT_EQ(slot.battery()->Dump()[EepromImageOffset(0x10)], 0x77);
}

}  // namespace
}  // namespace cellprobe::sim
