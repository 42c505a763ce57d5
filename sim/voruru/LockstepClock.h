#pragma once

#include <functional>

#include "platform/Clock.h"
#include "sim/voruru/PtyVoruru.h"

namespace cellprobe::sim {

// A manual clock that runs a simulated Voruru on its pseudo-terminal in lock-step with the
// program: every Sleep first moves the time on, then lets the device exchange bytes once, waiting
// until what it sent can be read. Multi-second protocol waits cost nothing, and which bytes the
// program sees at which point does not depend on scheduling.
class LockstepClock final : public Clock {
 public:
  LockstepClock(ManualClock& time, PtyVoruru& device) : time_(time), device_(device) {}

  std::int64_t NowMilliseconds() const override { return time_.NowMilliseconds(); }
  LocalDateTime LocalNow() const override { return time_.LocalNow(); }
  std::uint32_t TickCount() const override { return time_.TickCount(); }
  void Sleep(std::uint32_t milliseconds) override {
    time_.Advance(milliseconds);
    ++sleeps_;
    if (onSleep_) onSleep_();
    device_.Pump(kWaitForProgramMilliseconds, /*awaitDelivery=*/true);
  }

  // Runs before each exchange, for scripting what happens to the device meanwhile.
  void OnSleep(std::function<void()> action) { onSleep_ = std::move(action); }
  int sleeps() const { return sleeps_; }

 private:
  // The program's bytes reach the device side asynchronously; this bounds the wait for them.
  static constexpr int kWaitForProgramMilliseconds = 1;

  ManualClock& time_;
  PtyVoruru& device_;
  std::function<void()> onSleep_;
  int sleeps_ = 0;
};

}  // namespace cellprobe::sim
