// Any text given to the builder either builds an image or is refused with a message; it never
// reads outside its buffers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sim/builder/BatteryBuilder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cellprobe::BatteryImage image;
  std::string error;
  const bool built = cellprobe::sim::BuildBatteryImage(
      std::string_view(reinterpret_cast<const char*>(data), size), &image, &error);
  if (built == error.empty()) return 0;
  __builtin_trap();  // a refusal must say why, a success must not
}
