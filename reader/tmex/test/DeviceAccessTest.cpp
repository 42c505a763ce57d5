// The DS2433 and DS2438 operations over the simulated adapter library and battery.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "reader/tmex/test/AdapterPathFixture.h"

namespace cellprobe::test {
namespace {

std::vector<std::uint8_t> Pattern(std::size_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> data(length);
  for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(seed + 13 * i);
  return data;
}

std::vector<std::uint8_t> EepromOf(const BatteryImage& image) {
  return {image.begin() + kEepromOffset, image.begin() + kEepromOffset + kEepromSize};
}

Cds2438::Page MonitorPageOf(const BatteryImage& image, int page) {
  Cds2438::Page result;
  std::copy_n(image.begin() + MonitorImageOffset(static_cast<std::size_t>(page)), result.size(),
              result.begin());
  return result;
}

TEST(Crc8Test, MatchesTheBitwiseCrcAndClosesToZero) {
  ManualClock clock;
  struct Probe : CDallas {
    using CDallas::CDallas;
    void Clear() { runningCrc_ = 0; }
  } probe(clock);
  for (std::uint8_t seed : {0x00, 0x5A, 0xFF}) {
    const std::vector<std::uint8_t> data = Pattern(8, seed);
    probe.Clear();
    std::uint8_t crc = 0;
    for (std::uint8_t byte : data) crc = probe.Crc8(byte);
    EXPECT_EQ(crc, BitwiseCrc8(data.data(), data.size()));
    EXPECT_EQ(probe.Crc8(crc), 0);
  }
}

TEST_F(AdapterPathTest, ReadsTheWholeImageTheBatteryWasLoadedFrom) {
  ASSERT_TRUE(Connect());
  BatteryImage image;
  image.fill(0xFF);
  ASSERT_TRUE(ReadImage(&image));
  EXPECT_EQ(image, loaded_);
  EXPECT_EQ(image, sim_.Battery());
  EXPECT_EQ(CDallas::sessionHandle(), 0);
  // The EEPROM is addressed with automatic overdrive, so its 512 bytes cross at that speed.
  EXPECT_GE(sim_.Statistics().overdriveSlots, 512u * 8u);
}

// The sample batteries shipped with the project, each read whole over the adapter path.
TEST_F(AdapterPathTest, ReadsEverySampleBatteryAsItsImageFile) {
  int samples = 0;
  for (const auto& entry : std::filesystem::directory_iterator(CELLPROBE_SAMPLE_BATTERIES)) {
    if (entry.path().extension() != ".bin") continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream file(entry.path(), std::ios::binary);
    file.read(reinterpret_cast<char*>(loaded_.data()), static_cast<std::streamsize>(kImageSize));
    ASSERT_EQ(file.gcount(), static_cast<std::streamsize>(kImageSize));
    ReleaseDevices();
    ASSERT_TRUE(Connect());
    BatteryImage image;
    image.fill(0xFF);
    ASSERT_TRUE(ReadImage(&image));
    EXPECT_EQ(image, loaded_);
    ++samples;
  }
  EXPECT_GT(samples, 0);
}

TEST_F(AdapterPathTest, ConversionsWaitThreeMillisecondsAndPollTheBus) {
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(CDallas::StartSession(clock_));
  const std::uint32_t start = clock_.TickCount();
  const std::uint64_t busBefore = sim_.Statistics().busMicroseconds;
  EXPECT_TRUE(monitor_->ConvertTemperature());
  EXPECT_TRUE(monitor_->ConvertVoltage());
  EXPECT_EQ(clock_.TickCount() - start, 6u);
  // The chip converts for 10 ms; the rest of that time is spent polling it.
  EXPECT_GE(sim_.Statistics().busMicroseconds - busBefore, 2u * 7000u);
  CDallas::EndSession();
}

TEST_F(AdapterPathTest, WaitsForAMonitorThatNeverFinishesEndWithinTheirBound) {
  ASSERT_TRUE(Connect({{"monitorNeverDone", true}}));
  ASSERT_TRUE(CDallas::StartSession(clock_));
  const std::uint64_t before = sim_.Statistics().standardSlots;
  EXPECT_FALSE(monitor_->ConvertVoltage());
  const std::uint64_t conversionSlots = sim_.Statistics().standardSlots - before;
  // At most 3 reads a millisecond of the 100 ms limit.
  EXPECT_LE(conversionSlots, (2u + 300u) * 8u);
  EXPECT_FALSE(monitor_->ConvertTemperature());

  const Cds2438::Page data = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(monitor_->WritePage(data, 3));
  CDallas::EndSession();
}

struct FamilyCase {
  std::uint8_t family;
  bool found;
};

class FindEepromTest : public AdapterPathTest, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(FindEepromTest, TakesTheEepromFamilyWithTheTopBitMasked) {
  loaded_ = SampleImage(GetParam().family);
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(CDallas::StartSession(clock_));
  EXPECT_EQ(eeprom_->SearchDevices(), 2);  // the EEPROM and the monitor
  CDallas::RegistrationNumber address{};
  EXPECT_EQ(eeprom_->FindEeprom(address), GetParam().found);
  if (GetParam().found) {
    EXPECT_TRUE(std::equal(address.begin(), address.end(), loaded_.begin()));
  }
  CDallas::EndSession();
}

INSTANTIATE_TEST_SUITE_P(Families, FindEepromTest,
                         ::testing::Values(FamilyCase{0x23, true}, FamilyCase{0xA3, true},
                                           FamilyCase{0x24, false}));

struct RegionCase {
  int address;
  int count;
  int chunks;
};

class EepromWriteTest : public AdapterPathTest, public ::testing::WithParamInterface<RegionCase> {};

TEST_P(EepromWriteTest, WritesTheRegionPageByPage) {
  const RegionCase& c = GetParam();
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(StartAndFindEeprom());
  const std::vector<std::uint8_t> data = Pattern(static_cast<std::size_t>(c.count), 0x41);
  const std::uint32_t start = clock_.TickCount();
  EXPECT_TRUE(eeprom_->Write(data.data(), c.address, c.count));
  CDallas::EndSession();

  EXPECT_EQ(clock_.TickCount() - start, 15u * static_cast<std::uint32_t>(c.chunks));
  std::vector<std::uint8_t> expected = EepromOf(loaded_);
  std::copy(data.begin(), data.end(), expected.begin() + c.address);
  EXPECT_EQ(EepromOf(sim_.Battery()), expected);
}

INSTANTIATE_TEST_SUITE_P(Regions, EepromWriteTest,
                         ::testing::Values(RegionCase{65, 39, 2},  // 65..95 and 96..103
                                           RegionCase{0, 32, 1}, RegionCase{31, 2, 2},
                                           RegionCase{480, 32, 1}, RegionCase{0, 512, 16},
                                           RegionCase{10, 100, 4}));

struct ChunkFaultCase {
  int failingChunk;  // 1 or 2 of the write of 39 bytes at 65
  int writtenFrom;
  int writtenTo;  // exclusive
};

class EepromChunkFaultTest : public AdapterPathTest,
                             public ::testing::WithParamInterface<ChunkFaultCase> {};

TEST_P(EepromChunkFaultTest, AFailingChunkFailsTheWriteButNotTheOtherChunk) {
  const ChunkFaultCase& c = GetParam();
  ASSERT_TRUE(Connect({{"eepromWriteFaults", {c.failingChunk}}}));
  ASSERT_TRUE(StartAndFindEeprom());
  const std::vector<std::uint8_t> data = Pattern(39, 0x90);
  EXPECT_FALSE(eeprom_->Write(data.data(), 65, 39));
  CDallas::EndSession();

  std::vector<std::uint8_t> expected = EepromOf(loaded_);
  std::copy(data.begin() + (c.writtenFrom - 65), data.begin() + (c.writtenTo - 65),
            expected.begin() + c.writtenFrom);
  EXPECT_EQ(EepromOf(sim_.Battery()), expected);
}

INSTANTIATE_TEST_SUITE_P(Chunks, EepromChunkFaultTest,
                         ::testing::Values(ChunkFaultCase{1, 96, 104}, ChunkFaultCase{2, 65, 96}));

TEST_F(AdapterPathTest, EepromWritesOutsideTheMemoryFail) {
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(StartAndFindEeprom());
  const std::vector<std::uint8_t> data = Pattern(20, 0x22);
  const sim::BusStatistics before = sim_.Statistics();
  EXPECT_FALSE(eeprom_->Write(data.data(), 512, 4));
  EXPECT_FALSE(eeprom_->Write(data.data(), -1, 4));
  EXPECT_EQ(sim_.Statistics().resets, before.resets) << "nothing may reach the bus";

  // A write running past the end writes what fits and still reports the loss.
  EXPECT_FALSE(eeprom_->Write(data.data(), 500, 20));
  CDallas::EndSession();
  std::vector<std::uint8_t> expected = EepromOf(loaded_);
  std::copy(data.begin(), data.begin() + 12, expected.begin() + 500);
  EXPECT_EQ(EepromOf(sim_.Battery()), expected);
}

class MonitorPageWriteTest : public AdapterPathTest, public ::testing::WithParamInterface<int> {};

TEST_P(MonitorPageWriteTest, WritesThePage) {
  const int page = GetParam();
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(CDallas::StartSession(clock_));
  Cds2438::Page data;
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(0xA0 + i + page);
  EXPECT_TRUE(monitor_->WritePage(data, page));
  CDallas::EndSession();
  EXPECT_EQ(MonitorPageOf(sim_.Battery(), page), data);
}

INSTANTIATE_TEST_SUITE_P(Pages, MonitorPageWriteTest, ::testing::Range(2, 8));

TEST_F(AdapterPathTest, WritesTheConfigurationAndThresholdOfPage0) {
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(CDallas::StartSession(clock_));
  Cds2438::Page data = MonitorPageOf(loaded_, 0);
  data[0] = 0x0E;
  data[7] = 0x55;
  EXPECT_TRUE(monitor_->WritePage(data, 0));
  CDallas::EndSession();
  const Cds2438::Page stored = MonitorPageOf(sim_.Battery(), 0);
  EXPECT_EQ(stored[0] & 0x0F, 0x0E);
  EXPECT_EQ(stored[7], 0x55);
}

TEST_F(AdapterPathTest, Page1VerifiesAlthoughTheTimerMovedOnBeforeTheReadBack) {
  // The host stalls 1.5 s between writing the scratchpad and reading it back.
  ASSERT_TRUE(Connect({{"stallAfterMonitorWriteMs", 1500}}));
  ASSERT_TRUE(CDallas::StartSession(clock_));
  const Cds2438::Page data = {0x10, 0x20, 0x30, 0x00, 0x11, 0x22, 0x33, 0x00};
  EXPECT_TRUE(monitor_->WritePage(data, 1));
  CDallas::EndSession();
  const Cds2438::Page stored = MonitorPageOf(sim_.Battery(), 1);
  EXPECT_GT(stored[0], 0x10) << "the timer's lowest byte moves on";
  EXPECT_EQ(stored[1], 0x20);
  EXPECT_EQ(stored[4], 0x11);
  EXPECT_EQ(stored[5], 0x22);
  EXPECT_EQ(stored[6], 0x33);
}

TEST_F(AdapterPathTest, Page1FailsWhenTheTimerCarriesIntoACompareByte) {
  ASSERT_TRUE(Connect({{"stallAfterMonitorWriteMs", 1500}}));
  ASSERT_TRUE(CDallas::StartSession(clock_));
  const Cds2438::Page data = {0xFF, 0x20, 0x30, 0x00, 0x11, 0x22, 0x33, 0x00};
  EXPECT_FALSE(monitor_->WritePage(data, 1));
  CDallas::EndSession();
}

struct VerifyCase {
  int changedByte;  // -1: the data the scratchpad holds
  bool verifies;
  int bytesRead;  // data bytes read before the CRC byte
};

class ScratchpadVerifyTest : public AdapterPathTest,
                             public ::testing::WithParamInterface<VerifyCase> {};

// A difference ends the comparison, but the CRC byte is still read before the verdict.
TEST_P(ScratchpadVerifyTest, ReadsTheCrcByteAfterTheComparisonEnds) {
  const VerifyCase& c = GetParam();
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(CDallas::StartSession(clock_));
  Cds2438::Page data = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
  ASSERT_TRUE(monitor_->WritePage(data, 3));  // leaves the page in the scratchpad
  if (c.changedByte >= 0) data[static_cast<std::size_t>(c.changedByte)] ^= 0x01;

  const std::uint64_t before = sim_.Statistics().standardSlots;
  EXPECT_EQ(monitor_->VerifyScratchpad(data, 3), c.verifies);
  const std::uint64_t slots = sim_.Statistics().standardSlots - before;
  CDallas::EndSession();
  // Skip ROM, BE, the page number, the data bytes read and the CRC byte, 8 slots each.
  EXPECT_EQ(slots, static_cast<std::uint64_t>(1 + 2 + c.bytesRead + 1) * 8u);
}

INSTANTIATE_TEST_SUITE_P(Differences, ScratchpadVerifyTest,
                         ::testing::Values(VerifyCase{-1, true, 8}, VerifyCase{0, false, 1},
                                           VerifyCase{5, false, 6}));

struct CrcFaultCase {
  int badCrcs;
  bool read;
};

class MonitorCrcTest : public AdapterPathTest,
                       public ::testing::WithParamInterface<CrcFaultCase> {};

TEST_P(MonitorCrcTest, AcceptsAPageWithinThreeAttemptsAndClearsAllPagesAfter) {
  const CrcFaultCase& c = GetParam();
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(CDallas::StartSession(clock_));
  ASSERT_TRUE(monitor_->ReadPages());
  CDallas::EndSession();
  ASSERT_TRUE(sim_.Configure({{"adapter", {{"port", 1}, {"type", 6}}},
                              {"battery", sim_.WriteImageFile(loaded_, "battery.bin")},
                              {"monitorCrcFaults", c.badCrcs}}));

  ASSERT_TRUE(CDallas::StartSession(clock_));
  EXPECT_EQ(monitor_->ReadPages(), c.read);
  CDallas::EndSession();
  std::array<std::uint8_t, 64> expected{};
  if (c.read) std::copy_n(loaded_.begin() + kMonitorOffset, expected.size(), expected.begin());
  EXPECT_EQ(monitor_->pages(), expected);
}

INSTANTIATE_TEST_SUITE_P(BadCrcs, MonitorCrcTest,
                         ::testing::Values(CrcFaultCase{1, true}, CrcFaultCase{2, true},
                                           CrcFaultCase{3, false}));

TEST_F(AdapterPathTest, ReadingWithoutABatteryFails) {
  ASSERT_TRUE(Connect({{"battery", nullptr}}));
  ASSERT_TRUE(CDallas::StartSession(clock_));
  EXPECT_EQ(eeprom_->SearchDevices(), 0);
  CDallas::RegistrationNumber address{};
  EXPECT_FALSE(eeprom_->FindEeprom(address));
  EXPECT_FALSE(monitor_->ReadPages());
  CDallas::EndSession();
}

}  // namespace
}  // namespace cellprobe::test
