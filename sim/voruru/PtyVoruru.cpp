#include "sim/voruru/PtyVoruru.h"

#include <unistd.h>

#include <array>

namespace cellprobe::sim {

bool PtyVoruru::Start(std::string* error) {
  started_ = true;
  if (!device_.attached()) return true;
  return BringUp(error);
}

void PtyVoruru::Stop() {
  if (started_) HangUp();
  started_ = false;
}

bool PtyVoruru::BringUp(std::string* error) {
  if (!pty_.Create(error)) return false;
  const SimulatedPortEntry entry{identity_.portName, identity_.description, pty_.slavePath(),
                                 static_cast<long>(::getpid())};
  if (!SimulatedPortRegistry(identity_.registryDirectory).Announce(identity_.id, entry, error)) {
    pty_.Close();
    return false;
  }
  ++linesAnnounced_;
  return true;
}

void PtyVoruru::HangUp() {
  SimulatedPortRegistry(identity_.registryDirectory).Withdraw(identity_.id);
  pty_.Close();
}

bool PtyVoruru::Pump(int waitMilliseconds, bool awaitDelivery) {
  if (!started_) return false;
  if (pty_.isOpen()) {
    std::array<std::uint8_t, 1024> buffer;
    std::size_t n = pty_.ReadFromProgram(buffer.data(), buffer.size(), waitMilliseconds);
    while (n > 0) {
      device_.ReceiveFromHost(buffer.data(), n);
      n = pty_.ReadFromProgram(buffer.data(), buffer.size(), 0);
    }
  }
  const std::vector<std::uint8_t> out = device_.TakeBytesForHost();
  if (pty_.isOpen() && !out.empty()) {
    const std::size_t before = pty_.PendingForProgram();
    if (!pty_.WriteToProgram(out.data(), out.size())) return false;
    // The line hands bytes over asynchronously; in lock-step the program's next read must see
    // them, so wait (briefly, in real time) until the kernel has delivered them.
    if (awaitDelivery) pty_.AwaitPendingForProgram(before + out.size(), 2000);
  }
  if (pty_.isOpen() && !device_.attached()) {
    HangUp();
  } else if (!pty_.isOpen() && device_.attached()) {
    std::string error;
    return BringUp(&error);
  }
  return true;
}

}  // namespace cellprobe::sim
