// A whole battery image read over the simulated adapter, against what the same bus traffic takes
// on a real 1-Wire bus at standard and at overdrive speed. Baseline: copying the chips' contents
// out of the simulator without any bus traffic.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "battery/BatteryImage.h"
#include "reader/tmex/CDallas.h"
#include "reader/tmex/CDetectAdapterDlg.h"
#include "reader/tmex/Cds2433.h"
#include "reader/tmex/Cds2438.h"
#include "sim/tmex/SimTmexControl.h"

namespace cellprobe {
namespace {

// Datasheet timings of a reset and a time slot with its recovery, standard and overdrive.
constexpr double kStandardResetUs = 960;
constexpr double kStandardSlotUs = 70;
constexpr double kOverdriveResetUs = 96;
constexpr double kOverdriveSlotUs = 10;

BatteryImage BenchImage() {
  BatteryImage image{};
  const std::uint8_t registration[7] = {0x23, 0x5A, 0x11, 0x22, 0x33, 0x44, 0x05};
  std::copy(std::begin(registration), std::end(registration), image.begin());
  std::uint8_t crc = 0;
  for (std::uint8_t byte : registration) {
    for (int bit = 0; bit < 8; ++bit) {
      const bool mix = ((crc ^ byte) & 1) != 0;
      crc = static_cast<std::uint8_t>((crc >> 1) ^ (mix ? 0x8C : 0));
      byte = static_cast<std::uint8_t>(byte >> 1);
    }
  }
  image[7] = crc;
  for (std::size_t i = kEepromOffset; i < kImageSize; ++i) {
    image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  image[kMonitorOffset] = 0x09;  // monitor configuration without busy bits
  return image;
}

// The simulated library with one battery on an adapter of type 6 on port 1, on a manual clock.
class SimulatedAdapter {
 public:
  SimulatedAdapter() {
    handle_ = dlopen(CELLPROBE_SIM_TMEX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) std::abort();
    auto configure =
        reinterpret_cast<CellProbeSimTmexConfigureFn>(dlsym(handle_, "CellProbeSimTmexConfigure"));
    attach_ = reinterpret_cast<CellProbeSimTmexAttachClockFn>(
        dlsym(handle_, "CellProbeSimTmexAttachClock"));
    readBattery_ = reinterpret_cast<CellProbeSimTmexReadBatteryFn>(
        dlsym(handle_, "CellProbeSimTmexReadBattery"));
    statistics_ = reinterpret_cast<CellProbeSimTmexStatisticsFn>(
        dlsym(handle_, "CellProbeSimTmexStatistics"));
    folder_ =
        std::filesystem::temp_directory_path() / ("sim-tmex-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    const BatteryImage image = BenchImage();
    std::ofstream(folder_ / "battery.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    std::ofstream(folder_ / "sim.json")
        << R"({"adapter": {"port": 1, "type": 6}, "battery": "battery.bin"})";
    if (configure((folder_ / "sim.json").c_str()) != 1) std::abort();
    attach_(&clock_);
    CDallas::SetLibraryName(CELLPROBE_SIM_TMEX_LIBRARY);
    eeprom_ = std::make_unique<Cds2433>(clock_);
    monitor_ = std::make_unique<Cds2438>(clock_);
    if (!CDallas::TmexConnect(
            clock_, [this](CDetectAdapterDlg& dialog) { RunDetectionOnClock(dialog, clock_); })) {
      std::abort();
    }
  }

  ~SimulatedAdapter() {
    monitor_.reset();
    eeprom_.reset();
    attach_(nullptr);
    dlclose(handle_);
    std::filesystem::remove_all(folder_);
  }

  // One whole image, the way the reader session reads it on this path.
  bool ReadImage(BatteryImage* image) {
    bool ok = CDallas::StartSession(clock_);
    if (ok) {
      eeprom_->SearchDevices();
      CDallas::RegistrationNumber address{};
      ok = eeprom_->FindEeprom(address);
      eeprom_->SetDeviceAddress(address);
      ok = ok && monitor_->ConvertTemperature() && monitor_->ConvertVoltage() &&
           monitor_->ReadPages() && eeprom_->ReadAll();
    }
    CDallas::EndSession();
    if (!ok) return false;
    std::copy(eeprom_->deviceAddress().begin(), eeprom_->deviceAddress().end(), image->begin());
    std::copy(eeprom_->memory().begin(), eeprom_->memory().end(), image->begin() + kEepromOffset);
    std::copy(monitor_->pages().begin(), monitor_->pages().end(), image->begin() + kMonitorOffset);
    return true;
  }

  bool DumpChips(BatteryImage* image) { return readBattery_(image->data()) == 1; }

  sim::BusStatistics Statistics() {
    sim::BusStatistics statistics;
    statistics_(&statistics);
    return statistics;
  }

 private:
  void* handle_ = nullptr;
  CellProbeSimTmexAttachClockFn attach_ = nullptr;
  CellProbeSimTmexReadBatteryFn readBattery_ = nullptr;
  CellProbeSimTmexStatisticsFn statistics_ = nullptr;
  std::filesystem::path folder_;
  ManualClock clock_;
  std::unique_ptr<Cds2433> eeprom_;
  std::unique_ptr<Cds2438> monitor_;
};

void BM_Baseline_DumpChipsWithoutBus(benchmark::State& state) {
  SimulatedAdapter adapter;
  BatteryImage image;
  for (auto _ : state) {
    if (!adapter.DumpChips(&image)) state.SkipWithError("no battery");
    benchmark::DoNotOptimize(image);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageSize));
}
BENCHMARK(BM_Baseline_DumpChipsWithoutBus);

void BM_ReadImageOverSimulatedAdapter(benchmark::State& state) {
  SimulatedAdapter adapter;
  BatteryImage image;
  const sim::BusStatistics before = adapter.Statistics();
  for (auto _ : state) {
    if (!adapter.ReadImage(&image)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(image);
  }
  const sim::BusStatistics after = adapter.Statistics();
  const double reads = static_cast<double>(state.iterations());
  const double resets = static_cast<double>(after.resets - before.resets) / reads;
  const double slots = static_cast<double>((after.standardSlots - before.standardSlots) +
                                           (after.overdriveSlots - before.overdriveSlots)) /
                       reads;
  const double asRunUs =
      static_cast<double>(after.busMicroseconds - before.busMicroseconds) / reads;
  const double standardUs = resets * kStandardResetUs + slots * kStandardSlotUs;
  const double overdriveUs = resets * kOverdriveResetUs + slots * kOverdriveSlotUs;
  state.counters["resets"] = resets;
  state.counters["slots"] = slots;
  // 1-Wire time of one read: as the simulated bus ran it (EEPROM at overdrive, monitor at
  // standard speed), and the same traffic all at standard or all at overdrive speed.
  state.counters["bus_ms_as_run"] = asRunUs / 1000;
  state.counters["bus_ms_standard"] = standardUs / 1000;
  state.counters["bus_ms_overdrive"] = overdriveUs / 1000;
  // Real-bus seconds covered per second of simulation: how much faster than a real bus.
  state.counters["x_standard"] =
      benchmark::Counter(standardUs * reads / 1e6, benchmark::Counter::kIsRate);
  state.counters["x_overdrive"] =
      benchmark::Counter(overdriveUs * reads / 1e6, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageSize));
}
BENCHMARK(BM_ReadImageOverSimulatedAdapter);

}  // namespace
}  // namespace cellprobe
