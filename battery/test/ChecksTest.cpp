#include <gtest/gtest.h>

#include <functional>

#include "battery/Checks.h"
#include "battery/Decode.h"
#include "battery/Recommendations.h"
#include "battery/test/ChargerLayout.h"
#include "battery/test/ImageBuilder.h"
#include "battery/test/TestClock.h"
#include "platform/TextTable.h"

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

using test::ClockAt;

// A question whose answer is scripted: what the user does while the question is open.
class ScriptedQuestion final : public ClockQuestion {
 public:
  explicit ScriptedQuestion(std::function<void()> userAction = {})
      : userAction_(std::move(userAction)) {}
  bool WasAsked() const override { return asks > 0; }
  void Ask() override {
    ++asks;
    if (userAction_) userAction_();
  }
  int asks = 0;

 private:
  std::function<void()> userAction_;
};

constexpr std::uint32_t kDay = 86400;

class CheckReadingTest : public ::testing::Test {
 protected:
  // Decodes the image at the clock's time and runs the checks on it.
  ReadingCheck Check(const BatteryImage& image, ClockQuestion& question) {
    values_.Reset();
    values_.image = image;
    Decode(values_, clock_);
    return CheckReading(values_, clock_, question, "no-such-dir/AgencyKits.dat");
  }
  ReadingCheck Check(const BatteryImage& image) {
    AlreadyAskedClockQuestion asked;
    return Check(image, asked);
  }

  // One year after the healthy battery was made; its meter says 365.5 days.
  ManualClock clock_ = ClockAt(2021, 3, 15);
  BatteryValues values_;
};

TEST_F(CheckReadingTest, HealthyBatteryPassesEveryCheck) {
  const BatteryImage image = test::HealthyBattery().Build();
  const ReadingCheck check = Check(image);
  EXPECT_EQ(check.result.vectorTableState, VectorTableState::kSound);
  EXPECT_EQ(check.result.clockErrorState, ErrorState::kNone);
  EXPECT_EQ(check.result.chargeAccumulatorError, ErrorState::kNone);
  EXPECT_EQ(check.result.dischargeAccumulatorError, ErrorState::kNone);
  EXPECT_FALSE(check.result.batteryStatusError);
  EXPECT_FALSE(check.result.blockError);
  EXPECT_TRUE(check.rebuildAccepted);
  EXPECT_FALSE(check.tailRewrite);
  EXPECT_FALSE(values_.vectorTableMark);
  EXPECT_EQ(check.backup, SaveEeprom(image));
  EXPECT_EQ(values_.image, image);
}

struct ClockCheckCase {
  const char* name;
  std::uint32_t etmSeconds;
  std::uint16_t chargeAccumulator;     // monitor CCA; the last charger recorded 900
  std::uint16_t dischargeAccumulator;  // monitor DCA; the last charger recorded 800
  ErrorState clock;
  ErrorState charge;
  ErrorState discharge;
};

TEST_F(CheckReadingTest, AccumulatorsAreOnlyTestedUnderAClockError) {
  const ClockCheckCase cases[] = {
      {"clocks agree, accumulators differ", 365 * kDay, 950, 700, ErrorState::kNone,
       ErrorState::kNone, ErrorState::kNone},
      {"clock error, accumulators as recorded", 300 * kDay, 900, 800, ErrorState::kDetected,
       ErrorState::kNone, ErrorState::kNone},
      {"clock error, charge accumulator differs", 300 * kDay, 950, 800, ErrorState::kDetected,
       ErrorState::kDetected, ErrorState::kNone},
      {"clock error, both differ", 400 * kDay, 0, 0, ErrorState::kDetected, ErrorState::kDetected,
       ErrorState::kDetected},
      {"3.0 % behind is no error", 354 * kDay + kDay * 5 / 100, 950, 700, ErrorState::kNone,
       ErrorState::kNone, ErrorState::kNone},
  };
  for (const ClockCheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::ImageBuilder b = test::HealthyBattery();
    b.MonitorLong(1, 0, c.etmSeconds);
    b.MonitorWord(7, 4, c.chargeAccumulator).MonitorWord(7, 6, c.dischargeAccumulator);
    const ReadingCheck check = Check(b.Build());
    EXPECT_EQ(check.result.clockErrorState, c.clock);
    EXPECT_EQ(check.result.chargeAccumulatorError, c.charge);
    EXPECT_EQ(check.result.dischargeAccumulatorError, c.discharge);
    if (c.clock == ErrorState::kDetected) {
      EXPECT_TRUE(check.result.reconditionRecommended);
    }
  }
}

TEST_F(CheckReadingTest, YoungBatteryIsNeverClockTested) {
  clock_ = ClockAt(2020, 4, 14);  // 30 calendar days old
  test::ImageBuilder b = test::HealthyBattery();
  b.MonitorLong(1, 0, 1 * kDay);
  EXPECT_EQ(Check(b.Build()).result.clockErrorState, ErrorState::kNone);
  clock_ = ClockAt(2020, 4, 15);  // 31
  EXPECT_EQ(Check(b.Build()).result.clockErrorState, ErrorState::kDetected);
}

TEST_F(CheckReadingTest, ClockQuestionIsAskedOnceAndTheCheckRepeated) {
  // The computer's clock is a year ahead; the battery is right.
  clock_ = ClockAt(2022, 3, 15);
  const BatteryImage image = test::HealthyBattery().Build();

  ScriptedQuestion userFixesClock([this] { clock_ = ClockAt(2021, 3, 15); });
  EXPECT_EQ(Check(image, userFixesClock).result.clockErrorState, ErrorState::kNone);
  EXPECT_EQ(userFixesClock.asks, 1);
  EXPECT_DOUBLE_EQ(values_.calendarDays, 365);  // decoded again after the question

  clock_ = ClockAt(2022, 3, 15);
  ScriptedQuestion userDoesNothing;
  EXPECT_EQ(Check(image, userDoesNothing).result.clockErrorState, ErrorState::kDetected);
  EXPECT_EQ(Check(image, userDoesNothing).result.clockErrorState, ErrorState::kDetected);
  EXPECT_EQ(userDoesNothing.asks, 1);
}

TEST_F(CheckReadingTest, AfterTheQuestionYoungAndFutureBatteriesAreErrors) {
  const BatteryImage image = test::HealthyBattery().Build();
  // The user sets the clock to before the manufacture date: no calendar age is left.
  clock_ = ClockAt(2022, 3, 15);
  ScriptedQuestion toThePast([this] { clock_ = ClockAt(2020, 3, 1); });
  EXPECT_EQ(Check(image, toThePast).result.clockErrorState, ErrorState::kDetected);
  // Or to 20 days after it, where the meter's 365.5 days are far off.
  clock_ = ClockAt(2022, 3, 15);
  ScriptedQuestion toYoung([this] { clock_ = ClockAt(2020, 4, 4); });
  EXPECT_EQ(Check(image, toYoung).result.clockErrorState, ErrorState::kDetected);
}

TEST_F(CheckReadingTest, StatusAndBlockErrorsAreReported) {
  struct Case {
    const char* name;
    void (*damage)(test::ImageBuilder&);
    bool statusError;
    bool blockError;
  };
  const Case cases[] = {
      {"no status block", [](test::ImageBuilder& b) { b.VectorEntry(5, 0xFFFF); }, true, false},
      {"grown status block", [](test::ImageBuilder& b) { b.Eeprom(133, 4); }, true, false},
      {"spoiled block", [](test::ImageBuilder& b) { b.SpoilBlock(140); }, false, true},
      {"no sense resistor", [](test::ImageBuilder& b) { b.MonitorWord(7, 0, 0); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ImageBuilder b = test::HealthyBattery();
    c.damage(b);
    const ReadingCheck check = Check(b.Build());
    EXPECT_EQ(check.result.batteryStatusError, c.statusError);
    EXPECT_EQ(check.result.blockError, c.blockError);
    EXPECT_EQ(RecommendationsText(values_, check.result, false), LoadText(182) + "\r\n");
  }
}

TEST_F(CheckReadingTest, DestroyedTableIsRebuiltInTheImageAndDecodedAgain) {
  test::ImageBuilder b = test::BatteryBase();
  test::LayOut(b, test::AllBlocks(), 512, "WPL3301C");
  const BatteryImage intact = b.Build();
  BatteryImage destroyed = intact;
  test::DestroyTable(destroyed);

  const ReadingCheck check = Check(destroyed);
  EXPECT_EQ(check.result.vectorTableState, VectorTableState::kDestroyed);
  EXPECT_TRUE(values_.vectorTableMark);
  EXPECT_TRUE(check.rebuildAccepted);
  EXPECT_EQ(check.backup, SaveEeprom(destroyed));
  EXPECT_EQ(values_.image, intact);
  EXPECT_EQ(values_.kitNumber, "WPL3301C");
}

TEST_F(CheckReadingTest, RefusedRebuildSkipsTheLaterChecks) {
  test::ImageBuilder b = test::HealthyBattery();
  b.MonitorLong(1, 0, 300 * kDay);  // a clock error that must go unreported
  b.SpoilBlock(104);
  BatteryImage image = b.Build();
  test::DestroyTable(image);

  const ReadingCheck check = Check(image);
  EXPECT_FALSE(check.rebuildAccepted);
  EXPECT_EQ(check.result.vectorTableState, VectorTableState::kDestroyed);
  EXPECT_EQ(check.result.clockErrorState, ErrorState::kNone);
  EXPECT_FALSE(check.result.batteryStatusError);
  EXPECT_FALSE(check.result.reconditionRecommended);
  EXPECT_EQ(values_.image, image);
  EXPECT_TRUE(values_.vectorTableMark);
  EXPECT_EQ(RecommendationsText(values_, check.result, false), LoadText(182) + "\r\n");
}

TEST_F(CheckReadingTest, MarkIsClearedAtTheStartOfEveryCheck) {
  values_.vectorTableMark = true;
  const BatteryImage image = test::HealthyBattery().Build();
  values_.image = image;
  Decode(values_, clock_);
  values_.vectorTableMark = true;
  AlreadyAskedClockQuestion asked;
  CheckReading(values_, clock_, asked, "no-such-dir/AgencyKits.dat");
  EXPECT_FALSE(values_.vectorTableMark);
}

}  // namespace
}  // namespace cellprobe
