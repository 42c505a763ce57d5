#pragma once

#include <cstdint>

namespace cellprobe::sim {

// Faults a chip can be told to show, where real devices fail. Each chip owns one; the test or
// simulator that drives the bus sets them, the chip consumes them.
class ChipFaults {
 public:
  // The next `count` reads that end in a CRC deliver a CRC that does not match the data.
  void CorruptNextCrcs(int count) { crcErrorsLeft_ = count; }
  // The next `count` copy-scratchpad commands look complete but leave the memory unchanged.
  void IgnoreNextCopies(int count) { ignoredCopiesLeft_ = count; }
  // The chip stops answering: no presence pulse, the bus stays released.
  void StopAnswering() { answering_ = false; }
  void ResumeAnswering() { answering_ = true; }
  // The chip falls silent once `slots` more time slots have passed on the bus (0: at once).
  void StopAnsweringAfterSlots(std::uint64_t slots);

  bool answering() const { return answering_; }
  int crcErrorsLeft() const { return crcErrorsLeft_; }
  int ignoredCopiesLeft() const { return ignoredCopiesLeft_; }

  // Chip side: true (and one fewer left) when this CRC / this copy is to fail.
  bool TakeCrcError();
  bool TakeIgnoredCopy();
  // Chip side: one more time slot has passed on the bus.
  void CountSlot();

 private:
  int crcErrorsLeft_ = 0;
  int ignoredCopiesLeft_ = 0;
  bool answering_ = true;
  bool silenceArmed_ = false;
  std::uint64_t slotsBeforeSilence_ = 0;
};

}  // namespace cellprobe::sim
