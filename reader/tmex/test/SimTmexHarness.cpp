#include "reader/tmex/test/SimTmexHarness.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace cellprobe::test {
namespace {

template <typename Fn>
Fn Lookup(void* handle, const char* name) {
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

}  // namespace

SimTmex::SimTmex() {
  handle_ = dlopen(kLibraryPath, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error(dlerror());
  configure_ = Lookup<CellProbeSimTmexConfigureFn>(handle_, "CellProbeSimTmexConfigure");
  attachClock_ = Lookup<CellProbeSimTmexAttachClockFn>(handle_, "CellProbeSimTmexAttachClock");
  readBattery_ = Lookup<CellProbeSimTmexReadBatteryFn>(handle_, "CellProbeSimTmexReadBattery");
  statistics_ = Lookup<CellProbeSimTmexStatisticsFn>(handle_, "CellProbeSimTmexStatistics");
  if (!configure_ || !attachClock_ || !readBattery_ || !statistics_) {
    throw std::runtime_error("the simulated adapter library lacks its control functions");
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "sim-tmex-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
  directory_ = pattern;
}

SimTmex::~SimTmex() {
  attachClock_(nullptr);  // the test's clock goes before the library
  dlclose(handle_);
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

bool SimTmex::Configure(const nlohmann::json& config) {
  const std::string path = directory_ + "/config.json";
  std::ofstream(path) << config.dump(2);
  return configure_(path.c_str()) == 1;
}

BatteryImage SimTmex::Battery() const {
  BatteryImage image;
  image.fill(0xFF);
  EXPECT_EQ(readBattery_(image.data()), 1) << "no battery on the simulated bus";
  return image;
}

sim::BusStatistics SimTmex::Statistics() const {
  sim::BusStatistics statistics;
  statistics_(&statistics);
  return statistics;
}

std::string SimTmex::WriteImageFile(const BatteryImage& image, const std::string& name) const {
  const std::string path = directory_ + "/" + name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  return path;
}

std::uint8_t BitwiseCrc8(const std::uint8_t* data, std::size_t length) {
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < length; ++i) {
    std::uint8_t byte = data[i];
    for (int bit = 0; bit < 8; ++bit) {
      const bool mix = ((crc ^ byte) & 1) != 0;
      crc = static_cast<std::uint8_t>(crc >> 1);
      if (mix) crc ^= 0x8C;
      byte = static_cast<std::uint8_t>(byte >> 1);
    }
  }
  return crc;
}

BatteryImage SampleImage(std::uint8_t family) {
  BatteryImage image{};
  const std::uint8_t registration[7] = {family, 0x5A, 0x11, 0x22, 0x33, 0x44, 0x05};
  std::copy(std::begin(registration), std::end(registration), image.begin());
  image[7] = BitwiseCrc8(registration, 7);
  for (std::size_t n = 0; n < kEepromSize; ++n) {
    image[EepromImageOffset(n)] = static_cast<std::uint8_t>(n * 7 + 3);
  }
  // Page 0: configuration 0x09 (no busy bits), temperature, voltage, current, threshold.
  const std::uint8_t page0[8] = {0x09, 0x00, 0x19, 0xF4, 0x01, 0x10, 0x00, 0x40};
  // Page 1: elapsed time meter 0x00123456 s, ICA, offset; byte 7 reserved (0).
  const std::uint8_t page1[8] = {0x56, 0x34, 0x12, 0x00, 0x80, 0x02, 0x00, 0x00};
  std::copy(std::begin(page0), std::end(page0), image.begin() + MonitorImageOffset(0));
  std::copy(std::begin(page1), std::end(page1), image.begin() + MonitorImageOffset(1));
  for (std::size_t page = 2; page < kMonitorPageCount; ++page) {
    for (std::size_t b = 0; b < kMonitorPageSize; ++b) {
      image[MonitorImageOffset(page, b)] = static_cast<std::uint8_t>(0x10 * page + b);
    }
  }
  return image;
}

}  // namespace cellprobe::test
