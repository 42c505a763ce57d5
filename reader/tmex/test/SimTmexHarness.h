#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "battery/BatteryImage.h"
#include "platform/Clock.h"
#include "sim/tmex/SimTmexControl.h"

namespace cellprobe::test {

// The simulated adapter library as the tests see it: loaded beside the program's own binding
// (the same instance), configured per test from a file in a private temporary folder.
class SimTmex {
 public:
  static constexpr const char* kLibraryPath = CELLPROBE_SIM_TMEX_LIBRARY;

  SimTmex();
  ~SimTmex();
  SimTmex(const SimTmex&) = delete;
  SimTmex& operator=(const SimTmex&) = delete;

  // Writes the configuration to a file and has the library start over with it.
  bool Configure(const nlohmann::json& config);
  void AttachClock(Clock* clock) { attachClock_(clock); }
  // The battery as its chips hold it now.
  BatteryImage Battery() const;
  sim::BusStatistics Statistics() const;
  // Writes a battery image file in the temporary folder and returns its path.
  std::string WriteImageFile(const BatteryImage& image, const std::string& name) const;
  const std::string& directory() const { return directory_; }

 private:
  void* handle_ = nullptr;
  std::string directory_;
  CellProbeSimTmexConfigureFn configure_ = nullptr;
  CellProbeSimTmexAttachClockFn attachClock_ = nullptr;
  CellProbeSimTmexReadBatteryFn readBattery_ = nullptr;
  CellProbeSimTmexStatisticsFn statistics_ = nullptr;
};

// A battery image with a valid registration number of the given family, a recognisable EEPROM
// pattern and monitor pages the chip keeps as they are.
BatteryImage SampleImage(std::uint8_t family = 0x23);

// The 1-Wire CRC-8 computed bit by bit, independent of the table the reader uses.
std::uint8_t BitwiseCrc8(const std::uint8_t* data, std::size_t length);

}  // namespace cellprobe::test
