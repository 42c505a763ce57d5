#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "battery/AgencyKits.h"
#include "battery/BatteryImage.h"
#include "battery/BatteryValues.h"
#include "battery/BlockMap.h"

namespace cellprobe {

inline constexpr std::uint16_t kUnassignedEntry = 0xFFFF;

// The rebuilt table: entry k (1 to 19) at index k - 1, an EEPROM offset or kUnassignedEntry.
using VectorTable = std::array<std::uint16_t, kBlockCount>;

// Something in the block area that looks like a block: its length byte and EEPROM offset.
struct RebuildCandidate {
  std::uint8_t length = 0;
  std::uint16_t offset = 0;
  friend bool operator==(const RebuildCandidate&, const RebuildCandidate&) = default;
};

// Scans the block area (EEPROM 104 to 511) for runs that start with a length byte of 3 to 32,
// stepping over each one. A table holds 19 blocks at most, so a scan that meets a 20th
// candidate gives false: such an area cannot be rebuilt without dropping one of them.
bool ScanBlockArea(const BatteryImage& image, std::vector<RebuildCandidate>* candidates);

// The known damage at the end of the EEPROM: the Initial Date Information Block (8 bytes at 501)
// and the Agency Block (3 bytes at 509) read as one 11-byte run. With 1 to 18 candidates and
// such a last candidate, splits it back into two and gives true.
bool SplitDamagedTail(std::vector<RebuildCandidate>* candidates);

// Gives each candidate, from the last to the first, the first free entry of its usual length;
// failing that, entry 16 (Kit Number Block) when the candidate is 10 bytes or longer and its
// first data byte is a kit-number family letter. False when a candidate fits no entry.
bool AssignCandidates(const BatteryImage& image, const std::vector<RebuildCandidate>& candidates,
                      VectorTable* table);

// Writes a fresh Initial Date Information Block (8 bytes at 501: the manufacture date copy from
// monitor page 7, first use today by the battery's clock, no initial charge) and Agency Block
// (3 bytes at 509, 1 when the kit number of entry 16 is an agency kit, else 0).
void RewriteTail(BatteryValues& values, const VectorTable& table,
                 const std::string& agencyListPath = kAgencyKitFile);

// Rebuilds the destroyed vector table of values.image from the blocks still in the block area.
// Accepted only when the table is destroyed, the scan finds 1 to 19 candidates, every candidate
// has an entry and every assigned block but the Battery Status Block is sound; then entries 1 to
// 19 are written into the image (count stays 0x13) and *tailRewritten tells whether EEPROM 501 to
// 511 were rewritten as well. When not accepted, the image is left exactly as it was.
bool RebuildVectorTable(BatteryValues& values, bool* tailRewritten,
                        const std::string& agencyListPath = kAgencyKitFile);

}  // namespace cellprobe
