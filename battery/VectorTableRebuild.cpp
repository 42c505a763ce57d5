#include "battery/VectorTableRebuild.h"

#include <algorithm>
#include <cmath>

#include "battery/Checks.h"
#include "battery/Codes.h"
#include "battery/ImageAccess.h"

namespace cellprobe {
namespace {

constexpr unsigned kKitNumberEntry = static_cast<unsigned>(BlockId::kKitNumber);
constexpr unsigned kBatteryStatusEntry = static_cast<unsigned>(BlockId::kBatteryStatus);
constexpr std::uint16_t kTailOffset = 501;        // Initial Date Information Block, 8 bytes
constexpr std::uint16_t kTailAgencyOffset = 509;  // Agency Block, 3 bytes
constexpr std::uint8_t kTailRunLength = 11;
constexpr std::uint8_t kDateBlockLength = 8;
constexpr std::uint8_t kAgencyBlockLength = 3;

std::uint8_t& EepromAt(BatteryImage& image, std::size_t address) {
  return image[EepromImageOffset(address)];
}

bool StartsWithKitFamilyLetter(const BatteryImage& image, const RebuildCandidate& candidate) {
  if (candidate.length < 10 || candidate.offset + 1u >= kEepromSize) return false;
  const std::uint8_t first = image[EepromImageOffset(candidate.offset + 1u)];
  return first == 'Q' || first == 'W' || first == 'Z';
}

// The kit number bytes of the block at offset, kept inside the EEPROM.
std::vector<std::uint8_t> KitNumberAt(const BatteryImage& image, std::size_t offset) {
  const std::size_t length = image[EepromImageOffset(offset)];
  if (length < 2) return {};
  const std::size_t end = std::min(offset + length - 1, kEepromSize);
  const auto first = image.begin() + static_cast<std::ptrdiff_t>(EepromImageOffset(offset + 1));
  const auto last = image.begin() + static_cast<std::ptrdiff_t>(EepromImageOffset(end));
  return first < last ? std::vector<std::uint8_t>(first, last) : std::vector<std::uint8_t>{};
}

void PutWord(BatteryImage& image, std::size_t address, std::uint16_t word) {
  EepromAt(image, address) = static_cast<std::uint8_t>(word >> 8);
  EepromAt(image, address + 1) = static_cast<std::uint8_t>(word);
}

}  // namespace

bool ScanBlockArea(const BatteryImage& image, std::vector<RebuildCandidate>* candidates) {
  candidates->clear();
  std::size_t p = kBlockAreaStart;
  while (p < kEepromSize) {
    const std::uint8_t length = image[EepromImageOffset(p)];
    if (length < 3 || length > kMaxBlockLength) {
      ++p;
      continue;
    }
    if (candidates->size() == kBlockCount) return false;
    candidates->push_back({length, static_cast<std::uint16_t>(p)});
    p += length;
  }
  return true;
}

bool SplitDamagedTail(std::vector<RebuildCandidate>* candidates) {
  if (candidates->empty() || candidates->size() >= kBlockCount) return false;
  RebuildCandidate& last = candidates->back();
  if (last.length != kTailRunLength || last.offset != kTailOffset) return false;
  last.length = kDateBlockLength;
  candidates->push_back({kAgencyBlockLength, kTailAgencyOffset});
  return true;
}

bool AssignCandidates(const BatteryImage& image, const std::vector<RebuildCandidate>& candidates,
                      VectorTable* table) {
  table->fill(kUnassignedEntry);
  for (auto candidate = candidates.rbegin(); candidate != candidates.rend(); ++candidate) {
    unsigned entry = 0;  // none found yet
    for (unsigned k = 1; k <= kBlockCount && entry == 0; ++k) {
      if ((*table)[k - 1] == kUnassignedEntry &&
          UsualBlockLength(static_cast<BlockId>(k)) == candidate->length) {
        entry = k;
      }
    }
    if (entry == 0 && (*table)[kKitNumberEntry - 1] == kUnassignedEntry &&
        StartsWithKitFamilyLetter(image, *candidate)) {
      entry = kKitNumberEntry;
    }
    if (entry == 0) return false;
    (*table)[entry - 1] = candidate->offset;
  }
  return true;
}

void RewriteTail(BatteryValues& values, const VectorTable& table,
                 const std::string& agencyListPath) {
  BatteryImage& image = values.image;
  const unsigned dayKey = DayKey(image);

  EepromAt(image, kTailOffset) = kDateBlockLength;
  // The monitor keeps the manufacture date code little-endian; the block holds it big-endian.
  EepromAt(image, kTailOffset + 1) = MonitorByte(image, 7, 3);
  EepromAt(image, kTailOffset + 2) = MonitorByte(image, 7, 2);
  const auto today = static_cast<std::uint16_t>(std::trunc(values.etmDays));
  PutWord(image, kTailOffset + 3, EncodeWord(today, dayKey));
  PutWord(image, kTailOffset + 5, EncodeWord(0, dayKey));
  RepairBlockChecksum(image, kTailOffset);

  EepromAt(image, kTailAgencyOffset) = kAgencyBlockLength;
  EepromAt(image, kTailAgencyOffset + 1) = 0;
  const std::uint16_t kitOffset = table[kKitNumberEntry - 1];
  if (kitOffset != kUnassignedEntry && IsAgencyKit(KitNumberAt(image, kitOffset), agencyListPath)) {
    EepromAt(image, kTailAgencyOffset + 1) = 1;
  }
  RepairBlockChecksum(image, kTailAgencyOffset);
}

bool RebuildVectorTable(BatteryValues& values, bool* tailRewritten,
                        const std::string& agencyListPath) {
  *tailRewritten = false;
  if (!VectorTableDestroyed(values.image)) return false;

  std::vector<RebuildCandidate> candidates;
  // An area without any block gives nothing to rebuild from: not a repair.
  if (!ScanBlockArea(values.image, &candidates) || candidates.empty()) return false;
  const bool tailDamaged = SplitDamagedTail(&candidates);
  VectorTable table;
  if (!AssignCandidates(values.image, candidates, &table)) return false;

  const BatteryImage asRead = values.image;
  if (tailDamaged) RewriteTail(values, table, agencyListPath);
  for (unsigned k = 1; k <= kBlockCount; ++k) {
    const std::uint16_t offset = table[k - 1];
    if (offset == kUnassignedEntry || k == kBatteryStatusEntry) continue;
    if (!IsBlockSound(values.image, offset)) {
      values.image = asRead;
      return false;
    }
  }

  for (unsigned k = 1; k <= kBlockCount; ++k) {
    PutWord(values.image, VectorEntryAddress(k), table[k - 1]);
  }
  *tailRewritten = tailDamaged;
  return true;
}

}  // namespace cellprobe
