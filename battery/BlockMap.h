#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "battery/BatteryImage.h"
#include "battery/ImageAccess.h"

namespace cellprobe {

// The blocks that the vector table points to; the value is the table entry number.
enum class BlockId : unsigned {
  kKey = 1,
  kAgency = 2,
  kInitialDateInformation = 3,
  kAdditionalBatteryChargeInformation = 4,
  kBatteryStatus = 5,
  kHostId = 6,
  kChargeCycleInformation = 7,
  kReconditioning = 8,
  kReconditioningWeighting = 9,
  kChargeAddedHistogram = 10,
  kChargeRemainingHistogram = 11,
  kEndOfServiceLife = 12,
  kNonSmartCycles = 13,
  kErrorTracking = 14,
  kDischargeCharacterization = 15,
  kKitNumber = 16,
  kChargeRetention = 17,
  kCalibration = 18,
  kChargeRecovery = 19,
};

inline constexpr unsigned kBlockCount = 19;

// EEPROM layout of the header.
inline constexpr std::size_t kVectorCountAddress = 65;
inline constexpr std::uint8_t kNoVectorTable = 0xFF;
inline constexpr std::size_t kBlockAreaStart = 104;
inline constexpr std::uint8_t kBlockChecksum = 0x5A;
inline constexpr std::uint8_t kMaxBlockLength = 32;
inline constexpr std::uint8_t kStatusBlockLength = 3;

// EEPROM address of the high byte of vector table entry k (1 to 19).
constexpr std::size_t VectorEntryAddress(unsigned k) {
  return 64 + 2 * std::size_t{k};
}

// The length byte ZELVAR chargers write for each block (the Kit Number Block's varies).
std::uint8_t UsualBlockLength(BlockId block);
// The string table number of the block's name.
unsigned BlockNameTextId(BlockId block);

// EEPROM offset of block k when it exists: the table is present, counts at least k entries, and
// entry k points inside the EEPROM. Entries outside 1 to 19 never exist.
std::optional<std::size_t> FindBlock(EepromView eeprom, unsigned k);
std::optional<std::size_t> FindBlock(const BatteryImage& image, unsigned k);
inline std::optional<std::size_t> FindBlock(const BatteryImage& image, BlockId block) {
  return FindBlock(image, static_cast<unsigned>(block));
}

// A block is sound when its length byte L is below 33, it ends inside the EEPROM and its L bytes
// add up to 0x5A modulo 256.
bool IsBlockSound(EepromView eeprom, std::size_t offset);
bool IsBlockSound(const BatteryImage& image, std::size_t offset);

// Sets the block's last byte so that the block is sound again. Refuses (false, nothing written)
// when the length byte cannot frame a block at that offset: below 2 (no checksum byte apart from
// the length byte), above 32, or running past the EEPROM's end.
bool RepairBlockChecksum(EepromSpan eeprom, std::size_t offset);
bool RepairBlockChecksum(BatteryImage& image, std::size_t offset);

// A header region is blank when every byte is 0x00 or 0xFF, valid when its bytes add up to 0
// modulo 256, otherwise invalid.
enum class RegionState { kBlank, kValid, kInvalid };
// EEPROM addresses first to last inclusive; addresses past 511 are not part of any region.
RegionState HeaderRegionState(EepromView eeprom, std::size_t first, std::size_t last);
RegionState HeaderRegionState(const BatteryImage& image, std::size_t first, std::size_t last);

}  // namespace cellprobe
