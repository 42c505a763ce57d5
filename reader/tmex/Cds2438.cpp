#include "reader/tmex/Cds2438.h"

namespace cellprobe {
namespace {

constexpr std::uint8_t kConvertT = 0x44;
constexpr std::uint8_t kConvertV = 0xB4;
constexpr std::uint8_t kRecallMemory = 0xB8;
constexpr std::uint8_t kReadScratchpad = 0xBE;
constexpr std::uint8_t kWriteScratchpad = 0x4E;
constexpr std::uint8_t kCopyScratchpad = 0x48;
constexpr std::uint32_t kConversionStartMs = 3;
constexpr std::uint32_t kReadsPerMs = 3;  // 1000 us / (8 x 60 us) rounded up

// 1 = compare the byte after a write; 0 = the chip changes it by itself.
constexpr std::array<std::array<bool, 8>, 8> kCompareMasks = {{
    {1, 0, 0, 0, 0, 0, 0, 1},  // status/configuration, live measurements
    {0, 1, 1, 1, 1, 1, 1, 0},  // elapsed time meter's lowest byte moves on
    {0, 1, 1, 1, 0, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1},
}};

}  // namespace

bool Cds2438::ConvertTemperature() {
  return Convert(kConvertT);
}

bool Cds2438::ConvertVoltage() {
  return Convert(kConvertV);
}

bool Cds2438::Convert(std::uint8_t command) {
  if (!Select()) return false;
  tmex().touchByte(sessionHandle(), command);
  clock_.Sleep(kConversionStartMs);
  return WaitUntilNotBusy(kConversionLimitMs);
}

bool Cds2438::WaitUntilNotBusy(std::uint32_t limitMs) {
  // The limit holds on the clock, and also in reads: one read takes at least 8 x 60 us on the
  // chip's standard-speed bus, so this many reads cannot end before the limit on a real bus, and
  // the wait still ends where the clock does not move while the bus is read.
  const std::uint32_t maxReads = limitMs * kReadsPerMs;
  const std::uint32_t start = clock_.TickCount();
  for (std::uint32_t reads = 1;; ++reads) {
    if (tmex().touchByte(sessionHandle(), 0xFF) != 0) return true;
    if (clock_.TickCount() - start >= limitMs || reads >= maxReads) return false;
  }
}

bool Cds2438::ReadPages() {
  for (int page = 0; page < kPageCount; ++page) {
    if (!ReadPage(page)) {
      pages_.fill(0);
      return false;
    }
  }
  return true;
}

bool Cds2438::ReadPage(int page) {
  if (!Select()) return false;
  tmex().touchByte(sessionHandle(), kRecallMemory);
  tmex().touchByte(sessionHandle(), static_cast<std::int16_t>(page));
  // The recall is not repeated: the scratchpad already holds the page.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (!Select()) return false;
    tmex().touchByte(sessionHandle(), kReadScratchpad);
    tmex().touchByte(sessionHandle(), static_cast<std::int16_t>(page));
    runningCrc_ = 0;
    for (int i = 0; i < kPageSize; ++i) {
      const auto byte = static_cast<std::uint8_t>(tmex().touchByte(sessionHandle(), 0xFF));
      pages_[static_cast<std::size_t>(page * kPageSize + i)] = byte;
      Crc8(byte);
    }
    if (Crc8(static_cast<std::uint8_t>(tmex().touchByte(sessionHandle(), 0xFF))) == 0) {
      return true;
    }
  }
  return false;
}

bool Cds2438::WritePage(const Page& data, int page) {
  if (page < 0 || page >= kPageCount) return false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (!Select()) continue;
    tmex().touchByte(sessionHandle(), kWriteScratchpad);
    tmex().touchByte(sessionHandle(), static_cast<std::int16_t>(page));
    for (std::uint8_t byte : data) tmex().touchByte(sessionHandle(), byte);
    if (!VerifyScratchpad(data, page)) continue;
    if (!Select()) continue;
    tmex().touchByte(sessionHandle(), kCopyScratchpad);
    tmex().touchByte(sessionHandle(), static_cast<std::int16_t>(page));
    if (WaitUntilNotBusy(kCopyLimitMs)) return true;
  }
  return false;
}

bool Cds2438::VerifyScratchpad(const Page& data, int page) {
  if (page < 0 || page >= kPageCount) return false;
  if (!Select()) return false;
  tmex().touchByte(sessionHandle(), kReadScratchpad);
  tmex().touchByte(sessionHandle(), static_cast<std::int16_t>(page));
  runningCrc_ = 0;
  const auto& mask = kCompareMasks[static_cast<std::size_t>(page)];
  bool same = true;
  for (int i = 0; i < kPageSize && same; ++i) {
    const auto byte = static_cast<std::uint8_t>(tmex().touchByte(sessionHandle(), 0xFF));
    Crc8(byte);
    same = !mask[static_cast<std::size_t>(i)] || byte == data[static_cast<std::size_t>(i)];
  }
  // The CRC byte is read whether or not the comparison ran to its end.
  const bool crcSound =
      Crc8(static_cast<std::uint8_t>(tmex().touchByte(sessionHandle(), 0xFF))) == 0;
  return same && crcSound;
}

}  // namespace cellprobe
