#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "platform/ScriptedUserPrompts.h"
#include "reader/session/ReaderSession.h"
#include "reader/tmex/CDetectAdapterDlg.h"
#include "reader/tmex/test/SimTmexHarness.h"
#include "sim/voruru/LockstepClock.h"
#include "sim/voruru/OneWireBatterySlot.h"
#include "sim/voruru/PtyVoruru.h"
#include "sim/voruru/VoruruFirmware.h"

namespace cellprobe::test {

// The moment the sample batteries were made for.
inline LocalDateTime SampleDay() {
  return {2026, 12, 12, 9, 30, 0, 0, 6};
}

// A private folder, removed with the object.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "cellprobe-session-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One reader with one battery, and a session connected to it.
class SimulatedReader {
 public:
  virtual ~SimulatedReader() = default;
  // Puts the battery in the reader, connects and waits until the session reports it.
  virtual bool InsertAndConnect(const BatteryImage& image) = 0;
  // The battery's memory as its chips hold it now.
  virtual BatteryImage Battery() = 0;
  virtual Clock& clock() = 0;
  ReaderSession& session() { return *session_; }
  ScriptedUserPrompts& prompts() { return prompts_; }

 protected:
  ScriptedUserPrompts prompts_;
  std::unique_ptr<ReaderSession> session_;
};

// The simulated Voruru on a pseudo-terminal, found through a private port registry, with the
// battery's chip models on its 1-Wire bus; the device runs in lock-step with the program.
class VoruruReader final : public SimulatedReader {
 public:
  VoruruReader() {
    time_.SetLocalNow(SampleDay());
    device_ = std::make_unique<sim::VoruruFirmware>(time_, slot_);
    pty_ = std::make_unique<sim::PtyVoruru>(
        *device_, sim::PtyVoruru::Identity{folder_.path() + "/ports", "voruru", "COM7",
                                           sim::kVoruruPortDescription});
    std::string error;
    if (!pty_->Start(&error)) throw std::runtime_error(error);
    clock_ = std::make_unique<sim::LockstepClock>(time_, *pty_);
    ports_ = std::make_unique<SystemSerialPorts>(folder_.path() + "/ports", false);
    session_ =
        std::make_unique<ReaderSession>(*clock_, *ports_, prompts_, [](CDetectAdapterDlg&) {});
  }
  ~VoruruReader() override {
    session_.reset();
    pty_->Stop();
  }

  // The road of a reading: the reader is connected, the battery goes in, and a poll of the
  // program's 100 ms timer picks up the Voruru's insertion event.
  bool InsertAndConnect(const BatteryImage& image) override {
    if (!session_->connected() && session_->Connect() != SessionState::kIdle) return false;
    device_->InsertBattery(image);
    for (int tick = 0; tick < 50; ++tick) {
      clock_->Sleep(100);
      if (session_->Poll() == SessionState::kBatteryArrived) return true;
    }
    return false;
  }
  // Plugs the Voruru in with the battery already inside.
  bool ConnectWithBatteryInside(const BatteryImage& image) {
    device_->InsertBattery(image);
    return session_->Connect() == SessionState::kBatteryArrived;
  }
  BatteryImage Battery() override { return slot_.battery()->Dump(); }
  Clock& clock() override { return *clock_; }

  sim::VoruruFirmware& device() { return *device_; }
  sim::OneWireBatterySlot& slot() { return slot_; }
  sim::LockstepClock& lockstep() { return *clock_; }
  ManualClock& time() { return time_; }

  // The last outcome the program signalled, once the device has taken in what was sent.
  std::optional<std::pair<std::uint8_t, std::uint8_t>> LastSignal() {
    clock_->Sleep(10);
    return device_->lastResultSignal();
  }
  // Battery writes the Voruru was asked for so far.
  std::size_t WriteFrames() const {
    std::size_t count = 0;
    for (const auto& frame : device_->framesFromHost()) count += frame[0] == 0x06 ? 1 : 0;
    return count;
  }
  bool ReadFrameSeen() const {
    for (const auto& frame : device_->framesFromHost()) {
      if (frame[0] == 0x05) return true;
    }
    return false;
  }
  // The write with this index (from 0) after the battery read is answered as failed.
  void FailWrite(std::size_t index) {
    clock_->OnSleep([this, index, armed = true]() mutable {
      if (armed && ReadFrameSeen() && WriteFrames() == index) {
        device_->InjectFault(sim::ReplyFault::kWriteFails);
        armed = false;
      }
    });
  }

 private:
  TemporaryFolder folder_;
  ManualClock time_;
  sim::OneWireBatterySlot slot_{time_};
  std::unique_ptr<sim::VoruruFirmware> device_;
  std::unique_ptr<sim::PtyVoruru> pty_;
  std::unique_ptr<sim::LockstepClock> clock_;
  std::unique_ptr<SystemSerialPorts> ports_;
};

// A 1-Wire adapter through the simulated adapter library, with no Voruru anywhere: the session
// asks for the Voruru, the user answers OK, and the adapter detection finds the adapter.
class AdapterReader final : public SimulatedReader {
 public:
  explicit AdapterReader(nlohmann::json overrides = nlohmann::json::object())
      : overrides_(std::move(overrides)) {
    time_.SetLocalNow(SampleDay());
    CDallas::ForgetAdapter();
    CDallas::SetLibraryName(SimTmex::kLibraryPath);
    ports_ = std::make_unique<SystemSerialPorts>(folder_.path() + "/ports", false);
    session_ = std::make_unique<ReaderSession>(
        time_, *ports_, prompts_,
        [this](CDetectAdapterDlg& dialog) { RunDetectionOnClock(dialog, time_); });
  }
  ~AdapterReader() override {
    session_.reset();
    CDallas::ForgetAdapter();
    CDallas::SetLibraryName(tmex::kDefaultLibraryName);
  }

  bool InsertAndConnect(const BatteryImage& image) override {
    nlohmann::json config = {{"adapter", {{"port", 2}, {"type", 5}}},
                             {"battery", sim_.WriteImageFile(image, "battery.bin")}};
    config.update(overrides_);
    if (!sim_.Configure(config)) return false;
    sim_.AttachClock(&time_);
    prompts_.Answer(PromptAnswer::Ok);
    session_->Connect();
    return session_->connected() && session_->Poll() == SessionState::kBatteryArrived;
  }
  BatteryImage Battery() override { return sim_.Battery(); }
  Clock& clock() override { return time_; }

  SimTmex& sim() { return sim_; }
  ManualClock& time() { return time_; }

 private:
  TemporaryFolder folder_;
  nlohmann::json overrides_;
  ManualClock time_;
  SimTmex sim_;
  std::unique_ptr<SystemSerialPorts> ports_;
};

}  // namespace cellprobe::test
