// The exported functions of the simulated adapter library: the adapter library's eleven entry
// points over one SimAdapter, and the control functions of SimTmexControl.h.
#include <cstdio>
#include <memory>
#include <type_traits>

#include "reader/tmex/TmexApi.h"
#include "sim/tmex/SimAdapter.h"
#include "sim/tmex/SimTmexControl.h"

#define SIM_TMEX_EXPORT extern "C" __attribute__((visibility("default")))

namespace cellprobe::sim {
namespace {

// A fixed start for the simulator's own clock: 2026-01-01 00:00:00 UTC.
constexpr std::int64_t kOwnClockStart = 1767225600000;

class Simulator {
 public:
  SimAdapter& adapter() {
    if (!adapter_) {
      if (!configured_) {
        std::string error;
        config_ = SimTmexConfigFromEnvironment(&error);
        if (!error.empty()) std::fprintf(stderr, "simulated TMEX library: %s\n", error.c_str());
        configured_ = true;
      }
      Clock* clock = attached_;
      if (clock == nullptr && config_.systemClock) clock = &systemClock_;
      if (clock == nullptr) {
        ownClock_ = std::make_unique<ManualClock>(kOwnClockStart);
        clock = ownClock_.get();
      }
      adapter_ = std::make_unique<SimAdapter>(config_, *clock);
    }
    return *adapter_;
  }

  bool Configure(const char* path) {
    std::string error;
    SimTmexConfig config;
    if (path == nullptr || !LoadSimTmexConfigFile(path, &config, &error)) {
      std::fprintf(stderr, "simulated TMEX library: %s\n",
                   path == nullptr ? "no configuration file given" : error.c_str());
      return false;
    }
    config_ = std::move(config);
    configured_ = true;
    adapter_.reset();
    return true;
  }

  void AttachClock(Clock* clock) {
    adapter_.reset();
    attached_ = clock;
  }

 private:
  SimTmexConfig config_;
  bool configured_ = false;
  Clock* attached_ = nullptr;
  SystemClock systemClock_;
  std::unique_ptr<ManualClock> ownClock_;
  // Last, so that it goes before the clocks it uses.
  std::unique_ptr<SimAdapter> adapter_;
};

// Lives from loading to unloading of the library.
Simulator simulator;

}  // namespace
}  // namespace cellprobe::sim

using cellprobe::sim::simulator;
using cellprobe::tmex::SessionHandle;

SIM_TMEX_EXPORT SessionHandle TMExtendedStartSession(std::int16_t portNumber, std::int16_t portType,
                                                     void*) {
  return simulator.adapter().StartSession(portNumber, portType);
}

SIM_TMEX_EXPORT std::int16_t TMEndSession(SessionHandle session) {
  return simulator.adapter().EndSession(session);
}

SIM_TMEX_EXPORT std::int16_t TMSetup(SessionHandle session) {
  return simulator.adapter().Setup(session);
}

SIM_TMEX_EXPORT std::int16_t TMFirst(SessionHandle session, void* state) {
  return simulator.adapter().First(session, state);
}

SIM_TMEX_EXPORT std::int16_t TMNext(SessionHandle session, void* state) {
  return simulator.adapter().Next(session, state);
}

SIM_TMEX_EXPORT std::int16_t TMRom(SessionHandle session, void* state, std::int16_t* rom) {
  return simulator.adapter().Rom(session, state, rom);
}

SIM_TMEX_EXPORT std::int16_t TMAccess(SessionHandle session, void* state) {
  return simulator.adapter().Access(session, state);
}

SIM_TMEX_EXPORT std::int16_t TMAutoOverDrive(SessionHandle session, void* state, std::int16_t on) {
  return simulator.adapter().AutoOverDrive(session, state, on);
}

SIM_TMEX_EXPORT std::int16_t TMTouchReset(SessionHandle session) {
  return simulator.adapter().TouchReset(session);
}

SIM_TMEX_EXPORT std::int16_t TMTouchByte(SessionHandle session, std::int16_t byte) {
  return simulator.adapter().TouchByte(session, byte);
}

SIM_TMEX_EXPORT std::int16_t TMBlockStream(SessionHandle session, std::uint8_t* buffer,
                                           std::int16_t length) {
  return simulator.adapter().BlockStream(session, buffer, length);
}

SIM_TMEX_EXPORT int CellProbeSimTmexConfigure(const char* path) {
  return simulator.Configure(path) ? 1 : 0;
}

SIM_TMEX_EXPORT void CellProbeSimTmexAttachClock(cellprobe::Clock* clock) {
  simulator.AttachClock(clock);
}

SIM_TMEX_EXPORT int CellProbeSimTmexReadBattery(std::uint8_t* image) {
  auto& adapter = simulator.adapter();
  if (image == nullptr || !adapter.batteryPresent()) return 0;
  const cellprobe::BatteryImage dump = adapter.DumpBattery();
  std::copy(dump.begin(), dump.end(), image);
  return 1;
}

SIM_TMEX_EXPORT void CellProbeSimTmexStatistics(cellprobe::sim::BusStatistics* statistics) {
  if (statistics != nullptr) *statistics = simulator.adapter().statistics();
}

// The exports must keep the binary interface the program binds to.
static_assert(
    std::is_same_v<decltype(&TMExtendedStartSession), cellprobe::tmex::TMExtendedStartSessionFn>);
static_assert(std::is_same_v<decltype(&TMEndSession), cellprobe::tmex::TMEndSessionFn>);
static_assert(std::is_same_v<decltype(&TMSetup), cellprobe::tmex::TMSetupFn>);
static_assert(std::is_same_v<decltype(&TMFirst), cellprobe::tmex::TMFirstFn>);
static_assert(std::is_same_v<decltype(&TMNext), cellprobe::tmex::TMNextFn>);
static_assert(std::is_same_v<decltype(&TMRom), cellprobe::tmex::TMRomFn>);
static_assert(std::is_same_v<decltype(&TMAccess), cellprobe::tmex::TMAccessFn>);
static_assert(std::is_same_v<decltype(&TMAutoOverDrive), cellprobe::tmex::TMAutoOverDriveFn>);
static_assert(std::is_same_v<decltype(&TMTouchReset), cellprobe::tmex::TMTouchResetFn>);
static_assert(std::is_same_v<decltype(&TMTouchByte), cellprobe::tmex::TMTouchByteFn>);
static_assert(std::is_same_v<decltype(&TMBlockStream), cellprobe::tmex::TMBlockStreamFn>);
static_assert(std::is_same_v<decltype(&CellProbeSimTmexConfigure), CellProbeSimTmexConfigureFn>);
static_assert(
    std::is_same_v<decltype(&CellProbeSimTmexAttachClock), CellProbeSimTmexAttachClockFn>);
static_assert(
    std::is_same_v<decltype(&CellProbeSimTmexReadBattery), CellProbeSimTmexReadBatteryFn>);
static_assert(std::is_same_v<decltype(&CellProbeSimTmexStatistics), CellProbeSimTmexStatisticsFn>);
