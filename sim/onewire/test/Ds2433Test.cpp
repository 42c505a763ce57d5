#include <gtest/gtest.h>

#include <numeric>

#include "sim/onewire/Ds2433.h"
#include "sim/onewire/OneWireBus.h"
#include "sim/onewire/test/ReaderSequences.h"

namespace cellprobe::sim {
namespace {

using testing::ReadEeprom;
using testing::Select;
using testing::WriteEeprom;

class Ds2433Test : public ::testing::Test {
 protected:
  Ds2433Test() {
    for (std::size_t i = 0; i < chip_.memory().size(); ++i) {
      chip_.memory()[i] = static_cast<std::uint8_t>(i * 7);
    }
    bus_.Attach(&chip_);
  }

  std::vector<std::uint8_t> Pattern(std::size_t length, std::uint8_t start) {
    std::vector<std::uint8_t> data(length);
    std::iota(data.begin(), data.end(), start);
    return data;
  }

  ManualClock clock_;
  OneWireBus bus_{clock_};
  Ds2433 chip_{clock_,
               MakeRegistrationNumber(Ds2433::kFamilyCode, {0x9A, 0x01, 0x02, 0x03, 0x04, 0x05})};
  const RegistrationNumber& number_ = chip_.registrationNumber();
};

TEST_F(Ds2433Test, ReadMemoryStreamsToTheEndThenOnes) {
  const std::vector<std::uint8_t> all = ReadEeprom(bus_, number_);
  ASSERT_EQ(all.size(), 512u);
  EXPECT_TRUE(std::equal(all.begin(), all.end(), chip_.memory().begin()));

  ASSERT_TRUE(Select(bus_, &number_));
  std::uint8_t block[3 + 4] = {0xF0, 0xFE, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
  bus_.TouchBlock(block, sizeof block);
  EXPECT_EQ(block[3], chip_.memory()[510]);
  EXPECT_EQ(block[4], chip_.memory()[511]);
  EXPECT_EQ(block[5], 0xFF);
  EXPECT_EQ(block[6], 0xFF);
}

TEST_F(Ds2433Test, WriteAcrossAPageEndIsTwoChunks) {
  // 39 bytes at 65: 31 bytes to 95, then 8 bytes from 96.
  const std::vector<std::uint8_t> data = Pattern(39, 0xC0);
  ASSERT_TRUE(WriteEeprom(bus_, number_, 65, data));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), chip_.memory().begin() + 65));
  EXPECT_EQ(chip_.memory()[64], static_cast<std::uint8_t>(64 * 7));
  EXPECT_EQ(chip_.memory()[104], static_cast<std::uint8_t>(104 * 7));
}

TEST_F(Ds2433Test, ReadScratchpadGivesAddressEndingOffsetDataAndCrc16) {
  ASSERT_TRUE(Select(bus_, &number_));
  std::uint8_t write[3 + 3] = {0x0F, 0x7D, 0x00, 0x11, 0x22, 0x33};  // offsets 29 to 31
  bus_.TouchBlock(write, sizeof write);

  ASSERT_TRUE(Select(bus_, &number_));
  std::uint8_t read[1 + 3 + 3 + 2 + 1];
  std::fill(std::begin(read), std::end(read), 0xFF);
  read[0] = 0xAA;
  bus_.TouchBlock(read, sizeof read);
  EXPECT_EQ(read[1], 0x7D);
  EXPECT_EQ(read[2], 0x00);
  EXPECT_EQ(read[3], 0x1F);  // ending offset 31, no flags
  EXPECT_EQ(read[4], 0x11);
  EXPECT_EQ(read[6], 0x33);
  // The inverted CRC-16 of everything before it, low byte first: the whole run checks to 0xB001.
  EXPECT_EQ(OneWireCrc16(read, 9), 0xB001);
  EXPECT_EQ(read[9], 0xFF);
}

TEST_F(Ds2433Test, WriteScratchpadToTheEndOffersItsCrc16) {
  std::vector<std::uint8_t> block = {0x0F, 0x40, 0x00};
  const std::vector<std::uint8_t> data = Pattern(32, 1);
  block.insert(block.end(), data.begin(), data.end());
  block.push_back(0xFF);
  block.push_back(0xFF);
  ASSERT_TRUE(Select(bus_, &number_));
  bus_.TouchBlock(block.data(), block.size());
  EXPECT_EQ(OneWireCrc16(block.data(), block.size()), 0xB001);
}

TEST_F(Ds2433Test, CopyWithAWrongAuthorizationDoesNotTake) {
  ASSERT_TRUE(Select(bus_, &number_));
  std::uint8_t write[4] = {0x0F, 0x20, 0x00, 0xAB};
  bus_.TouchBlock(write, sizeof write);
  // The authorization must repeat TA1 TA2 E/S exactly (here E/S is 0x00).
  for (std::uint8_t es : {0x01, 0x80, 0x20}) {
    ASSERT_TRUE(Select(bus_, &number_));
    std::uint8_t copy[4] = {0x55, 0x20, 0x00, es};
    bus_.TouchBlock(copy, sizeof copy);
    clock_.Advance(10);
    EXPECT_EQ(chip_.memory()[0x20], static_cast<std::uint8_t>(0x20 * 7));
  }
  ASSERT_TRUE(Select(bus_, &number_));
  std::uint8_t copy[4] = {0x55, 0x20, 0x00, 0x00};
  bus_.TouchBlock(copy, sizeof copy);
  EXPECT_EQ(chip_.memory()[0x20], 0xAB);
  // A second copy with the same pattern is refused: the E/S byte now carries the AA flag.
  clock_.Advance(10);
  ASSERT_TRUE(Select(bus_, &number_));
  std::uint8_t status[4] = {0xAA, 0xFF, 0xFF, 0xFF};
  bus_.TouchBlock(status, sizeof status);
  EXPECT_EQ(status[3], Ds2433::kAuthorizationAccepted);
}

TEST_F(Ds2433Test, IncompleteDataByteSetsPartialFlagAndBlocksTheCopy) {
  ASSERT_TRUE(Select(bus_, &number_));
  std::uint8_t write[4] = {0x0F, 0x00, 0x00, 0x01};
  bus_.TouchBlock(write, sizeof write);
  bus_.TouchBit(true);  // three bits of a second data byte
  bus_.TouchBit(false);
  bus_.TouchBit(true);
  ASSERT_TRUE(Select(bus_, &number_));
  std::uint8_t status[4] = {0xAA, 0xFF, 0xFF, 0xFF};
  bus_.TouchBlock(status, sizeof status);
  EXPECT_EQ(status[3], Ds2433::kPartialByte | 0x00);
  ASSERT_TRUE(Select(bus_, &number_));
  std::uint8_t copy[4] = {0x55, 0x00, 0x00, status[3]};
  bus_.TouchBlock(copy, sizeof copy);
  EXPECT_EQ(chip_.memory()[0], 0x00);
}

TEST_F(Ds2433Test, SilentWhileProgrammingThenAlternatingBits) {
  ASSERT_TRUE(Select(bus_, &number_));
  std::uint8_t write[4] = {0x0F, 0x05, 0x00, 0x99};
  bus_.TouchBlock(write, sizeof write);
  ASSERT_TRUE(Select(bus_, &number_));
  std::uint8_t copy[4] = {0x55, 0x05, 0x00, 0x05};
  bus_.TouchBlock(copy, sizeof copy);
  EXPECT_TRUE(chip_.programming());
  EXPECT_EQ(bus_.ReadByte(), 0xFF);  // does not answer during tPROG
  clock_.Advance(3);
  EXPECT_EQ(bus_.ReadByte(), 0xFF);
  clock_.Advance(2);
  EXPECT_FALSE(chip_.programming());
  EXPECT_EQ(bus_.ReadByte(), 0xAA);  // copy done: alternating 0 and 1
  EXPECT_EQ(bus_.ReadByte(), 0xAA);
  EXPECT_EQ(chip_.memory()[5], 0x99);
}

TEST_F(Ds2433Test, NoPresencePulseDuringProgramming) {
  ASSERT_TRUE(Select(bus_, &number_));
  std::uint8_t write[4] = {0x0F, 0x00, 0x00, 0x34};
  bus_.TouchBlock(write, sizeof write);
  ASSERT_TRUE(Select(bus_, &number_));
  std::uint8_t copy[4] = {0x55, 0x00, 0x00, 0x00};
  bus_.TouchBlock(copy, sizeof copy);
  EXPECT_FALSE(bus_.Reset());
  clock_.Advance(5);
  EXPECT_TRUE(bus_.Reset());
}

TEST_F(Ds2433Test, ACopyThatDoesNotTakeLeavesMemoryAndFailsTheReadBack) {
  chip_.faults().IgnoreNextCopies(1);
  const std::vector<std::uint8_t> data = Pattern(8, 0x30);
  EXPECT_TRUE(WriteEeprom(bus_, number_, 200, data));  // the chip acknowledged everything
  const std::vector<std::uint8_t> after = ReadEeprom(bus_, number_);
  EXPECT_FALSE(std::equal(data.begin(), data.end(), after.begin() + 200));
  EXPECT_TRUE(WriteEeprom(bus_, number_, 200, data));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), chip_.memory().begin() + 200));
}

TEST_F(Ds2433Test, CorruptedCrcOnlyForTheNextReads) {
  ASSERT_TRUE(Select(bus_, &number_));
  std::uint8_t write[4] = {0x0F, 0x1F, 0x00, 0x66};
  bus_.TouchBlock(write, sizeof write);
  chip_.faults().CorruptNextCrcs(1);
  std::vector<bool> sound;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_TRUE(Select(bus_, &number_));
    std::uint8_t read[7] = {0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    bus_.TouchBlock(read, sizeof read);
    EXPECT_EQ(read[4], 0x66);
    sound.push_back(OneWireCrc16(read, 7) == 0xB001);
  }
  EXPECT_EQ(sound, (std::vector<bool>{false, true}));
}

TEST_F(Ds2433Test, AChipThatStopsAnsweringIsGoneFromTheBus) {
  chip_.faults().StopAnswering();
  EXPECT_FALSE(bus_.Reset());
  EXPECT_FALSE(WriteEeprom(bus_, number_, 0, {1, 2, 3}));
  chip_.faults().ResumeAnswering();
  EXPECT_TRUE(WriteEeprom(bus_, number_, 0, {1, 2, 3}));
}

TEST_F(Ds2433Test, WriteOutsideTheMemoryFails) {
  EXPECT_FALSE(WriteEeprom(bus_, number_, 512, {1}));
}

}  // namespace
}  // namespace cellprobe::sim
