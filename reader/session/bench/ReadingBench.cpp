// A whole reading, from the Voruru's insertion event to the end of the write-back, on the
// simulated Voruru over a pseudo-terminal, run in lock-step so that the protocol's waits cost no
// real time. Counters give the reading's duration on the reader's own clock and the share of it
// spent in waits the protocol prescribes (the poll timer's tick before the event is seen, and the
// pause after each write frame); the rest is waiting for the reader's replies. Baseline: the same
// battery's decode and checks on an image in memory, without any reader.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "battery/Decode.h"
#include "reader/session/ReaderSession.h"
#include "reader/session/ReadingContext.h"
#include "reader/tmex/CDetectAdapterDlg.h"
#include "sim/voruru/LockstepClock.h"
#include "sim/voruru/OneWireBatterySlot.h"
#include "sim/voruru/PtyVoruru.h"
#include "sim/voruru/VoruruFirmware.h"

namespace cellprobe {
namespace {

constexpr std::uint32_t kTickMs = 100;
constexpr std::uint32_t kWritePauseMs = 10;
constexpr LocalDateTime kSampleDay = {2026, 12, 12, 9, 30, 0, 0, 6};

BatteryImage Sample(const char* name) {
  std::ifstream file(std::string(CELLPROBE_SAMPLE_BATTERIES) + "/" + name + ".bin",
                     std::ios::binary);
  BatteryImage image{};
  file.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
  return image;
}

class NoPrompts final : public UserPrompts {
 public:
  PromptAnswer ShowMessage(const std::string&, const std::string&, PromptButtons,
                           PromptIcon) override {
    return PromptAnswer::Cancel;
  }
};

class NoDisplay final : public ReadingDisplay {
 public:
  void ShowStatus(int) override {}
  void Refresh() override {}
};

// One connected Voruru on a pseudo-terminal in a private registry folder.
class Rig {
 public:
  Rig() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cellprobe-bench-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    folder_ = pattern;
    time_.SetLocalNow(kSampleDay);
    device_ = std::make_unique<sim::VoruruFirmware>(time_, slot_);
    pty_ = std::make_unique<sim::PtyVoruru>(
        *device_, sim::PtyVoruru::Identity{folder_ + "/ports", "voruru", "COM7",
                                           sim::kVoruruPortDescription});
    std::string error;
    if (!pty_->Start(&error)) throw std::runtime_error(error);
    clock_ = std::make_unique<sim::LockstepClock>(time_, *pty_);
    ports_ = std::make_unique<SystemSerialPorts>(folder_ + "/ports", false);
    session_ =
        std::make_unique<ReaderSession>(*clock_, *ports_, prompts_, [](CDetectAdapterDlg&) {});
    session_->Connect();
  }
  ~Rig() {
    session_.reset();
    pty_->Stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Insertion event to the end of the write-back; false when no reading ran.
  bool Read(const BatteryImage& image, BatteryValues& values) {
    device_->InsertBattery(image);
    bool arrived = false;
    for (int tick = 0; tick < 50 && !arrived; ++tick) {
      clock_->Sleep(kTickMs);
      ++ticks_;
      arrived = session_->Poll() == SessionState::kBatteryArrived;
    }
    if (!arrived) return false;
    AlreadyAskedClockQuestion question;
    NoDisplay display;
    ReadingContext reading(values, *clock_, question, display);
    reading.RunReading(*session_);
    return !reading.writeProblem();
  }

  std::uint32_t Ticks() const { return time_.TickCount(); }
  int pollTicks() const { return ticks_; }
  std::size_t WriteFrames() const {
    std::size_t count = 0;
    for (const auto& frame : device_->framesFromHost()) count += frame[0] == 0x06 ? 1 : 0;
    return count;
  }

 private:
  std::string folder_;
  ManualClock time_;
  sim::OneWireBatterySlot slot_{time_};
  NoPrompts prompts_;
  std::unique_ptr<sim::VoruruFirmware> device_;
  std::unique_ptr<sim::PtyVoruru> pty_;
  std::unique_ptr<sim::LockstepClock> clock_;
  std::unique_ptr<SystemSerialPorts> ports_;
  std::unique_ptr<ReaderSession> session_;
  int ticks_ = 0;
};

const char* SampleName(std::int64_t index) {
  return index == 0 ? "healthy-nimh" : "clock-error";
}

void BM_WholeReadingOverPty(benchmark::State& state) {
  const BatteryImage image = Sample(SampleName(state.range(0)));
  double readerMs = 0;
  double prescribedMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<Rig>();
    BatteryValues values;
    const std::uint32_t start = rig->Ticks();
    state.ResumeTiming();
    if (!rig->Read(image, values)) state.SkipWithError("the reading failed");
    state.PauseTiming();
    readerMs += rig->Ticks() - start;
    prescribedMs += rig->pollTicks() * kTickMs + rig->WriteFrames() * kWritePauseMs;
    rig.reset();
    state.ResumeTiming();
  }
  state.SetLabel(SampleName(state.range(0)));
  state.counters["reader_ms"] = benchmark::Counter(readerMs, benchmark::Counter::kAvgIterations);
  state.counters["prescribed_wait_share"] = readerMs > 0 ? prescribedMs / readerMs : 0;
}
BENCHMARK(BM_WholeReadingOverPty)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BaselineDecodeAndCheck(benchmark::State& state) {
  const BatteryImage image = Sample(SampleName(state.range(0)));
  ManualClock clock;
  clock.SetLocalNow(kSampleDay);
  for (auto _ : state) {
    BatteryValues values;
    values.image = image;
    Decode(values, clock);
    AlreadyAskedClockQuestion question;
    benchmark::DoNotOptimize(CheckReading(values, clock, question));
  }
  state.SetLabel(SampleName(state.range(0)));
}
BENCHMARK(BM_BaselineDecodeAndCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cellprobe
