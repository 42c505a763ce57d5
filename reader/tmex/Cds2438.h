#pragma once

#include <array>
#include <cstdint>

#include "reader/tmex/CDallas.h"

namespace cellprobe {

// The battery's DS2438 monitor, always addressed with Skip ROM (the EEPROM ignores its commands).
class Cds2438 : public CDallas {
 public:
  static constexpr int kPageCount = 8;
  static constexpr int kPageSize = 8;
  using Page = std::array<std::uint8_t, kPageSize>;

  // A conversion takes at most 10 ms; a chip that has not finished after this long never will.
  static constexpr std::uint32_t kConversionLimitMs = 100;
  static constexpr std::uint32_t kCopyLimitMs = 10;
  static constexpr int kAttempts = 3;

  explicit Cds2438(Clock& clock) : CDallas(clock) {}

  bool ConvertTemperature();
  bool ConvertVoltage();
  // Reads pages 0 to 7; on failure all 64 bytes are zero.
  bool ReadPages();
  bool WritePage(const Page& data, int page);
  // Reads the scratchpad back and compares the bytes the chip does not change by itself.
  bool VerifyScratchpad(const Page& data, int page);

  const std::array<std::uint8_t, kPageCount * kPageSize>& pages() const { return pages_; }

 private:
  bool Convert(std::uint8_t command);
  // Reads until the chip answers with a non-zero byte (it holds the bus at 0 while busy).
  bool WaitUntilNotBusy(std::uint32_t limitMs);
  bool ReadPage(int page);

  std::array<std::uint8_t, kPageCount * kPageSize> pages_{};
};

}  // namespace cellprobe
