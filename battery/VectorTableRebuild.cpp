#include "battery/VectorTableRebuild.h"

namespace cellprobe {
namespace {

constexpr std::size_t kBlockAreaStart = 104;
constexpr std::size_t kKitNumberEntry = 16;
constexpr std::uint16_t kTailOffset = 501;
constexpr std::uint8_t kTailRunLength = 11;

std::uint8_t EepromByte(const BatteryImage& image, std::size_t address) {
  return image[EepromImageOffset(address)];
}

bool StartsWithKitFamilyLetter(const BatteryImage& image, const RebuildCandidate& candidate) {
  if (candidate.length < 10 || candidate.offset + 1u >= kEepromSize) return false;
  const std::uint8_t first = EepromByte(image, candidate.offset + 1u);
  return first == 'Q' || first == 'W' || first == 'Z';
}

}  // namespace

bool ScanBlockArea(const BatteryImage& image, std::vector<RebuildCandidate>* candidates) {
  candidates->clear();
  std::size_t p = kBlockAreaStart;
  while (p < kEepromSize) {
    const std::uint8_t length = EepromByte(image, p);
    if (length < 3 || length > 32) {
      ++p;
      continue;
    }
    if (candidates->size() == kVectorTableEntries) return false;
    candidates->push_back({length, static_cast<std::uint16_t>(p)});
    p += length;
  }
  return true;
}

bool SplitDamagedTail(std::vector<RebuildCandidate>* candidates) {
  if (candidates->empty() || candidates->size() >= kVectorTableEntries) return false;
  RebuildCandidate& last = candidates->back();
  if (last.length != kTailRunLength || last.offset != kTailOffset) return false;
  last.length = 8;
  candidates->push_back({3, kTailOffset + 8});
  return true;
}

bool AssignCandidates(const BatteryImage& image, const std::vector<RebuildCandidate>& candidates,
                      VectorTable* table) {
  table->fill(kUnassignedEntry);
  for (auto candidate = candidates.rbegin(); candidate != candidates.rend(); ++candidate) {
    std::size_t entry = 0;  // 1-based; 0 while none is found
    for (std::size_t k = 1; k <= kVectorTableEntries && entry == 0; ++k) {
      if ((*table)[k - 1] == kUnassignedEntry && kUsualBlockLengths[k - 1] == candidate->length) {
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

}  // namespace cellprobe
