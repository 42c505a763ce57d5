#pragma once

#include <cstdint>

namespace cellprobe {

// State of the vector table after a reading's checks.
enum class VectorTableState : std::uint8_t { kSound = 0, kDestroyed = 1, kRepaired = 2 };

// State of a correctable error (clock, accumulators).
enum class ErrorState : std::uint8_t { kNone = 0, kDetected = 1, kCorrected = 2 };

// The result flags of one reading of a battery.
struct ReadingResult {
  VectorTableState vectorTableState = VectorTableState::kSound;
  ErrorState clockErrorState = ErrorState::kNone;
  ErrorState chargeAccumulatorError = ErrorState::kNone;
  ErrorState dischargeAccumulatorError = ErrorState::kNone;
  bool batteryStatusError = false;
  bool blockError = false;  // blockErrorText is not empty
  bool tooHot = false;
  bool tooCold = false;
  bool reconditionRecommended = false;
  bool estimateUnavailable = false;
  std::uint32_t estimatedDays = 0;  // until the next reconditioning
  bool writeProblem = false;        // a read or write to the battery failed

  friend bool operator==(const ReadingResult&, const ReadingResult&) = default;
};

}  // namespace cellprobe
