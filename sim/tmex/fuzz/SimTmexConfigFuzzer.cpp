// The simulated adapter library's configuration comes from a file the user writes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/tmex/SimTmexConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  cellprobe::sim::SimTmexConfig config;
  std::string error;
  if (!cellprobe::sim::ParseSimTmexConfig(text, "/configs", &config, &error) && error.empty()) {
    __builtin_trap();  // a refusal must say why
  }
  std::optional<cellprobe::sim::SimTmexConfig::Adapter> adapter;
  cellprobe::sim::ParseAdapterSetting(text, &adapter);
  return 0;
}
