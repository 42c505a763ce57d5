#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "battery/BatteryValues.h"
#include "battery/ReadingResult.h"

namespace cellprobe {

struct ReconditioningEstimate {
  std::uint32_t days = 0;
  bool unavailable = false;  // an input of the estimate is unavailable or invalid
};

// Days until the next reconditioning is due: when the weighted cycle budget runs out at the
// present rate of use, at the latest 30 days after the last one.
ReconditioningEstimate EstimateDaysUntilReconditioning(const BatteryValues& values,
                                                       bool reconditionRecommended);

struct TemperatureFlagsResult {
  bool tooHot = false;
  bool tooCold = false;
};

// Whether the battery is outside its charge temperature limits (only when both are trustworthy).
TemperatureFlagsResult TemperatureFlags(const BatteryValues& values);

bool ReconditionRecommended(const BatteryValues& values, ErrorState clockErrorState);

// The recommendations shown to the user. result is none until a reading has produced flags.
std::string RecommendationsText(const BatteryValues& values,
                                const std::optional<ReadingResult>& result, bool writeProblem);

}  // namespace cellprobe
