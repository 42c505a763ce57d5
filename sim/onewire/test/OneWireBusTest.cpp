#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "sim/onewire/Ds2433.h"
#include "sim/onewire/Ds2438.h"
#include "sim/onewire/OneWireBus.h"

namespace cellprobe::sim {
namespace {

TEST(OneWireCrcTest, MatchesTheKnownCheckValues) {
  const std::uint8_t rom[7] = {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(OneWireCrc8(rom, 7), 0xA2);
  const std::uint8_t text[9] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(OneWireCrc16(text, 9), 0xBB3D);
  // Continuing from a seed is the same as one run over the whole.
  EXPECT_EQ(OneWireCrc16(text + 4, 5, OneWireCrc16(text, 4)), 0xBB3D);
}

TEST(OneWireCrcTest, RegistrationNumberChecksToZero) {
  const RegistrationNumber number =
      MakeRegistrationNumber(0x23, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
  EXPECT_EQ(OneWireCrc8(number.data(), number.size()), 0);
}

class OneWireBusTest : public ::testing::Test {
 protected:
  Ds2433& AddEeprom(std::array<std::uint8_t, 6> serial) {
    eeproms_.push_back(
        std::make_unique<Ds2433>(clock_, MakeRegistrationNumber(Ds2433::kFamilyCode, serial)));
    bus_.Attach(eeproms_.back().get());
    return *eeproms_.back();
  }

  void Select(const RegistrationNumber& number, std::uint8_t romCommand = 0x55) {
    ASSERT_TRUE(bus_.Reset());
    bus_.WriteByte(romCommand);
    if (romCommand == 0x69) bus_.SetOverdrive(true);
    for (std::uint8_t byte : number) bus_.WriteByte(byte);
  }

  // Reads the first byte of memory with Read Memory F0 at address 0.
  std::uint8_t ReadFirstByte() {
    bus_.WriteByte(0xF0);
    bus_.WriteByte(0x00);
    bus_.WriteByte(0x00);
    return bus_.ReadByte();
  }

  ManualClock clock_;
  OneWireBus bus_{clock_};
  std::vector<std::unique_ptr<Ds2433>> eeproms_;
};

TEST_F(OneWireBusTest, EmptyBusHasNoPresenceAndReadsOnes) {
  EXPECT_FALSE(bus_.Reset());
  EXPECT_EQ(bus_.ReadByte(), 0xFF);
  EXPECT_EQ(bus_.busMicroseconds(),
            OneWireBus::kStandardResetMicroseconds + 8 * OneWireBus::kStandardSlotMicroseconds);
}

TEST_F(OneWireBusTest, ReadRomGivesTheRegistrationNumber) {
  const Ds2433& chip = AddEeprom({1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(bus_.Reset());
  bus_.WriteByte(0x33);
  RegistrationNumber read{};
  for (std::uint8_t& byte : read) byte = bus_.ReadByte();
  EXPECT_EQ(read, chip.registrationNumber());
}

TEST_F(OneWireBusTest, SearchFindsEveryDeviceOnASharedBus) {
  std::vector<RegistrationNumber> expected;
  for (std::uint8_t i : {0x10, 0x11, 0x90, 0x12, 0x13}) {
    expected.push_back(
        AddEeprom({i, static_cast<std::uint8_t>(i * 3), 0, 0, 0, i}).registrationNumber());
  }
  Ds2438 monitor(clock_, MakeRegistrationNumber(Ds2438::kFamilyCode, {0x10, 0x30, 0, 0, 0, 0x10}));
  bus_.Attach(&monitor);
  expected.push_back(monitor.registrationNumber());

  OneWireSearch search(bus_);
  std::vector<RegistrationNumber> found;
  RegistrationNumber number{};
  while (search.Next(&number)) found.push_back(number);
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

TEST_F(OneWireBusTest, MatchRomSelectsOnlyTheAddressedChip) {
  Ds2433& first = AddEeprom({1, 0, 0, 0, 0, 0});
  Ds2433& second = AddEeprom({2, 0, 0, 0, 0, 0});
  first.memory()[0] = 0x5A;
  second.memory()[0] = 0xA5;
  Select(second.registrationNumber());
  EXPECT_EQ(ReadFirstByte(), 0xA5);
  Select(first.registrationNumber());
  EXPECT_EQ(ReadFirstByte(), 0x5A);
  // Nobody answers a number that is not on the bus.
  Select(MakeRegistrationNumber(0x23, {3, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ReadFirstByte(), 0xFF);
}

TEST_F(OneWireBusTest, OverdriveSkipSwitchesSpeedUntilAStandardReset) {
  Ds2433& chip = AddEeprom({1, 0, 0, 0, 0, 0});
  chip.memory()[0] = 0x42;
  ASSERT_TRUE(bus_.Reset());
  bus_.WriteByte(0x3C);
  EXPECT_TRUE(chip.overdrive());
  // The function command must now come at overdrive speed; at standard speed the chip ignores it.
  EXPECT_EQ(ReadFirstByte(), 0xFF);
  bus_.SetOverdrive(true);
  ASSERT_TRUE(bus_.Reset());
  bus_.WriteByte(0xCC);
  EXPECT_EQ(ReadFirstByte(), 0x42);
  // A standard-speed reset brings it back.
  bus_.SetOverdrive(false);
  ASSERT_TRUE(bus_.Reset());
  EXPECT_FALSE(chip.overdrive());
  bus_.WriteByte(0xCC);
  EXPECT_EQ(ReadFirstByte(), 0x42);
}

TEST_F(OneWireBusTest, OverdriveMatchLeavesOtherChipsAtStandardSpeed) {
  Ds2433& first = AddEeprom({1, 0, 0, 0, 0, 0});
  Ds2433& second = AddEeprom({2, 0, 0, 0, 0, 0});
  second.memory()[0] = 0x77;
  Select(second.registrationNumber(), 0x69);
  EXPECT_TRUE(second.overdrive());
  EXPECT_FALSE(first.overdrive());
  EXPECT_EQ(ReadFirstByte(), 0x77);
  // An overdrive reset reaches only the chip at overdrive speed.
  EXPECT_TRUE(bus_.Reset());
  bus_.WriteByte(0x33);
  RegistrationNumber read{};
  for (std::uint8_t& byte : read) byte = bus_.ReadByte();
  EXPECT_EQ(read, second.registrationNumber());
}

}  // namespace
}  // namespace cellprobe::sim
