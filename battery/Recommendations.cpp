#include "battery/Recommendations.h"

#include <algorithm>
#include <cstdint>

#include "battery/ValueFormulas.h"
#include "platform/TextTable.h"

namespace cellprobe {
namespace {

constexpr std::uint32_t kReconditioningIntervalDays = 30;

constexpr unsigned kTextReinsertBattery = 175;
constexpr unsigned kTextRecondition = 176;
constexpr unsigned kTextCoolBattery = 180;
constexpr unsigned kTextWarmBattery = 181;
constexpr unsigned kTextDataError = 182;
constexpr unsigned kTextNoRecommendations = 186;
constexpr unsigned kTextClockCorrected = 341;

// Band of the average charge state at the start of a cycle (0 to 9); band 9 without history.
std::size_t AverageChargeBand(const BatteryValues& values) {
  std::uint64_t total = 0;
  std::uint64_t weighted = 0;
  for (std::size_t i = 0; i < kHistogramBins; ++i) {
    total += values.chargeRemainingHistogram[i];
    weighted += (10 * i + 5) * std::uint64_t{values.chargeRemainingHistogram[i]};
  }
  const std::uint64_t average = total == 0 ? 95 : weighted / total;
  return std::min<std::size_t>(average / 10, kHistogramBins - 1);
}

}  // namespace

ReconditioningEstimate EstimateDaysUntilReconditioning(const BatteryValues& values,
                                                       bool reconditionRecommended) {
  for (Field input :
       {Field::kChargeRemainingHistogram, Field::kReconditioningTrigger,
        Field::kReconditioningWeights, Field::kDaysInService, Field::kFullChargeCycles,
        Field::kApproxNonSmartCycles, Field::kDaysSinceReconditioning}) {
    if (values.IsUnavailableOrInvalid(input)) return ReconditioningEstimate{0, true};
  }
  if (values.serialNumber.empty() || reconditionRecommended) return ReconditioningEstimate{};

  const std::uint8_t weight = values.reconditioningWeights[AverageChargeBand(values)];
  const int remaining = weight == 0 ? 0 : values.reconditioningTrigger / weight;

  const std::uint64_t cycles = std::uint64_t{values.approxNonSmartCycles} + values.fullChargeCycles;
  const float perDay = values.daysInService == 0
                           ? static_cast<float>(cycles)
                           : static_cast<float>(static_cast<double>(cycles) / values.daysInService);
  // A budget already spent leaves no days (the trigger is then at or below 0, which callers
  // normally catch as a recommendation first).
  std::uint32_t byUse = 1;
  if (perDay != 0) byUse = TruncateToUnsigned(static_cast<float>(std::max(remaining, 0)) / perDay);
  const std::uint32_t byCalendar =
      kReconditioningIntervalDays -
      std::min(values.daysSinceReconditioning, kReconditioningIntervalDays);
  return ReconditioningEstimate{std::min(byUse, byCalendar), false};
}

TemperatureFlagsResult TemperatureFlags(const BatteryValues& values) {
  TemperatureFlagsResult flags;
  if (values.IsUnavailableOrInvalid(Field::kLowChargeTemperature) ||
      values.IsUnavailableOrInvalid(Field::kHighChargeTemperature)) {
    return flags;
  }
  if (values.temperature > values.highChargeTemperature) {
    flags.tooHot = true;
  } else if (values.temperature < values.lowChargeTemperature) {
    flags.tooCold = true;
  }
  return flags;
}

bool ReconditionRecommended(const BatteryValues& values, ErrorState clockErrorState) {
  if (!values.IsUnavailableOrInvalid(Field::kDaysSinceReconditioning) &&
      values.daysSinceReconditioning > kReconditioningIntervalDays) {
    return true;
  }
  if (!values.IsUnavailableOrInvalid(Field::kReconditioningTrigger) &&
      values.reconditioningTrigger <= 0) {
    return true;
  }
  if (clockErrorState != ErrorState::kNone) return true;
  return values.dayOfLastReconditioning == 0;
}

std::string RecommendationsText(const BatteryValues& values,
                                const std::optional<ReadingResult>& result, bool writeProblem) {
  if (values.serialNumber.empty() || !result) {
    return writeProblem ? LoadText(kTextReinsertBattery) : std::string{};
  }
  if (writeProblem || !values.blockErrorText.empty() ||
      result->vectorTableState == VectorTableState::kDestroyed || result->batteryStatusError) {
    return LoadText(kTextDataError) + "\r\n";
  }
  if (result->clockErrorState == ErrorState::kCorrected) {
    return LoadText(kTextClockCorrected) + "\r\n";
  }
  std::string text;
  if (result->reconditionRecommended) text += LoadText(kTextRecondition) + "\r\n";
  if (result->tooHot) {
    text += LoadText(kTextCoolBattery) + "\r\n";
  } else if (result->tooCold) {
    text += LoadText(kTextWarmBattery) + "\r\n";
  }
  if (text.empty()) return LoadText(kTextNoRecommendations);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

}  // namespace cellprobe
