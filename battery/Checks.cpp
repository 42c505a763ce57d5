#include "battery/Checks.h"

#include <cmath>

#include "battery/BlockMap.h"
#include "battery/Decode.h"
#include "battery/Recommendations.h"
#include "battery/VectorTableRebuild.h"

namespace cellprobe {
namespace {

constexpr std::size_t kDestroyedRunLength = 35;  // the count byte and entries 1 to 17
constexpr std::uint8_t kFullTableCount = 0x13;
constexpr double kClockTolerance = 0.03;
constexpr double kYoungestTestedDays = 30;

bool Disagree(double etmDays, double calendarDays) {
  return std::fabs(etmDays - calendarDays) / calendarDays > kClockTolerance;
}

ErrorState CheckClock(BatteryValues& values, const Clock& clock, ClockQuestion& question) {
  if (!ClockError(values)) return ErrorState::kNone;
  if (question.WasAsked()) return ErrorState::kDetected;
  question.Ask();
  Decode(values, clock);  // the calendar age now follows the corrected clock
  return ClockAgesDisagreeAfterVerifying(values.etmDays, values.calendarDays)
             ? ErrorState::kDetected
             : ErrorState::kNone;
}

}  // namespace

bool VectorTableDestroyed(const BatteryImage& image) {
  const std::size_t start = EepromImageOffset(kVectorCountAddress);
  if (image[start] != kFullTableCount) return false;
  for (std::size_t i = 1; i < kDestroyedRunLength; ++i) {
    if (image[start + i] != 0xFF) return false;
  }
  return true;
}

bool ClockAgesDisagree(double etmDays, double calendarDays) {
  return calendarDays > kYoungestTestedDays && Disagree(etmDays, calendarDays);
}

bool ClockAgesDisagreeAfterVerifying(double etmDays, double calendarDays) {
  return calendarDays <= 0 || Disagree(etmDays, calendarDays);
}

bool ClockError(const BatteryValues& values) {
  return ClockAgesDisagree(values.etmDays, values.calendarDays);
}

AccumulatorErrorFlags AccumulatorErrors(const BatteryValues& values) {
  return {values.chargeAccumulatorMah != values.lastKnownChargeMah,
          values.dischargeAccumulatorMah != values.lastKnownDischargeMah};
}

bool BatteryStatusError(const BatteryValues& values) {
  return values.batteryStatusLength != kStatusBlockLength;
}

ReadingCheck CheckReading(BatteryValues& values, const Clock& clock, ClockQuestion& question,
                          const std::string& agencyListPath) {
  ReadingCheck check;
  ReadingResult& result = check.result;
  values.vectorTableMark = false;

  if (VectorTableDestroyed(values.image)) {
    result.vectorTableState = VectorTableState::kDestroyed;
    values.vectorTableMark = true;
  }
  check.backup = SaveEeprom(values.image);
  if (result.vectorTableState == VectorTableState::kDestroyed) {
    check.rebuildAccepted = RebuildVectorTable(values, &check.tailRewrite, agencyListPath);
    Decode(values, clock);
  }

  if (check.rebuildAccepted) {
    result.clockErrorState = CheckClock(values, clock, question);
    if (result.clockErrorState == ErrorState::kDetected) {
      const AccumulatorErrorFlags accumulators = AccumulatorErrors(values);
      if (accumulators.charge) result.chargeAccumulatorError = ErrorState::kDetected;
      if (accumulators.discharge) result.dischargeAccumulatorError = ErrorState::kDetected;
    }
    result.batteryStatusError = BatteryStatusError(values);
    const TemperatureFlagsResult temperature = TemperatureFlags(values);
    result.tooHot = temperature.tooHot;
    result.tooCold = temperature.tooCold;
    result.reconditionRecommended = ReconditionRecommended(values, result.clockErrorState);
    result.blockError = !values.blockErrorText.empty();
  }

  const ReconditioningEstimate estimate =
      EstimateDaysUntilReconditioning(values, result.reconditionRecommended);
  result.estimatedDays = estimate.days;
  result.estimateUnavailable = estimate.unavailable;
  return check;
}

}  // namespace cellprobe
