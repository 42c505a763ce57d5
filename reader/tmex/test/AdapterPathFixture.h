#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "platform/Clock.h"
#include "reader/tmex/CDallas.h"
#include "reader/tmex/CDetectAdapterDlg.h"
#include "reader/tmex/Cds2433.h"
#include "reader/tmex/Cds2438.h"
#include "reader/tmex/test/SimTmexHarness.h"

namespace cellprobe::test {

// The program's adapter path over the simulated adapter library, loaded by the binding itself.
class AdapterPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CDallas::ForgetAdapter();
    CDallas::SetLibraryName(SimTmex::kLibraryPath);
  }

  void TearDown() override {
    ReleaseDevices();
    CDallas::SetLibraryName(tmex::kDefaultLibraryName);
  }

  // Lets the library go (the last device object unloads it) and forgets the adapter.
  void ReleaseDevices() {
    monitor_.reset();
    eeprom_.reset();
    CDallas::ForgetAdapter();
  }

  // Puts the battery `loaded_` on an adapter of type 6 on port 1 (settings in `overrides` win),
  // creates the two device objects and connects, detecting the adapter on the test's clock.
  bool Connect(const nlohmann::json& overrides = nlohmann::json::object()) {
    nlohmann::json config = {{"adapter", {{"port", 1}, {"type", 6}}},
                             {"battery", sim_.WriteImageFile(loaded_, "battery.bin")}};
    config.update(overrides);  // a null value stands for "none"
    if (!sim_.Configure(config)) return false;
    sim_.AttachClock(&clock_);
    eeprom_ = std::make_unique<Cds2433>(clock_);
    monitor_ = std::make_unique<Cds2438>(clock_);
    return CDallas::TmexConnect(
        clock_, [this](CDetectAdapterDlg& dialog) { RunDetectionOnClock(dialog, clock_); });
  }

  // Opens a session and addresses the battery's EEPROM by its registration number.
  bool StartAndFindEeprom() {
    if (!CDallas::StartSession(clock_)) return false;
    eeprom_->SearchDevices();
    CDallas::RegistrationNumber address{};
    if (!eeprom_->FindEeprom(address)) return false;
    eeprom_->SetDeviceAddress(address);
    return true;
  }

  // The whole battery image, read the way the reader session reads it on this path.
  bool ReadImage(BatteryImage* image) {
    const bool ok = StartAndFindEeprom() && monitor_->ConvertTemperature() &&
                    monitor_->ConvertVoltage() && monitor_->ReadPages() && eeprom_->ReadAll();
    CDallas::EndSession();
    if (!ok) return false;
    std::copy(eeprom_->deviceAddress().begin(), eeprom_->deviceAddress().end(), image->begin());
    std::copy(eeprom_->memory().begin(), eeprom_->memory().end(), image->begin() + kEepromOffset);
    std::copy(monitor_->pages().begin(), monitor_->pages().end(), image->begin() + kMonitorOffset);
    return true;
  }

  ManualClock clock_;
  SimTmex sim_;
  BatteryImage loaded_ = SampleImage();
  std::unique_ptr<Cds2433> eeprom_;
  std::unique_ptr<Cds2438> monitor_;
};

}  // namespace cellprobe::test
