// One ReadBattery round trip over a real pseudo-terminal against the simulated Voruru, in real
// time: the link's way (reply polled every 10 ms) against a baseline that waits for the same 585
// reply bytes with poll(2), measured in the same run. The simulated Voruru sends at the pace of
// 115200 baud, so 585 bytes need about 51 ms on the line, as on the real device.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/ScriptedUserPrompts.h"
#include "reader/voruru/PocketLink.h"
#include "sim/voruru/PtyVoruru.h"

namespace {

using namespace cellprobe;

// The real clock, noting how long the link spends in its waits.
class TimedClock final : public Clock {
 public:
  std::int64_t NowMilliseconds() const override { return clock_.NowMilliseconds(); }
  LocalDateTime LocalNow() const override { return clock_.LocalNow(); }
  std::uint32_t TickCount() const override { return clock_.TickCount(); }
  void Sleep(std::uint32_t milliseconds) override {
    const auto start = std::chrono::steady_clock::now();
    clock_.Sleep(milliseconds);
    slept_ += std::chrono::steady_clock::now() - start;
  }
  std::chrono::nanoseconds slept_{0};

 private:
  SystemClock clock_;
};

// A simulated Voruru with a battery inside, served by its own thread in real time.
class RunningVoruru {
 public:
  explicit RunningVoruru(bool paced) {
    char pattern[] = "/tmp/cellprobe-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    sim::VoruruConfig config;
    config.paceAtBaudRate = paced;
    config.replyLatencyMilliseconds = 0;
    device_ = std::make_unique<sim::VoruruFirmware>(clock_, slot_, config);
    BatteryImage image{};
    image.fill(0x3C);
    slot_.Insert(image);
    line_ = std::make_unique<sim::PtyVoruru>(
        *device_,
        sim::PtyVoruru::Identity{registry(), "bench", "COM7", sim::kVoruruPortDescription});
    std::string error;
    line_->Start(&error);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RunningVoruru() {
    stop_ = true;
    thread_.join();
    line_->Stop();
    std::filesystem::remove_all(root_);
  }
  std::string registry() const { return root_ + "/ports"; }
  const std::string& path() const { return line_->path(); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{line_->pollFd(), POLLIN, 0};
      const auto due = device_->MillisecondsUntilDue();
      ::poll(&p, 1, due ? static_cast<int>(std::min<std::uint32_t>(*due, 5)) : 5);
      line_->Pump(0, /*awaitDelivery=*/false);
    }
  }

  std::string root_;
  SystemClock clock_;
  sim::MemoryBatterySlot slot_;
  std::unique_ptr<sim::VoruruFirmware> device_;
  std::unique_ptr<sim::PtyVoruru> line_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

void ReadBatteryThroughTheLink(benchmark::State& state) {
  RunningVoruru voruru(state.range(0) != 0);
  TimedClock clock;
  SystemSerialPorts ports(voruru.registry(), /*includeUsbPorts=*/false);
  ScriptedUserPrompts prompts;
  PocketLink link(clock, ports, prompts);
  if (!link.Open()) {
    state.SkipWithError("the simulated Voruru was not found");
    return;
  }
  clock.slept_ = {};
  std::chrono::nanoseconds total{0};
  BatteryImage image{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!link.ReadBattery(&image)) state.SkipWithError("ReadBattery failed");
    total += std::chrono::steady_clock::now() - start;
  }
  state.counters["poll_wait_share"] =
      total.count() > 0 ? static_cast<double>(clock.slept_.count()) / total.count() : 0.0;
}

// Baseline: the same request and 585-byte reply, waiting for bytes with poll(2) instead of
// sleeping 10 ms between reads.
void ReadBatteryWaitingForBytes(benchmark::State& state) {
  RunningVoruru voruru(state.range(0) != 0);
  unsigned error = 0;
  auto port = OpenTtySerialPort(voruru.path(), &error);
  const int fd = ::open(voruru.path().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (port == nullptr || fd < 0) {
    state.SkipWithError("cannot open the simulated Voruru");
    if (fd >= 0) ::close(fd);
    return;
  }
  std::uint8_t reply[585];
  for (auto _ : state) {
    const std::uint8_t request = 0x05;
    std::size_t count = 0;
    port->Write(&request, 1, &count);
    std::size_t got = 0;
    while (got < sizeof reply) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      if (!port->Read(reply + got, sizeof reply - got, &count)) break;
      got += count;
    }
    if (got != sizeof reply) state.SkipWithError("short reply");
  }
  ::close(fd);
}

// Argument: 1 = the Voruru sends at 115200 baud, 0 = its reply is there at once.
BENCHMARK(ReadBatteryWaitingForBytes)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(ReadBatteryThroughTheLink)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
