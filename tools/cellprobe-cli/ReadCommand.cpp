#include "tools/cellprobe-cli/ReadCommand.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "battery/Decode.h"
#include "platform/SimulatedPortRegistry.h"
#include "platform/TextTable.h"
#include "reader/session/ReaderSession.h"
#include "reader/session/ReadingContext.h"
#include "reader/tmex/CDetectAdapterDlg.h"
#include "sim/voruru/LockstepClock.h"
#include "sim/voruru/OneWireBatterySlot.h"
#include "sim/voruru/PtyVoruru.h"
#include "sim/voruru/VoruruFirmware.h"
#include "tools/cellprobe-cli/CheckOutput.h"
#include "tools/cellprobe-cli/ImageFile.h"
#include "tools/cellprobe-cli/ValuesOutput.h"

namespace cellprobe {
namespace {

constexpr int kUsageError = 2;
constexpr std::uint32_t kTickMs = 100;
// How long a reading waits for a battery after connecting: time for the reader's insertion
// event, or for one search of the adapter's bus.
constexpr int kBatteryWaitTicks = 20;

// The computer's clock, moved to start at a given moment; waits are real.
class ShiftedClock final : public Clock {
 public:
  explicit ShiftedClock(const LocalDateTime& start)
      : offset_(FromLocalDateTime(start) - system_.NowMilliseconds()) {}
  std::int64_t NowMilliseconds() const override { return system_.NowMilliseconds() + offset_; }
  LocalDateTime LocalNow() const override { return ToLocalDateTime(NowMilliseconds()); }
  std::uint32_t TickCount() const override { return system_.TickCount(); }
  void Sleep(std::uint32_t milliseconds) override { system_.Sleep(milliseconds); }

 private:
  SystemClock system_;
  std::int64_t offset_;
};

// Nobody to ask: the question to connect the Voruru is answered OK once when the adapter path is
// wanted (that is how the program turns to it) and Cancel otherwise; boxes with only OK are
// acknowledged.
class UnattendedPrompts final : public UserPrompts {
 public:
  explicit UnattendedPrompts(bool acceptOnce) : acceptsLeft_(acceptOnce ? 1 : 0) {}
  PromptAnswer ShowMessage(const std::string&, const std::string&, PromptButtons buttons,
                           PromptIcon) override {
    switch (buttons) {
      case PromptButtons::Ok: return PromptAnswer::Ok;
      case PromptButtons::YesNo: return PromptAnswer::No;
      case PromptButtons::OkCancel: break;
    }
    if (acceptsLeft_ == 0) return PromptAnswer::Cancel;
    --acceptsLeft_;
    return PromptAnswer::Ok;
  }

 private:
  int acceptsLeft_;
};

// The serial port named on the command line, taken to be the Voruru's; or none at all.
class GivenPorts final : public SerialPortProvider {
 public:
  explicit GivenPorts(std::optional<std::string> path) : path_(std::move(path)) {}
  bool DiscoverPorts(std::vector<SerialPortInfo>* ports) override {
    ports->clear();
    if (path_) ports->push_back({1, kVoruruProbeDescription, *path_});
    return true;
  }
  std::unique_ptr<SerialPort> OpenPort(const SerialPortInfo& port, unsigned* error) override {
    return OpenTtySerialPort(port.path, error);
  }

 private:
  std::optional<std::string> path_;
};

class StatusDisplay final : public ReadingDisplay {
 public:
  void ShowStatus(int textId) override { status = textId; }
  void Refresh() override {}
  int status = 0;
};

// A simulated Voruru with the battery's chip models on its bus, on a pseudo-terminal announced in
// a registry folder of its own, so that runs side by side never find each other's reader. It
// runs in lock-step with the reading's clock.
class SimulatedVoruru {
 public:
  explicit SimulatedVoruru(const LocalDateTime& now) { time_.SetLocalNow(now); }
  ~SimulatedVoruru() {
    if (pty_) pty_->Stop();
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  bool Start(std::string* error) {
    std::string pattern = (std::filesystem::temp_directory_path() / "cellprobe-read-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
      *error = "cannot create a folder for the simulated reader";
      return false;
    }
    folder_ = pattern;
    device_ = std::make_unique<sim::VoruruFirmware>(time_, slot_);
    pty_ = std::make_unique<sim::PtyVoruru>(
        *device_,
        sim::PtyVoruru::Identity{registry(), "voruru", "COM7", sim::kVoruruPortDescription});
    if (!pty_->Start(error)) return false;
    clock_ = std::make_unique<sim::LockstepClock>(time_, *pty_);
    return true;
  }

  std::string registry() const { return folder_ + "/ports"; }
  Clock& clock() { return *clock_; }
  void Insert(const BatteryImage& image) { device_->InsertBattery(image); }
  BatteryImage Battery() { return slot_.battery()->Dump(); }

 private:
  ManualClock time_;
  sim::OneWireBatterySlot slot_{time_};
  std::string folder_;
  std::unique_ptr<sim::VoruruFirmware> device_;
  std::unique_ptr<sim::PtyVoruru> pty_;
  std::unique_ptr<sim::LockstepClock> clock_;
};

// Polls on the program's 100 ms tick until a battery is reported, the reader reports an error
// or the wait is over.
SessionState AwaitBattery(ReaderSession& session, Clock& clock) {
  SessionState state = session.state();
  for (int tick = 0; tick < kBatteryWaitTicks && state != SessionState::kBatteryArrived; ++tick) {
    clock.Sleep(kTickMs);
    state = session.Poll();
    if (state == SessionState::kReaderError) return state;
    if (state == SessionState::kWaitingForBattery && !session.voruruPath()) return state;
  }
  return state;
}

}  // namespace

CLI::App* AddReadCommand(CLI::App& app, ReadOptions& options) {
  CLI::App* command = app.add_subcommand("read", "Read, check and correct the battery in a reader");
  CLI::Option* port =
      command->add_option("--port", options.port, "The Voruru's serial port (default: found)");
  CLI::Option* tmex =
      command->add_flag("--tmex", options.tmex, "Read through a 1-Wire adapter instead");
  CLI::Option* sim = command->add_option("--sim", options.simImage,
                                         "Read a simulated Voruru holding this battery image");
  command
      ->add_option("--save-battery", options.saveBattery,
                   "After the reading, write the simulated battery's memory here")
      ->needs(sim);
  port->excludes(tmex)->excludes(sim);
  tmex->excludes(sim);
  command->add_option("--now", options.now,
                      "Local date and time to use as now (YYYY-MM-DDTHH:MM:SS; default: the "
                      "computer's clock)");
  command->add_option("--format", options.format, "Output format")
      ->check(CLI::IsMember({"json", "text"}));
  return command;
}

int RunRead(const ReadOptions& options, std::ostream& out, std::ostream& err) {
  LocalDateTime now = SystemClock().LocalNow();
  if (!options.now.empty() && !ParseLocalDateTime(options.now.c_str(), &now)) {
    err << "cellprobe-cli: invalid --now '" << options.now << "' (expected YYYY-MM-DDTHH:MM:SS)\n";
    return kUsageError;
  }
  BatteryImage simBattery{};
  std::string error;
  if (!options.simImage.empty() && !ReadImageFile(options.simImage, &simBattery, &error)) {
    err << "cellprobe-cli: " << options.simImage << ": " << error << "\n";
    return kUsageError;
  }

  std::unique_ptr<SimulatedVoruru> simulator;
  ShiftedClock shifted(now);
  Clock* clock = &shifted;
  std::unique_ptr<SerialPortProvider> ports;
  if (!options.simImage.empty()) {
    simulator = std::make_unique<SimulatedVoruru>(now);
    if (!simulator->Start(&error)) {
      err << "cellprobe-cli: cannot start the simulated Voruru: " << error << "\n";
      return kExitNoReader;
    }
    clock = &simulator->clock();
    ports = std::make_unique<SystemSerialPorts>(simulator->registry(), false);
  } else if (options.tmex) {
    ports = std::make_unique<GivenPorts>(std::nullopt);
  } else if (!options.port.empty()) {
    ports = std::make_unique<GivenPorts>(options.port);
  } else {
    ports = std::make_unique<SystemSerialPorts>(DefaultPortRegistryDirectory());
  }

  UnattendedPrompts prompts(options.tmex);
  ReaderSession session(*clock, *ports, prompts, [clock](CDetectAdapterDlg& dialog) {
    RunDetectionOnClock(dialog, *clock);
  });
  session.Connect();
  if (!session.connected()) {
    err << "cellprobe-cli: no reader found"
        << (options.tmex ? " (no 1-Wire adapter answered)\n" : " (no Voruru)\n");
    return kExitNoReader;
  }
  if (simulator) simulator->Insert(simBattery);
  const SessionState state = AwaitBattery(session, *clock);
  if (state == SessionState::kReaderError) {
    err << "cellprobe-cli: the reader reports an error\n";
    return kExitNoReader;
  }
  if (state != SessionState::kBatteryArrived) {
    err << "cellprobe-cli: no battery in the reader\n";
    return kExitNoBattery;
  }

  BatteryValues values;
  AlreadyAskedClockQuestion question;
  StatusDisplay display;
  ReadingContext reading(values, *clock, question, display);
  reading.RunReading(session);
  if (display.status == kTextErrorReadingBattery) {
    err << "cellprobe-cli: " << LoadText(kTextErrorReadingBattery) << "\n";
    return kExitReadFailed;
  }
  if (reading.writeProblem()) {
    err << "cellprobe-cli: writing back to the battery failed; the output shows what it holds\n";
  }

  nlohmann::ordered_json json = ValuesToJson(values);
  if (options.format == "text") {
    out << JsonToListing(json) << CheckListing(values, reading.check());
  } else {
    AddCheckJson(json, values, reading.check());
    json["result"]["writeProblem"] = reading.writeProblem();
    out << json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  }
  if (simulator && !options.saveBattery.empty() &&
      !WriteImageFile(options.saveBattery, simulator->Battery(), &error)) {
    err << "cellprobe-cli: " << options.saveBattery << ": " << error << "\n";
    return 1;
  }
  return out.good() ? 0 : 1;
}

}  // namespace cellprobe
