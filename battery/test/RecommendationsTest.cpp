#include <gtest/gtest.h>

#include "battery/Recommendations.h"
#include "platform/TextTable.h"

namespace cellprobe {
namespace {

using F = Field;

// A battery 355 days in service with 52 cycles, reconditioned 15 days ago, trigger 20.
BatteryValues EstimateInputs() {
  BatteryValues v;
  v.serialNumber = "C0A1B2C3D4E5";
  v.chargeRemainingHistogram = {2, 4, 6, 8, 10, 5, 3, 1, 1, 0};  // average 39.5: band 3
  v.reconditioningWeights = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
  v.reconditioningTrigger = 20;
  v.daysInService = 355;
  v.fullChargeCycles = 40;
  v.approxNonSmartCycles = 12;
  v.daysSinceReconditioning = 15;
  v.dayOfLastReconditioning = 350;
  return v;
}

TEST(RecommendationsTest, EstimateTakesTheSoonerOfUseAndCalendar) {
  struct Case {
    const char* name;
    void (*change)(BatteryValues&);
    std::uint32_t days;
  };
  const Case cases[] = {
      {"calendar first", [](BatteryValues&) {}, 15},  // by use 10 / (52/355) = 68
      {"use first", [](BatteryValues& v) { v.daysSinceReconditioning = 0; }, 30},
      {"small budget",
       [](BatteryValues& v) {
         v.reconditioningTrigger = 2;  // 1 weighted cycle left
       },
       6},
      {"no history uses band 9",
       [](BatteryValues& v) {
         v.chargeRemainingHistogram = {};
         v.daysSinceReconditioning = 0;  // by use 20 / 5 / (52/355) = 27
       },
       27},
      {"weight 0", [](BatteryValues& v) { v.reconditioningWeights[3] = 0; }, 0},
      {"no cycles", [](BatteryValues& v) { v.fullChargeCycles = v.approxNonSmartCycles = 0; }, 1},
      {"no days in service",
       [](BatteryValues& v) {
         v.daysInService = 0;  // 10 / 52 cycles
         v.reconditioningTrigger = 200;
       },
       1},
      {"30 days since", [](BatteryValues& v) { v.daysSinceReconditioning = 30; }, 0},
      {"long since", [](BatteryValues& v) { v.daysSinceReconditioning = 400; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatteryValues v = EstimateInputs();
    c.change(v);
    const ReconditioningEstimate estimate = EstimateDaysUntilReconditioning(v, false);
    EXPECT_EQ(estimate.days, c.days);
    EXPECT_FALSE(estimate.unavailable);
  }
}

TEST(RecommendationsTest, EstimateUnavailableWhenAnInputIsMarked) {
  for (Field input : {F::kChargeRemainingHistogram, F::kReconditioningTrigger,
                      F::kReconditioningWeights, F::kDaysInService, F::kFullChargeCycles,
                      F::kApproxNonSmartCycles, F::kDaysSinceReconditioning}) {
    SCOPED_TRACE(FieldName(input));
    BatteryValues v = EstimateInputs();
    v.unavailableFields = {input};
    EXPECT_TRUE(EstimateDaysUntilReconditioning(v, false).unavailable);
    v.unavailableFields.clear();
    v.invalidFields = {input};
    const ReconditioningEstimate estimate = EstimateDaysUntilReconditioning(v, false);
    EXPECT_TRUE(estimate.unavailable);
    EXPECT_EQ(estimate.days, 0u);
  }
}

TEST(RecommendationsTest, EstimateIsZeroWhenDueOrWithoutBattery) {
  BatteryValues v = EstimateInputs();
  ReconditioningEstimate estimate = EstimateDaysUntilReconditioning(v, true);
  EXPECT_EQ(estimate.days, 0u);
  EXPECT_FALSE(estimate.unavailable);
  v.serialNumber.clear();
  estimate = EstimateDaysUntilReconditioning(v, false);
  EXPECT_EQ(estimate.days, 0u);
  EXPECT_FALSE(estimate.unavailable);
}

TEST(RecommendationsTest, NegativeBudgetGivesNoDays) {
  BatteryValues v = EstimateInputs();
  v.reconditioningTrigger = -40;
  EXPECT_EQ(EstimateDaysUntilReconditioning(v, false).days, 0u);
}

TEST(RecommendationsTest, ReconditionRecommended) {
  struct Case {
    const char* name;
    void (*change)(BatteryValues&);
    ErrorState clock;
    bool recommended;
  };
  const Case cases[] = {
      {"healthy", [](BatteryValues&) {}, ErrorState::kNone, false},
      {"31 days", [](BatteryValues& v) { v.daysSinceReconditioning = 31; }, ErrorState::kNone,
       true},
      {"30 days", [](BatteryValues& v) { v.daysSinceReconditioning = 30; }, ErrorState::kNone,
       false},
      {"31 days but invalid",
       [](BatteryValues& v) {
         v.daysSinceReconditioning = 31;
         v.invalidFields = {F::kDaysSinceReconditioning};
       },
       ErrorState::kNone, false},
      {"trigger 0", [](BatteryValues& v) { v.reconditioningTrigger = 0; }, ErrorState::kNone, true},
      {"trigger negative", [](BatteryValues& v) { v.reconditioningTrigger = -3; },
       ErrorState::kNone, true},
      {"trigger 0 but unavailable",
       [](BatteryValues& v) {
         v.reconditioningTrigger = 0;
         v.unavailableFields = {F::kReconditioningTrigger};
       },
       ErrorState::kNone, false},
      {"clock error detected", [](BatteryValues&) {}, ErrorState::kDetected, true},
      {"clock error corrected", [](BatteryValues&) {}, ErrorState::kCorrected, true},
      {"never reconditioned", [](BatteryValues& v) { v.dayOfLastReconditioning = 0; },
       ErrorState::kNone, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatteryValues v = EstimateInputs();
    c.change(v);
    EXPECT_EQ(ReconditionRecommended(v, c.clock), c.recommended);
  }
}

TEST(RecommendationsTest, TemperatureFlags) {
  struct Case {
    float temperature;
    Field marked;
    bool hot;
    bool cold;
  };
  const Case cases[] = {
      {45.5f, F::kVectorTableMark, true, false},
      {45.0f, F::kVectorTableMark, false, false},
      {-0.5f, F::kVectorTableMark, false, true},
      {0.0f, F::kVectorTableMark, false, false},
      {45.5f, F::kHighChargeTemperature, false, false},
      {-0.5f, F::kLowChargeTemperature, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.temperature);
    BatteryValues v;
    v.lowChargeTemperature = 0.0f;
    v.highChargeTemperature = 45.0f;
    v.temperature = c.temperature;
    v.unavailableFields = {c.marked};
    const TemperatureFlagsResult flags = TemperatureFlags(v);
    EXPECT_EQ(flags.tooHot, c.hot);
    EXPECT_EQ(flags.tooCold, c.cold);
  }
}

TEST(RecommendationsTest, Texts) {
  const std::string dataError = LoadText(182) + "\r\n";
  struct Case {
    const char* name;
    bool battery;
    std::optional<ReadingResult> result;
    bool writeProblem;
    std::string blockErrors;
    std::string text;
  };
  ReadingResult none;
  ReadingResult recondition;
  recondition.reconditionRecommended = true;
  ReadingResult reconditionHot = recondition;
  reconditionHot.tooHot = true;
  ReadingResult cold;
  cold.tooCold = true;
  ReadingResult hotAndCold;
  hotAndCold.tooHot = hotAndCold.tooCold = true;
  ReadingResult destroyed;
  destroyed.vectorTableState = VectorTableState::kDestroyed;
  ReadingResult repaired = recondition;
  repaired.vectorTableState = VectorTableState::kRepaired;
  ReadingResult statusError;
  statusError.batteryStatusError = true;
  ReadingResult clockCorrected = recondition;
  clockCorrected.clockErrorState = ErrorState::kCorrected;
  ReadingResult clockDetected = recondition;
  clockDetected.clockErrorState = ErrorState::kDetected;

  const Case cases[] = {
      {"no battery", false, none, false, "", ""},
      {"no battery, write problem", false, none, true, "", LoadText(175)},
      {"no result yet", true, std::nullopt, false, "", ""},
      {"no result yet, write problem", true, std::nullopt, true, "", LoadText(175)},
      {"write problem", true, recondition, true, "", dataError},
      {"block error", true, recondition, false, "Key Block\r\n", dataError},
      {"vector table destroyed", true, destroyed, false, "", dataError},
      {"vector table repaired", true, repaired, false, "", LoadText(176)},
      {"battery status error", true, statusError, false, "", dataError},
      {"clock corrected", true, clockCorrected, false, "", LoadText(341) + "\r\n"},
      {"clock detected", true, clockDetected, false, "", LoadText(176)},
      {"recondition", true, recondition, false, "", "Recondition/Calibrate Battery"},
      {"recondition and hot", true, reconditionHot, false, "",
       "Recondition/Calibrate Battery\r\nCool battery before charging"},
      {"cold", true, cold, false, "", "Warm battery before charging"},
      {"hot wins over cold", true, hotAndCold, false, "", "Cool battery before charging"},
      {"nothing to do", true, none, false, "", "No Recommendations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatteryValues v;
    if (c.battery) v.serialNumber = "C0A1B2C3D4E5";
    v.blockErrorText = c.blockErrors;
    EXPECT_EQ(RecommendationsText(v, c.result, c.writeProblem), c.text);
  }
  EXPECT_EQ(
      dataError,
      "Battery Data Error detected\r\nSee \"Unable to Repair Battery\" in the User Guide\r\n");
}

}  // namespace
}  // namespace cellprobe
