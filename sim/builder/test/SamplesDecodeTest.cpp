#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "battery/Decode.h"
#include "battery/Recommendations.h"
#include "sim/builder/BatteryBuilder.h"

namespace cellprobe::sim {
namespace {

// Each sample shows its condition when decoded on the day the samples were made.
class SampleDecodeTest : public ::testing::Test {
 protected:
  void Decode(const char* name) {
    std::ifstream in(std::filesystem::path(CELLPROBE_SAMPLES_DIR) / (std::string(name) + ".json"));
    std::ostringstream json;
    json << in.rdbuf();
    std::string error;
    ASSERT_TRUE(BuildBatteryImage(json.str(), &values_.image, &error)) << error;
    clock_.SetLocalNow(LocalDateTime{2026, 12, 12, 10, 0, 0, 0, 6});
    cellprobe::Decode(values_, clock_);
  }

  // The clock test: over 30 days of age, the battery's clock off by more than 3 %.
  bool ClockDisagrees() const {
    const double a = values_.etmDays;
    const double b = values_.calendarDays;
    return b > 30 && std::fabs(a - b) / b > 0.03;
  }

  std::string Recommendations() const {
    ReadingResult result;
    result.reconditionRecommended = ReconditionRecommended(values_, ErrorState::kNone);
    const TemperatureFlagsResult temperature = TemperatureFlags(values_);
    result.tooHot = temperature.tooHot;
    result.tooCold = temperature.tooCold;
    return RecommendationsText(values_, result, false);
  }

  ManualClock clock_;
  BatteryValues values_;
};

TEST_F(SampleDecodeTest, HealthyNimhHasNothingToRecommend) {
  Decode("healthy-nimh");
  EXPECT_EQ(values_.blockErrorText, "");
  EXPECT_TRUE(values_.invalidFields.empty());
  EXPECT_EQ(values_.chemistry, "NiMH");
  EXPECT_FALSE(ClockDisagrees());
  EXPECT_EQ(values_.fullChargeCycles, 212u);
  EXPECT_EQ(values_.daysSinceReconditioning, 12u);
  EXPECT_GT(values_.presentCharge, 1700u);
  EXPECT_FALSE(values_.IsUnavailable(Field::kPresentCharge));
  EXPECT_EQ(Recommendations(), "No Recommendations");
}

TEST_F(SampleDecodeTest, HealthyLiIonHasNothingToRecommend) {
  Decode("healthy-li-ion");
  EXPECT_EQ(values_.blockErrorText, "");
  EXPECT_TRUE(values_.invalidFields.empty());
  EXPECT_EQ(values_.chemistry, "Li-Ion");
  EXPECT_FALSE(ClockDisagrees());
  EXPECT_EQ(Recommendations(), "No Recommendations");
}

TEST_F(SampleDecodeTest, DueForReconditioning) {
  Decode("due-for-reconditioning");
  EXPECT_EQ(values_.blockErrorText, "");
  EXPECT_FALSE(ClockDisagrees());
  EXPECT_EQ(values_.daysSinceReconditioning, 47u);
  EXPECT_EQ(values_.reconditioningTrigger, -3);
  EXPECT_EQ(Recommendations(), "Recondition/Calibrate Battery");
}

TEST_F(SampleDecodeTest, ClockErrorWithAChargeAccumulatorThatMovedOn) {
  Decode("clock-error");
  EXPECT_EQ(values_.blockErrorText, "");
  EXPECT_TRUE(ClockDisagrees());
  EXPECT_NE(values_.chargeAccumulatorMah, values_.lastKnownChargeMah);
  EXPECT_EQ(values_.dischargeAccumulatorMah, values_.lastKnownDischargeMah);
}

TEST_F(SampleDecodeTest, DestroyedVectorTableLeavesNoBlockButTheLastTwo) {
  Decode("destroyed-vector-table");
  EXPECT_EQ(values_.image[EepromImageOffset(65)], 0x13);
  for (std::size_t a = 66; a <= 99; ++a) ASSERT_EQ(values_.image[EepromImageOffset(a)], 0xFF) << a;
  EXPECT_TRUE(values_.IsUnavailable(Field::kChemistry));
  EXPECT_EQ(values_.image[EepromImageOffset(501)], 11);
}

TEST_F(SampleDecodeTest, BadChecksumsNameTheirSources) {
  Decode("bad-checksums");
  EXPECT_EQ(values_.blockErrorText,
            "Page 0\r\nReconditioning Block\r\nCharge Added Histogram Block\r\n");
}

}  // namespace
}  // namespace cellprobe::sim
