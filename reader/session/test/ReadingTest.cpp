// Whole readings with their write-back, on the simulated Voruru and on the simulated adapter,
// judged by what the battery's chips hold afterwards.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "battery/BlockMap.h"
#include "battery/Decode.h"
#include "reader/session/DateTimeClockQuestion.h"
#include "reader/session/ReadingContext.h"
#include "reader/session/test/SimulatedReaders.h"
#include "sim/builder/BatteryBuilder.h"

namespace cellprobe::test {
namespace {

nlohmann::json Description(const std::string& name) {
  std::ifstream file(std::string(CELLPROBE_SAMPLE_BATTERIES) + "/" + name + ".json");
  return nlohmann::json::parse(file);
}

BatteryImage Build(const nlohmann::json& description) {
  BatteryImage image{};
  std::string error;
  EXPECT_TRUE(sim::BuildBatteryImage(description.dump(), &image, &error)) << error;
  return image;
}

class RecordingDisplay final : public ReadingDisplay {
 public:
  void ShowStatus(int textId) override { statuses.push_back(textId); }
  void Refresh() override { ++refreshes; }
  std::vector<int> statuses;
  int refreshes = 0;
};

// One reading of one battery on one reader.
struct Reading {
  explicit Reading(SimulatedReader& r) : reader(r), context(values, r.clock(), question, display) {}
  bool Run(const BatteryImage& image) {
    if (!reader.InsertAndConnect(image)) return false;
    context.RunReading(reader.session());
    return true;
  }
  // The battery's memory now, decoded.
  BatteryValues Held() {
    BatteryValues held;
    held.image = reader.Battery();
    Decode(held, reader.clock());
    return held;
  }

  SimulatedReader& reader;
  BatteryValues values;
  AlreadyAskedClockQuestion question;
  RecordingDisplay display;
  ReadingContext context;
};

std::uint32_t MonitorLong(const BatteryImage& image, std::size_t page) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | image[MonitorImageOffset(page, i)];
  return value;
}

std::size_t Block(const BatteryImage& image, BlockId block) {
  const auto offset = FindBlock(image, block);
  EXPECT_TRUE(offset.has_value());
  return offset.value_or(0);
}

std::uint8_t BlockByte(const BatteryImage& image, BlockId block, std::size_t byte) {
  return image[EepromImageOffset(Block(image, block) + byte)];
}

// What the program holds is what the battery holds: every EEPROM byte and monitor pages 2 to 7
// alike, and the elapsed time meters apart by no more than the reading's own duration.
void ExpectImageMatchesBattery(const BatteryImage& image, const BatteryImage& battery) {
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + kMonitorOffset, battery.begin()))
      << "EEPROM differs";
  EXPECT_TRUE(std::equal(image.begin() + MonitorImageOffset(2), image.end(),
                         battery.begin() + MonitorImageOffset(2)))
      << "monitor pages differ";
  const auto programEtm = static_cast<std::int64_t>(MonitorLong(image, 1));
  const auto batteryEtm = static_cast<std::int64_t>(MonitorLong(battery, 1));
  EXPECT_GE(batteryEtm, programEtm);
  EXPECT_LT(batteryEtm - programEtm, 60);
}

std::pair<std::uint8_t, std::uint8_t> Signal(std::uint8_t a, std::uint8_t b) {
  return {a, b};
}

class ReadingOnBothPaths : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "voruru") {
      reader_ = std::make_unique<VoruruReader>();
    } else {
      reader_ = std::make_unique<AdapterReader>();
    }
  }
  std::unique_ptr<SimulatedReader> reader_;
};

TEST_P(ReadingOnBothPaths, DestroyedVectorTableIsRebuiltAndWrittenWithTheTail) {
  nlohmann::json description = Description("destroyed-vector-table");
  nlohmann::json intact = description;
  intact.erase("damage");
  Reading reading(*reader_);
  ASSERT_TRUE(reading.Run(Build(description)));

  EXPECT_EQ(reading.context.result().vectorTableState, VectorTableState::kRepaired);
  EXPECT_FALSE(reading.context.writeProblem());
  EXPECT_FALSE(reading.values.vectorTableMark);
  const BatteryImage battery = reader_->Battery();
  const BatteryImage expected = Build(intact);
  // The battery's table is the one the charger wrote, and the tail is two sound blocks again.
  EXPECT_TRUE(std::equal(battery.begin() + EepromImageOffset(kVectorCountAddress),
                         battery.begin() + EepromImageOffset(kBlockAreaStart),
                         expected.begin() + EepromImageOffset(kVectorCountAddress)));
  EXPECT_EQ(FindBlock(battery, BlockId::kInitialDateInformation), 501u);
  EXPECT_EQ(FindBlock(battery, BlockId::kAgency), 509u);
  EXPECT_TRUE(IsBlockSound(battery, 501));
  EXPECT_TRUE(IsBlockSound(battery, 509));
  ExpectImageMatchesBattery(reading.values.image, battery);
  EXPECT_TRUE(reading.Held().blockErrorText.empty());
}

TEST_P(ReadingOnBothPaths, DestroyedVectorTableWithoutTailDamageLeavesTheTailAlone) {
  nlohmann::json description = Description("destroyed-vector-table");
  description["damage"] = {{{"kind", "destroy-vector-table"}}};
  const BatteryImage image = Build(description);
  Reading reading(*reader_);
  ASSERT_TRUE(reading.Run(image));

  EXPECT_EQ(reading.context.result().vectorTableState, VectorTableState::kRepaired);
  EXPECT_FALSE(reading.context.check().tailRewrite);
  const BatteryImage battery = reader_->Battery();
  description.erase("damage");
  const BatteryImage expected = Build(description);
  EXPECT_TRUE(std::equal(battery.begin() + EepromImageOffset(kVectorCountAddress),
                         battery.begin() + EepromImageOffset(kBlockAreaStart),
                         expected.begin() + EepromImageOffset(kVectorCountAddress)));
  EXPECT_TRUE(std::equal(battery.begin() + EepromImageOffset(501),
                         battery.begin() + EepromImageOffset(512),
                         image.begin() + EepromImageOffset(501)));
  ExpectImageMatchesBattery(reading.values.image, battery);
}

TEST_P(ReadingOnBothPaths, ClockErrorIsCorrectedToFactoryValues) {
  const BatteryImage image = Build(Description("clock-error"));
  Reading reading(*reader_);
  ASSERT_TRUE(reading.Run(image));

  const ReadingResult& result = reading.context.result();
  EXPECT_EQ(result.clockErrorState, ErrorState::kCorrected);
  EXPECT_EQ(result.chargeAccumulatorError, ErrorState::kCorrected);
  EXPECT_EQ(result.dischargeAccumulatorError, ErrorState::kNone);
  EXPECT_FALSE(result.writeProblem);

  const BatteryImage battery = reader_->Battery();
  // Manufactured 2025-02-24: 656 days and 9.5 hours before the reading.
  const std::uint32_t factorySeconds = 656 * 86400 + 9 * 3600 + 1800;
  EXPECT_GE(MonitorLong(battery, 1), factorySeconds);
  EXPECT_LT(MonitorLong(battery, 1), factorySeconds + 60);
  EXPECT_EQ(BlockByte(battery, BlockId::kErrorTracking, 1), 1);  // ETM error counter
  for (std::size_t byte = 2; byte <= 5; ++byte) {
    EXPECT_EQ(battery[MonitorImageOffset(6, byte)], 0) << "page 6 byte " << byte;
  }
  EXPECT_EQ(BlockByte(battery, BlockId::kEndOfServiceLife, 11), 0);
  EXPECT_EQ(BlockByte(battery, BlockId::kEndOfServiceLife, 12), 0);
  // The charge accumulator back to its last-known copy (287), its counter raised.
  EXPECT_EQ(battery[MonitorImageOffset(7, 4)] | battery[MonitorImageOffset(7, 5)] << 8, 287);
  EXPECT_EQ(battery[MonitorImageOffset(7, 6)] | battery[MonitorImageOffset(7, 7)] << 8, 276);
  EXPECT_EQ(BlockByte(battery, BlockId::kErrorTracking, 4), 1);
  EXPECT_EQ(BlockByte(battery, BlockId::kErrorTracking, 5), 0);

  const BatteryValues held = reading.Held();
  EXPECT_EQ(held.dayOfInitialUse, 656u);
  EXPECT_EQ(held.dayOfInitialCharge, 0u);
  EXPECT_EQ(held.dayOfLastCharge, 0u);
  EXPECT_EQ(held.dayOfLastReconditioning, 0u);
  EXPECT_TRUE(held.blockErrorText.empty());
  for (const Field field :
       {Field::kDaysSinceRemoval, Field::kFirstUseDate, Field::kDayOfInitialCharge,
        Field::kDayOfLastCharge, Field::kDaysSinceReconditioning, Field::kDayOfEndOfService,
        Field::kPresentCharge, Field::kTemperature}) {
    EXPECT_TRUE(reading.values.IsCorrected(field)) << FieldName(field);
  }
  EXPECT_TRUE(reading.values.invalidFields.empty());
  ExpectImageMatchesBattery(reading.values.image, battery);
}

TEST_P(ReadingOnBothPaths, ClockUpdateShiftsTheDayValuesWithTheMeter) {
  nlohmann::json description = Description("healthy-nimh");
  description["manufactureDate"] = "2026-06-15";  // 180 days before the reading
  description["monitor"]["elapsedTimeMeter"] = {{"asOf", "2026-12-12T09:30:00"},
                                                {"driftDays", -3}};  // counter day 177
  description["dayOfInitialUse"] = 10;
  description["dayOfInitialCharge"] = 0;
  description["chargeCycles"]["dayOfLastCharge"] = 172;
  description["reconditioning"]["dayOfLast"] = 170;
  description["monitor"]["lastKnown"] = {{"day", 172}, {"hour", 3}, {"minute", 0}};
  Reading reading(*reader_);
  ASSERT_TRUE(reading.Run(Build(description)));

  EXPECT_EQ(reading.context.result().clockErrorState, ErrorState::kNone);
  EXPECT_FALSE(reading.context.writeProblem());
  const BatteryValues held = reading.Held();
  EXPECT_EQ(held.dayOfLastCharge, 175u);  // new day - 5
  EXPECT_EQ(held.dayOfLastReconditioning, 173u);
  EXPECT_EQ(held.dayOfInitialUse, 13u);
  EXPECT_EQ(held.dayOfInitialCharge, 0u);  // never stays never
  EXPECT_EQ(held.lastKnownDay, 175u);
  EXPECT_EQ(static_cast<int>(held.etmDays), 180);
  ExpectImageMatchesBattery(reading.values.image, reader_->Battery());
}

TEST_P(ReadingOnBothPaths, LastKnownTimeKeepsItsDistanceToTheMeter) {
  nlohmann::json description = Description("healthy-nimh");
  description["manufactureDate"] = "2026-12-10";
  description["dayOfInitialUse"] = 0;
  description["dayOfInitialCharge"] = 0;
  description["chargeCycles"]["dayOfLastCharge"] = 1;
  description["reconditioning"]["dayOfLast"] = 0;
  description["monitor"]["elapsedTimeMeter"] = {{"seconds", 100000}};
  description["monitor"]["lastKnown"] = {{"day", 1}, {"hour", 1}, {"minute", 0}};  // 90000 s
  ManualClock& time = dynamic_cast<ManualClock&>(
      std::string(GetParam()) == "voruru" ? static_cast<VoruruReader&>(*reader_).time()
                                          : static_cast<AdapterReader&>(*reader_).time());
  time.SetLocalNow({2026, 12, 12, 7, 33, 20, 0, 6});  // 200000 s after manufacture
  Reading reading(*reader_);
  ASSERT_TRUE(reading.Run(Build(description)));

  const BatteryImage battery = reader_->Battery();
  EXPECT_EQ(battery[MonitorImageOffset(6, 2)] | battery[MonitorImageOffset(6, 3)] << 8, 2);
  EXPECT_EQ(battery[MonitorImageOffset(6, 4)], 4);
  EXPECT_EQ(battery[MonitorImageOffset(6, 5)], 46);
  EXPECT_GE(MonitorLong(battery, 1), 200000u);
  ExpectImageMatchesBattery(reading.values.image, battery);
}

TEST_P(ReadingOnBothPaths, NonSmartCycleCountAboveNineIsWrittenAsNine) {
  nlohmann::json description = Description("healthy-nimh");
  description["nonSmartCycles"]["initialUseCycles"] = 12;
  Reading reading(*reader_);
  ASSERT_TRUE(reading.Run(Build(description)));

  const BatteryImage battery = reader_->Battery();
  EXPECT_EQ(BlockByte(battery, BlockId::kNonSmartCycles, 9), 9);
  EXPECT_TRUE(IsBlockSound(battery, Block(battery, BlockId::kNonSmartCycles)));
  EXPECT_EQ(reading.values.initialUseNonSmartCycles, 9);
  EXPECT_FALSE(reading.context.writeProblem());
}

INSTANTIATE_TEST_SUITE_P(Paths, ReadingOnBothPaths, ::testing::Values("voruru", "adapter"));

TEST(ReadingPaths, BothPathsLeaveTheSameBatteryMemory) {
  for (const char* sample : {"healthy-nimh", "clock-error", "destroyed-vector-table"}) {
    SCOPED_TRACE(sample);
    const BatteryImage image = Build(Description(sample));
    VoruruReader voruru;
    Reading overVoruru(voruru);
    ASSERT_TRUE(overVoruru.Run(image));
    AdapterReader adapter;
    Reading overAdapter(adapter);
    ASSERT_TRUE(overAdapter.Run(image));
    const BatteryImage a = voruru.Battery();
    const BatteryImage b = adapter.Battery();
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + kMonitorOffset, b.begin()));
    EXPECT_TRUE(
        std::equal(a.begin() + MonitorImageOffset(2), a.end(), b.begin() + MonitorImageOffset(2)));
    EXPECT_EQ(MonitorLong(a, 1) / 60, MonitorLong(b, 1) / 60);
  }
}

// The Voruru plugged in with the battery inside: the reading starts at once, and the insertion
// event the reader still repeats arrives in the middle of the write-back.
TEST(ReadingVoruru, ABatteryInsideAtConnectIsReadAndCorrected) {
  VoruruReader reader;
  ASSERT_TRUE(reader.ConnectWithBatteryInside(Build(Description("clock-error"))));
  Reading reading(reader);
  reading.context.RunReading(reader.session());
  EXPECT_FALSE(reading.context.writeProblem());
  EXPECT_EQ(reading.context.result().clockErrorState, ErrorState::kCorrected);
  ExpectImageMatchesBattery(reading.values.image, reader.Battery());
}

TEST(ReadingSignals, SuccessAndReadFailureAreSignalledToTheVoruru) {
  VoruruReader reader;
  Reading reading(reader);
  ASSERT_TRUE(reading.Run(Build(Description("healthy-nimh"))));
  ASSERT_TRUE(reader.LastSignal().has_value());
  EXPECT_EQ(*reader.LastSignal(), Signal(0x02, 0x00));
  EXPECT_EQ(reading.display.statuses, std::vector<int>{kTextReadSuccessful});

  const std::size_t writes = reader.WriteFrames();
  reader.device().InjectFault(sim::ReplyFault::kNoReply);
  reading.context.RunReading(reader.session());
  EXPECT_EQ(*reader.LastSignal(), Signal(0x04, 0x28));
  EXPECT_EQ(reading.display.statuses.back(), kTextErrorReadingBattery);
  EXPECT_TRUE(reading.context.writeProblem());
  EXPECT_EQ(reader.WriteFrames(), writes);
}

// A write that fails at any point of a reading leaves the program's image equal to the battery,
// the write problem set and the values it concerned marked invalid.
class FailingWrite : public ::testing::TestWithParam<std::tuple<const char*, int>> {};

TEST_P(FailingWrite, LeavesBatteryAndImageConsistent) {
  const auto [sample, index] = GetParam();
  VoruruReader reader;
  reader.FailWrite(static_cast<std::size_t>(index));
  Reading reading(reader);
  ASSERT_TRUE(reading.Run(Build(Description(sample))));
  ASSERT_GT(reader.WriteFrames(), static_cast<std::size_t>(index));

  const ReadingResult& result = reading.context.result();
  EXPECT_TRUE(result.writeProblem);
  ExpectImageMatchesBattery(reading.values.image, reader.Battery());
  EXPECT_EQ(*reader.LastSignal(), Signal(0x02, 0x00));
  const bool clockWrite = std::string(sample) == "healthy-nimh" || index < 7;
  if (clockWrite) {
    EXPECT_TRUE(reading.context.clockUpdateFailed());
    for (const Field field : {Field::kPresentCharge, Field::kTemperature, Field::kFirstUseDate,
                              Field::kDaysSinceReconditioning, Field::kDaysSinceRemoval}) {
      EXPECT_TRUE(reading.values.IsInvalid(field)) << FieldName(field);
    }
    EXPECT_NE(result.clockErrorState, ErrorState::kCorrected);
  } else {
    EXPECT_EQ(result.clockErrorState, ErrorState::kCorrected);
    EXPECT_EQ(result.chargeAccumulatorError, ErrorState::kDetected);
  }
}

// The healthy battery's clock update writes pages 1 and 6 and four blocks; the clock error
// battery's correction writes page 1, the ETM error counter, page 6 and four blocks, then the
// accumulator restore writes page 7 and the Error Tracking Block.
INSTANTIATE_TEST_SUITE_P(ClockUpdate, FailingWrite,
                         ::testing::Combine(::testing::Values("healthy-nimh"),
                                            ::testing::Range(0, 6)));
INSTANTIATE_TEST_SUITE_P(Corrections, FailingWrite,
                         ::testing::Combine(::testing::Values("clock-error"),
                                            ::testing::Range(0, 9)));

TEST(FailingAdapterWrite, AnEepromWriteThatFailsStopsTheClockUpdate) {
  // The first EEPROM write of the clock update (the Initial Date Information Block) is corrupted
  // on the line, so its read-back fails and it is not copied.
  AdapterReader reader(nlohmann::json{{"eepromWriteFaults", {1}}});
  Reading reading(reader);
  ASSERT_TRUE(reading.Run(Build(Description("healthy-nimh"))));

  EXPECT_TRUE(reading.context.writeProblem());
  EXPECT_TRUE(reading.context.clockUpdateFailed());
  EXPECT_TRUE(reading.values.IsInvalid(Field::kFirstUseDate));
  ExpectImageMatchesBattery(reading.values.image, reader.Battery());
}

// The destroyed table battery: the clock update writes pages 1 and 6 and three blocks (the
// Initial Date Information Block waits for a sound table), then the table (5) and the tail (6).
class FailingVectorTableWrite : public ::testing::TestWithParam<int> {};

TEST_P(FailingVectorTableWrite, KeepsTheTableMarkedAndTheImageAsTheBatteryHoldsIt) {
  VoruruReader reader;
  reader.FailWrite(static_cast<std::size_t>(GetParam()));
  Reading reading(reader);
  ASSERT_TRUE(reading.Run(Build(Description("destroyed-vector-table"))));

  const BatteryImage battery = reader.Battery();
  EXPECT_EQ(reading.context.result().vectorTableState, VectorTableState::kDestroyed);
  EXPECT_TRUE(reading.values.vectorTableMark);
  EXPECT_TRUE(reading.context.writeProblem());
  EXPECT_EQ(VectorTableDestroyed(battery), GetParam() == 5);
  ExpectImageMatchesBattery(reading.values.image, battery);
}

INSTANTIATE_TEST_SUITE_P(TableAndTail, FailingVectorTableWrite, ::testing::Values(5, 6));

TEST(ReadingClockUpdate, ABatteryMadeAfterNowFailsTheUpdateWithoutWriting) {
  VoruruReader reader;
  reader.time().SetLocalNow({2024, 1, 1, 12, 0, 0, 0, 1});  // before its manufacture date
  Reading reading(reader);
  ASSERT_TRUE(reading.Run(Build(Description("healthy-nimh"))));

  EXPECT_EQ(reader.WriteFrames(), 0u);
  EXPECT_TRUE(reading.context.clockUpdateFailed());
  EXPECT_TRUE(reading.context.writeProblem());
  for (const Field field : {Field::kPresentCharge, Field::kTemperature, Field::kFirstUseDate,
                            Field::kDaysSinceReconditioning, Field::kDaysSinceRemoval}) {
    EXPECT_TRUE(reading.values.IsInvalid(field)) << FieldName(field);
  }
}

class CountingDateTimeProgram final : public DateTimeProgram {
 public:
  bool Run() override {
    ++runs;
    return true;
  }
  int runs = 0;
};

TEST(ReadingClockQuestion, OnlyTheFirstClockErrorOfARunAsksTheUser) {
  ScriptedUserPrompts prompts;
  CountingDateTimeProgram program;
  DateTimeClockQuestion question(prompts, program);
  for (int run = 0; run < 2; ++run) {
    VoruruReader reader;
    BatteryValues values;
    RecordingDisplay display;
    ReadingContext context(values, reader.clock(), question, display);
    ASSERT_TRUE(reader.InsertAndConnect(Build(Description("clock-error"))));
    context.RunReading(reader.session());
    // The computer's clock was right, so the battery's clock is corrected either way.
    EXPECT_EQ(context.result().clockErrorState, ErrorState::kCorrected);
  }
  EXPECT_EQ(program.runs, 1);
  ASSERT_EQ(prompts.shown().size(), 1u);
  EXPECT_EQ(prompts.shown()[0].caption, DateTimeClockQuestion::kDialogCaption);
}

}  // namespace
}  // namespace cellprobe::test
