#pragma once

#include <cstdint>

#include "platform/Clock.h"

namespace cellprobe::sim {

// What crossed the simulated bus, for comparing with a real bus's timing.
struct BusStatistics {
  std::uint64_t resets = 0;
  std::uint64_t standardSlots = 0;    // time slots at standard speed
  std::uint64_t overdriveSlots = 0;   // time slots at overdrive speed
  std::uint64_t busMicroseconds = 0;  // bus time as the simulated bus counted it
};

}  // namespace cellprobe::sim

// Besides the adapter library's own eleven functions, the simulated library exports these, for
// tests and benchmarks that load it next to the program (dlsym by name).
extern "C" {
// Reads a JSON configuration file and starts over with a fresh adapter and battery.
// 1 on success; otherwise the previous configuration stays and the reason goes to stderr.
using CellProbeSimTmexConfigureFn = int (*)(const char* path);
// The chips and the bus take their time from this clock from now on (nullptr: their own clock);
// starts over like CellProbeSimTmexConfigure.
using CellProbeSimTmexAttachClockFn = void (*)(cellprobe::Clock* clock);
// The battery's 584-byte image as the chips hold it now; 0 when no battery is on the bus.
using CellProbeSimTmexReadBatteryFn = int (*)(std::uint8_t* image);
using CellProbeSimTmexStatisticsFn = void (*)(cellprobe::sim::BusStatistics* statistics);
}
