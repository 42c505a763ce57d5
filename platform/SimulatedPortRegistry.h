#pragma once

#include <string>
#include <vector>

namespace cellprobe {

// One serial port that a simulator offers, as it announces itself.
struct SimulatedPortEntry {
  std::string portName;     // such as "COM7"; discovery skips names that are not COM + digits
  std::string description;  // the device description discovery reports
  std::string path;         // the pseudo-terminal to open
  long processId = 0;       // the announcing simulator; entries of ended processes are ignored
};

// The directory where simulators announce the serial ports they offer, one file per port
// ("<id>.port", lines "key=value"), so that discovery finds a simulated reader exactly like a
// plugged-in one.
class SimulatedPortRegistry {
 public:
  explicit SimulatedPortRegistry(std::string directory) : directory_(std::move(directory)) {}

  const std::string& directory() const { return directory_; }

  // Publishes the entry under id (letters, digits, '-', '_', '.'), replacing an earlier one;
  // the file appears whole or not at all. Creates the directory (mode 0700) when missing.
  bool Announce(const std::string& id, const SimulatedPortEntry& entry, std::string* error) const;
  // Removes the entry published under id.
  bool Withdraw(const std::string& id) const;
  // Entries of running processes, ordered by id. Unreadable or malformed files are skipped.
  std::vector<SimulatedPortEntry> List() const;

 private:
  std::string directory_;
};

// $XDG_RUNTIME_DIR/cellprobe/ports, or /tmp/cellprobe-<uid>/ports when the runtime directory
// is not set.
std::string DefaultPortRegistryDirectory();

}  // namespace cellprobe
