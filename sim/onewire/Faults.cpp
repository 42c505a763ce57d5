#include "sim/onewire/Faults.h"

namespace cellprobe::sim {

void ChipFaults::StopAnsweringAfterSlots(std::uint64_t slots) {
  if (slots == 0) {
    answering_ = false;
    silenceArmed_ = false;
    return;
  }
  silenceArmed_ = true;
  slotsBeforeSilence_ = slots;
}

bool ChipFaults::TakeCrcError() {
  if (crcErrorsLeft_ <= 0) return false;
  --crcErrorsLeft_;
  return true;
}

bool ChipFaults::TakeIgnoredCopy() {
  if (ignoredCopiesLeft_ <= 0) return false;
  --ignoredCopiesLeft_;
  return true;
}

void ChipFaults::CountSlot() {
  if (!silenceArmed_) return;
  if (--slotsBeforeSilence_ == 0) {
    silenceArmed_ = false;
    answering_ = false;
  }
}

}  // namespace cellprobe::sim
