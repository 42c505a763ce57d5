#include <gtest/gtest.h>

#include "sim/onewire/Ds2438.h"
#include "sim/onewire/OneWireBus.h"
#include "sim/onewire/test/ReaderSequences.h"

namespace cellprobe::sim {
namespace {

using testing::ReadMonitorPage;
using testing::Select;

// Which bytes of each page a reader compares after a write (0: the chip changes it by itself).
constexpr std::uint8_t kCompareMasks[8][8] = {{1, 0, 0, 0, 0, 0, 0, 1}, {0, 1, 1, 1, 1, 1, 1, 0},
                                              {0, 1, 1, 1, 0, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1},
                                              {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1},
                                              {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}};

class Ds2438Test : public ::testing::Test {
 protected:
  Ds2438Test() {
    Ds2438::Pages pages{};
    for (std::size_t i = 0; i < pages.size(); ++i) pages[i] = static_cast<std::uint8_t>(0x40 + i);
    pages[0] = 0x09;  // IAD and AD
    pages[8] = 0x00;  // elapsed time meter 0x0B0A0900
    chip_.LoadPages(pages);
    bus_.Attach(&chip_);
  }

  // The write of one page with its checks: 4E p data, BE p and compare under the mask, 48 p,
  // then read slots until the copy is over (bounded by 10 ms of the clock).
  bool WritePage(std::uint8_t page, const std::uint8_t data[8], bool pause = false) {
    if (!Select(bus_)) return false;
    bus_.WriteByte(0x4E);
    bus_.WriteByte(page);
    for (int i = 0; i < 8; ++i) bus_.WriteByte(data[i]);
    if (pause) clock_.Advance(1000);
    if (!Select(bus_)) return false;
    bus_.WriteByte(0xBE);
    bus_.WriteByte(page);
    std::uint8_t read[9];
    for (std::uint8_t& byte : read) byte = bus_.ReadByte();
    for (int i = 0; i < 8; ++i) {
      if (kCompareMasks[page][i] != 0 && read[i] != data[i]) return false;
    }
    if (OneWireCrc8(read, 9) != 0) return false;
    if (!Select(bus_)) return false;
    bus_.WriteByte(0x48);
    bus_.WriteByte(page);
    const std::uint32_t start = clock_.TickCount();
    while (clock_.TickCount() - start < 10) {
      if (bus_.ReadByte() != 0) return true;
      clock_.Sleep(1);
    }
    return false;
  }

  std::array<std::uint8_t, 8> Page(std::uint8_t page) {
    std::array<std::uint8_t, 8> out{};
    EXPECT_TRUE(ReadMonitorPage(bus_, page, out.data()));
    return out;
  }

  ManualClock clock_;
  OneWireBus bus_{clock_};
  Ds2438 chip_{clock_, MakeRegistrationNumber(Ds2438::kFamilyCode, {1, 2, 3, 4, 5, 6})};
};

TEST_F(Ds2438Test, RecallAndReadGiveEachPageWithASoundCrc) {
  for (std::uint8_t page = 2; page < 8; ++page) {
    const std::array<std::uint8_t, 8> data = Page(page);
    for (std::uint8_t b = 0; b < 8; ++b) EXPECT_EQ(data[b], 0x40 + page * 8 + b);
  }
  EXPECT_EQ(Page(0)[0], 0x09);
}

TEST_F(Ds2438Test, ElapsedTimeMeterCountsSecondsOfTheClock) {
  const std::uint32_t start = chip_.elapsedTimeMeter();
  EXPECT_EQ(start, 0x4B4A4900u);
  clock_.Advance(90'500);
  EXPECT_EQ(chip_.elapsedTimeMeter(), start + 90);
  const std::array<std::uint8_t, 8> timer = Page(1);
  EXPECT_EQ(timer[0], 90);
  EXPECT_EQ(timer[4], 0x4C);  // ICA unchanged
}

TEST_F(Ds2438Test, ElapsedTimeMeterIgnoresBusTime) {
  const std::uint32_t start = chip_.elapsedTimeMeter();
  for (int i = 0; i < 2000; ++i) bus_.ReadByte();  // over a second of bus time
  EXPECT_GT(bus_.busMicroseconds(), 1'000'000u);
  EXPECT_EQ(chip_.elapsedTimeMeter(), start);
}

TEST_F(Ds2438Test, WritesOfEveryPageTakeAndChipOwnedBytesStay) {
  for (std::uint8_t page = 0; page < 8; ++page) {
    std::uint8_t data[8];
    for (std::uint8_t b = 0; b < 8; ++b) data[b] = static_cast<std::uint8_t>(0xA0 + page + b);
    data[0] = page == 0 ? 0x0E : data[0];
    ASSERT_TRUE(WritePage(page, data)) << "page " << int(page);
    const std::array<std::uint8_t, 8> stored = Page(page);
    for (std::uint8_t b = 0; b < 8; ++b) {
      const bool hostByte = !(page == 0 && b >= 1 && b <= 6) && !(page == 1 && b == 7);
      EXPECT_EQ(stored[b], hostByte ? data[b] : 0x40 + page * 8 + b) << int(page) << "/" << int(b);
    }
  }
}

TEST_F(Ds2438Test, TimerPageWriteSucceedsWhenTheCounterMovesOnDuringIt) {
  const std::uint8_t data[8] = {0xFE, 0x00, 0x10, 0x00, 0x52, 0x00, 0x00, 0x00};
  ASSERT_TRUE(WritePage(1, data, /*pause=*/true));
  // The counter kept running from the value written.
  EXPECT_EQ(chip_.elapsedTimeMeter(), 0x001000FFu);
  EXPECT_EQ(chip_.pages()[12], 0x52);
}

TEST_F(Ds2438Test, ConversionReadsZeroUntilDoneEvenOnAStoppedClock) {
  chip_.SetTemperatureReading(0x1980);  // 25.5 °C
  ASSERT_TRUE(Select(bus_));
  bus_.WriteByte(0x44);
  EXPECT_EQ(bus_.ReadByte(), 0x00);
  int polls = 1;
  while (bus_.ReadByte() == 0 && polls < 1000) ++polls;
  // The clock never moved: the bus time of the polls carried the conversion to its end.
  const int expected = static_cast<int>(Ds2438::kConvertTemperatureMicroseconds /
                                        (8 * OneWireBus::kStandardSlotMicroseconds));
  EXPECT_NEAR(polls, expected, 2);
  const std::array<std::uint8_t, 8> status = Page(0);
  EXPECT_EQ(status[1], 0x80);
  EXPECT_EQ(status[2], 0x19);
  EXPECT_EQ(status[0] & 0x70, 0);
}

TEST_F(Ds2438Test, VoltageConversionSetsBusyFlagWhileRunning) {
  chip_.SetVoltageReading(812);
  ASSERT_TRUE(Select(bus_));
  bus_.WriteByte(0xB4);
  EXPECT_EQ(chip_.pages()[0] & Ds2438::kConverterBusy, Ds2438::kConverterBusy);
  clock_.Advance(10);
  EXPECT_EQ(bus_.ReadByte(), 0xFF);
  const Ds2438::Pages pages = chip_.pages();
  EXPECT_EQ(pages[3] | (pages[4] << 8), 812);
  EXPECT_EQ(pages[0] & Ds2438::kConverterBusy, 0);
}

TEST_F(Ds2438Test, CrcErrorsOnTheNextReadsOnly) {
  chip_.faults().CorruptNextCrcs(3);
  std::uint8_t data[8];
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ReadMonitorPage(bus_, 3, data));
  EXPECT_TRUE(ReadMonitorPage(bus_, 3, data));
  EXPECT_EQ(data[0], 0x58);
}

TEST_F(Ds2438Test, ACopyThatDoesNotTakeKeepsThePage) {
  chip_.faults().IgnoreNextCopies(1);
  const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(WritePage(5, data));
  EXPECT_EQ(Page(5)[0], 0x68);
  EXPECT_TRUE(WritePage(5, data));
  EXPECT_EQ(Page(5)[0], 1);
}

TEST_F(Ds2438Test, IgnoresTheEepromCommands) {
  ASSERT_TRUE(Select(bus_));
  std::uint8_t block[6] = {0xF0, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
  bus_.TouchBlock(block, sizeof block);
  EXPECT_EQ(block[3], 0xFF);
  EXPECT_EQ(block[5], 0xFF);
}

}  // namespace
}  // namespace cellprobe::sim
