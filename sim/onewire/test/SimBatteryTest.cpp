#include <gtest/gtest.h>

#include "sim/onewire/SimBattery.h"
#include "sim/onewire/test/ReaderSequences.h"

namespace cellprobe::sim {
namespace {

BatteryImage SampleImage() {
  BatteryImage image{};
  const RegistrationNumber number =
      MakeRegistrationNumber(0x23, {0x31, 0x32, 0x33, 0x34, 0x35, 0x36});
  std::copy(number.begin(), number.end(), image.begin());
  for (std::size_t i = kEepromOffset; i < kImageSize; ++i) {
    image[i] = static_cast<std::uint8_t>(i * 13 + 1);
  }
  image[MonitorImageOffset(0, 0)] = 0x0F;  // no busy flags
  return image;
}

TEST(SimBatteryTest, DumpGivesBackTheImageItWasLoadedWith) {
  ManualClock clock;
  const BatteryImage image = SampleImage();
  SimBattery battery(clock, image);
  EXPECT_EQ(battery.Dump(), image);
  EXPECT_EQ(battery.monitor().registrationNumber()[0], Ds2438::kFamilyCode);
  EXPECT_EQ(OneWireCrc8(battery.monitor().registrationNumber().data(), 8), 0);
}

TEST(SimBatteryTest, ElapsedTimeMeterInTheDumpFollowsTheClock) {
  ManualClock clock;
  const BatteryImage image = SampleImage();
  SimBattery battery(clock, image);
  clock.Advance(3'000'000);
  const BatteryImage later = battery.Dump();
  const std::size_t etm = MonitorImageOffset(1, 0);
  const auto counter = [&](const BatteryImage& im) {
    return static_cast<std::uint32_t>(im[etm] | (im[etm + 1] << 8) | (im[etm + 2] << 16)) |
           static_cast<std::uint32_t>(im[etm + 3]) << 24;
  };
  EXPECT_EQ(counter(later), counter(image) + 3000);
}

TEST(SimBatteryTest, ReadersReachBothChipsOnOneBus) {
  ManualClock clock;
  const BatteryImage image = SampleImage();
  SimBattery battery(clock, image);
  OneWireBus bus(clock);
  battery.AttachTo(bus);

  OneWireSearch search(bus);
  RegistrationNumber number{};
  ASSERT_TRUE(search.Next(&number));
  RegistrationNumber second{};
  ASSERT_TRUE(search.Next(&second));
  EXPECT_FALSE(search.Next(&second) && second != number);
  const RegistrationNumber& eeprom = battery.eeprom().registrationNumber();

  const std::vector<std::uint8_t> memory = testing::ReadEeprom(bus, eeprom);
  EXPECT_TRUE(std::equal(memory.begin(), memory.end(), image.begin() + kEepromOffset));
  std::uint8_t page[8];
  ASSERT_TRUE(testing::ReadMonitorPage(bus, 7, page));
  EXPECT_TRUE(std::equal(page, page + 8, image.begin() + MonitorImageOffset(7)));

  ASSERT_TRUE(testing::WriteEeprom(bus, eeprom, 65, {0x13}));
  EXPECT_EQ(battery.Dump()[EepromImageOffset(65)], 0x13);
  battery.DetachFrom(bus);
  EXPECT_FALSE(bus.Reset());
}

TEST(SimBatteryTest, PulledOutMidTransferFallsSilentAndComesBackIntact) {
  ManualClock clock;
  const BatteryImage image = SampleImage();
  SimBattery battery(clock, image);
  OneWireBus bus(clock);
  battery.AttachTo(bus);
  const RegistrationNumber& eeprom = battery.eeprom().registrationNumber();

  // Out after the ROM and function command, 100 bytes into the memory.
  battery.PullOutAfterSlots(8 + 64 + 3 * 8 + 100 * 8);
  const std::vector<std::uint8_t> memory = testing::ReadEeprom(bus, eeprom);
  EXPECT_TRUE(std::equal(memory.begin(), memory.begin() + 100, image.begin() + kEepromOffset));
  EXPECT_TRUE(
      std::all_of(memory.begin() + 100, memory.end(), [](std::uint8_t b) { return b == 0xFF; }));
  EXPECT_FALSE(bus.Reset());

  battery.PutBack();
  EXPECT_EQ(
      testing::ReadEeprom(bus, eeprom),
      std::vector<std::uint8_t>(image.begin() + kEepromOffset, image.begin() + kMonitorOffset));
}

TEST(SimBatteryTest, BatteryFaultsReachTheRightChip) {
  ManualClock clock;
  SimBattery battery(clock, SampleImage());
  OneWireBus bus(clock);
  battery.AttachTo(bus);
  battery.FailNextCrcReads(1);
  std::uint8_t page[8];
  EXPECT_FALSE(testing::ReadMonitorPage(bus, 2, page));
  EXPECT_TRUE(testing::ReadMonitorPage(bus, 2, page));

  battery.FailNextEepromCopies(1);
  const RegistrationNumber& eeprom = battery.eeprom().registrationNumber();
  ASSERT_TRUE(testing::WriteEeprom(bus, eeprom, 300, {0x00}));
  EXPECT_NE(battery.Dump()[EepromImageOffset(300)], 0x00);
}

}  // namespace
}  // namespace cellprobe::sim
