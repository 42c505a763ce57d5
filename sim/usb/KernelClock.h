// A Clock on the current kernel::Kernel's virtual time, so that simulators behind the simulated
// bus keep time with the drivers' timers.
#pragma once

#include "comdriver/kernel/Kernel.h"
#include "platform/Clock.h"

namespace sim {

class KernelClock final : public cellprobe::Clock {
 public:
  // The wall clock starts at startMilliseconds when virtual time is 0.
  explicit KernelClock(std::int64_t startMilliseconds = 0) : start_(startMilliseconds) {}

  std::int64_t NowMilliseconds() const override { return start_ + Elapsed(); }
  cellprobe::LocalDateTime LocalNow() const override {
    return cellprobe::ToLocalDateTime(NowMilliseconds());
  }
  std::uint32_t TickCount() const override { return static_cast<std::uint32_t>(Elapsed()); }
  void Sleep(std::uint32_t milliseconds) override {
    kernel::Kernel::Current().AdvanceMilliseconds(milliseconds);
  }

 private:
  static std::int64_t Elapsed() { return kernel::Kernel::Current().Now() / 10'000; }
  std::int64_t start_;
};

}  // namespace sim
