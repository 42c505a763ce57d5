#include "reader/tmex/Cds2433.h"

#include <algorithm>

namespace cellprobe {
namespace {

constexpr std::uint8_t kReadMemory = 0xF0;
constexpr std::uint8_t kWriteScratchpad = 0x0F;
constexpr std::uint8_t kReadScratchpad = 0xAA;
constexpr std::uint8_t kCopyScratchpad = 0x55;
// The chip needs up to 10 ms to copy its scratchpad into the EEPROM; 15 leaves a margin.
constexpr std::uint32_t kCopyWaitMs = 15;

}  // namespace

bool Cds2433::ReadAll() {
  if (!Select()) return false;
  std::array<std::uint8_t, 3 + kMemorySize> block;
  block.fill(0xFF);
  block[0] = kReadMemory;
  block[1] = 0x00;
  block[2] = 0x00;
  const int length = static_cast<int>(block.size());
  if (tmex().blockStream(sessionHandle(), block.data(), static_cast<std::int16_t>(length)) !=
      length) {
    return false;
  }
  std::copy(block.begin() + 3, block.end(), memory_.begin());
  return true;
}

bool Cds2433::Write(const std::uint8_t* data, int address, int count) {
  // Nothing can be written outside the memory; a request that starts or runs past its end fails
  // rather than reporting bytes as written that were not.
  if (data == nullptr || address < 0 || address >= kMemorySize || count < 0) return false;
  bool allWritten = true;
  while (address < kMemorySize && count > 0) {
    // The scratchpad cannot cross a page: end each chunk at the next page boundary.
    const int chunk = std::min(kPageSize - address % kPageSize, count);
    if (!WriteChunk(data, address, chunk)) allWritten = false;
    address += chunk;
    data += chunk;
    count -= chunk;
  }
  return allWritten && count == 0;
}

bool Cds2433::WriteChunk(const std::uint8_t* data, int address, int count) {
  const auto addressLow = static_cast<std::uint8_t>(address & 0xFF);
  const auto addressHigh = static_cast<std::uint8_t>((address >> 8) & 0xFF);

  // A chunk never exceeds a page, so one buffer holds the command, the address and the data.
  std::array<std::uint8_t, 4 + kPageSize> block;
  const auto length = [](int n) { return static_cast<std::int16_t>(n); };
  block[0] = kWriteScratchpad;
  block[1] = addressLow;
  block[2] = addressHigh;
  std::copy(data, data + count, block.begin() + 3);
  if (!Select()) return false;
  if (tmex().blockStream(sessionHandle(), block.data(), length(count + 3)) != count + 3) {
    return false;
  }

  block.fill(0xFF);
  block[0] = kReadScratchpad;
  if (!Select()) return false;
  if (tmex().blockStream(sessionHandle(), block.data(), length(count + 4)) != count + 4) {
    return false;
  }
  // Byte 3 (ending offset and status) is only passed on as the authorisation.
  if (block[1] != addressLow || block[2] != addressHigh ||
      !std::equal(data, data + count, block.begin() + 4)) {
    return false;
  }

  std::array<std::uint8_t, 4> copy{kCopyScratchpad, block[1], block[2], block[3]};
  if (!Select()) return false;
  if (tmex().blockStream(sessionHandle(), copy.data(), static_cast<std::int16_t>(copy.size())) !=
      4) {
    return false;
  }
  clock_.Sleep(kCopyWaitMs);
  return true;
}

}  // namespace cellprobe
