#pragma once

#include <string>
#include <string_view>

#include "sim/voruru/VoruruFirmware.h"

namespace cellprobe::tools {

struct ControlReply {
  bool ok = true;
  std::string text;   // one line, without its end
  bool quit = false;  // the simulator is to end
};

// The text commands that drive a running simulated Voruru, one per line:
//   insert FILE        put in the battery whose 584-byte image is in FILE
//   remove             take the battery out
//   error              raise a reader error
//   vanish             pull the Voruru out (its pseudo-terminal closes)
//   return             plug it back in (a new pseudo-terminal is announced)
//   fault NAME [BYTE]  misbehave on the next reply: no-reply, short-reply, split-reply,
//                      wrong-echo, event-first (BYTE: the event, hex, default 03), write-fails
//   state N|normal     report firmware state N (1: cannot be upgraded, 2: firmware error)
//   status             one line of device state
//   help, quit
class VoruruControl {
 public:
  explicit VoruruControl(sim::VoruruFirmware& device) : device_(device) {}

  ControlReply Execute(std::string_view line);

 private:
  sim::VoruruFirmware& device_;
};

// Reads a battery image file; false with *error unless it holds exactly 584 bytes.
bool LoadBatteryImage(const std::string& path, BatteryImage* image, std::string* error);

}  // namespace cellprobe::tools
