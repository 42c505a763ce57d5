#pragma once

#include <array>
#include <cstdint>

#include "reader/tmex/CDallas.h"

namespace cellprobe {

// The battery's DS2433 4-Kbit EEPROM, reached through the adapter library.
class Cds2433 : public CDallas {
 public:
  static constexpr int kMemorySize = 512;
  static constexpr int kPageSize = 32;

  explicit Cds2433(Clock& clock) : CDallas(clock) {}

  // Reads the whole memory; a short exchange leaves the previous contents.
  bool ReadAll();
  // Writes count bytes at a byte address, page by page, each page read back before it is copied.
  bool Write(const std::uint8_t* data, int address, int count);

  const std::array<std::uint8_t, kMemorySize>& memory() const { return memory_; }

 private:
  bool WriteChunk(const std::uint8_t* data, int address, int count);

  std::array<std::uint8_t, kMemorySize> memory_{};
};

}  // namespace cellprobe
