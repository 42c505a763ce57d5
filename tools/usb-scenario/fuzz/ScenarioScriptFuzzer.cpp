// Scripts are text from anyone: whatever the lines say, the runner reports and goes on.
#include <cstdint>
#include <sstream>
#include <string>

#include "tools/usb-scenario/ScenarioRunner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  std::istringstream script(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream report;
  usbscenario::ScenarioRunner runner;
  runner.Run(script, report);
  return 0;
}
