#include "battery/BlockMap.h"

#include <array>

namespace cellprobe {
namespace {

struct BlockInfo {
  std::uint8_t usualLength;
  unsigned nameTextId;
};

constexpr std::array<BlockInfo, kBlockCount> kBlocks{{
    {6, 114},   // Key Block
    {3, 115},   // Agency Block
    {8, 116},   // Initial Date Information Block
    {12, 117},  // Additional Battery Charge Information Block
    {3, 118},   // Battery Status Block
    {4, 119},   // Host ID Block
    {10, 120},  // Charge Cycle Information Block
    {11, 121},  // Reconditioning Block
    {12, 122},  // Reconditioning Weighting Block
    {22, 123},  // Charge Added Histogram Block
    {22, 124},  // Charge Remaining Histogram Block
    {15, 125},  // End of Service Life Block
    {13, 126},  // Non-Smart Cycles Block
    {7, 127},   // Error Tracking Block
    {23, 128},  // Discharge Characterization Block
    {10, 113},  // Kit Number Block
    {4, 129},   // Charge Retention Block
    {4, 130},   // Calibration Block
    {11, 131},  // Charge Recovery Block
}};

BlockInfo InfoOf(BlockId block) {
  const auto k = static_cast<unsigned>(block);
  if (k < 1 || k > kBlockCount) return BlockInfo{0, 0};
  return kBlocks[k - 1];
}

}  // namespace

std::uint8_t UsualBlockLength(BlockId block) {
  return InfoOf(block).usualLength;
}

unsigned BlockNameTextId(BlockId block) {
  return InfoOf(block).nameTextId;
}

std::optional<std::size_t> FindBlock(EepromView eeprom, unsigned k) {
  if (k < 1 || k > kBlockCount) return std::nullopt;
  const std::uint8_t count = eeprom[kVectorCountAddress];
  if (count == kNoVectorTable || count < k) return std::nullopt;
  const std::size_t entry = VectorEntryAddress(k);
  const std::size_t offset = std::size_t{eeprom[entry]} << 8 | eeprom[entry + 1];
  if (offset >= kEepromSize) return std::nullopt;
  return offset;
}

std::optional<std::size_t> FindBlock(const BatteryImage& image, unsigned k) {
  return FindBlock(EepromOf(image), k);
}

bool IsBlockSound(EepromView eeprom, std::size_t offset) {
  if (offset >= kEepromSize) return false;
  const std::size_t length = eeprom[offset];
  if (length > kMaxBlockLength || offset + length > kEepromSize) return false;
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < length; ++i)
    sum = static_cast<std::uint8_t>(sum + eeprom[offset + i]);
  return sum == kBlockChecksum;
}

bool IsBlockSound(const BatteryImage& image, std::size_t offset) {
  return IsBlockSound(EepromOf(image), offset);
}

bool RepairBlockChecksum(EepromSpan eeprom, std::size_t offset) {
  if (offset >= kEepromSize) return false;
  const std::size_t length = eeprom[offset];
  if (length < 2 || length > kMaxBlockLength || offset + length > kEepromSize) return false;
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; ++i) {
    sum = static_cast<std::uint8_t>(sum + eeprom[offset + i]);
  }
  eeprom[offset + length - 1] = static_cast<std::uint8_t>(kBlockChecksum - sum);
  return true;
}

bool RepairBlockChecksum(BatteryImage& image, std::size_t offset) {
  return RepairBlockChecksum(EepromOf(image), offset);
}

RegionState HeaderRegionState(EepromView eeprom, std::size_t first, std::size_t last) {
  bool blank = true;
  std::uint8_t sum = 0;
  for (std::size_t a = first; a <= last && a < kEepromSize; ++a) {
    const std::uint8_t byte = eeprom[a];
    blank = blank && (byte == 0x00 || byte == 0xFF);
    sum = static_cast<std::uint8_t>(sum + byte);
  }
  if (blank) return RegionState::kBlank;
  return sum == 0 ? RegionState::kValid : RegionState::kInvalid;
}

RegionState HeaderRegionState(const BatteryImage& image, std::size_t first, std::size_t last) {
  return HeaderRegionState(EepromOf(image), first, last);
}

}  // namespace cellprobe
