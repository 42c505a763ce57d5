#pragma once

#include <string>

#include "platform/PseudoTerminal.h"
#include "platform/SimulatedPortRegistry.h"
#include "sim/voruru/VoruruFirmware.h"

namespace cellprobe::sim {

inline constexpr const char* kVoruruPortDescription = "Quendra ZELVAR Cell Data Probe";

// Puts a simulated Voruru on a real pseudo-terminal and announces it in the simulated-port
// registry, so that port discovery finds it like a plugged-in reader. The line follows the
// device: it is hung up (and the announcement withdrawn) while the device is off the bus, and a
// fresh one is announced when it returns.
class PtyVoruru {
 public:
  struct Identity {
    std::string registryDirectory;
    std::string id = "voruru";
    std::string portName = "COM7";
    std::string description = kVoruruPortDescription;
  };

  PtyVoruru(VoruruFirmware& device, Identity identity)
      : device_(device), identity_(std::move(identity)) {}
  ~PtyVoruru() { Stop(); }

  // Brings the line up if the device is attached; false with *error when that fails.
  bool Start(std::string* error);
  // Withdraws the announcement and hangs up.
  void Stop();

  // Moves bytes once: waits up to waitMilliseconds for bytes from the program, gives them to the
  // device and writes out what the device sends by now. With awaitDelivery it returns only once
  // the program's side of the line holds those bytes (lock-step use, with nobody reading
  // meanwhile). Then follows the device on or off the bus.
  bool Pump(int waitMilliseconds, bool awaitDelivery);

  bool lineUp() const { return pty_.isOpen(); }
  // The descriptor that becomes readable when the program sends bytes; -1 while the line is down.
  int pollFd() const { return pty_.masterFd(); }
  const std::string& path() const { return pty_.slavePath(); }
  // Number of lines announced so far (a reattached or restarted device gets a new one).
  int linesAnnounced() const { return linesAnnounced_; }

 private:
  bool BringUp(std::string* error);
  void HangUp();

  VoruruFirmware& device_;
  Identity identity_;
  PseudoTerminal pty_;
  int linesAnnounced_ = 0;
  bool started_ = false;
};

}  // namespace cellprobe::sim
