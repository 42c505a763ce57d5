#pragma once

// Header-only so that any test program can use it without a library of its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "battery/BatteryImage.h"
#include "battery/BlockMap.h"
#include "battery/test/ImageBuilder.h"

namespace cellprobe::test {
namespace detail {

inline std::vector<std::uint8_t> DataFor(BlockId block, const std::string& kit) {
  if (block == BlockId::kKitNumber) return {kit.begin(), kit.end()};
  return std::vector<std::uint8_t>(UsualBlockLength(block) - 2u, static_cast<std::uint8_t>(block));
}

}  // namespace detail

// Lays the blocks out as chargers do, downwards from `end`: the first block listed ends at `end`,
// the next one ends where it starts, and so on (block data of the usual length, the kit number
// given for block 16). Returns the offset of the lowest block.
inline std::size_t LayOut(ImageBuilder& b, const std::vector<BlockId>& nearestEndFirst,
                          std::size_t end, const std::string& kit = "QRT1101A") {
  for (BlockId block : nearestEndFirst) {
    const std::vector<std::uint8_t> data = detail::DataFor(block, kit);
    end -= data.size() + 2;
    if (block == BlockId::kBatteryStatus) {
      b.StatusBlock(end, 0x04, 0x80);
    } else {
      b.Block(block, end, data);
    }
  }
  return end;
}

// Entries 1 to 19 in order.
inline std::vector<BlockId> AllBlocks() {
  std::vector<BlockId> blocks;
  for (unsigned k = 1; k <= kBlockCount; ++k) blocks.push_back(static_cast<BlockId>(k));
  return blocks;
}

// Count byte 0x13 and entries 1 to 17 erased.
inline void DestroyTable(BatteryImage& image) {
  image[EepromImageOffset(65)] = 0x13;
  for (std::size_t a = 66; a <= 99; ++a) image[EepromImageOffset(a)] = 0xFF;
}

// Serial number, keys 5 and 9, 365.5 days on the meter, Rs 0.02 ohm and the manufacture date
// copy (2020-03-15) in monitor page 7; no blocks.
inline ImageBuilder BatteryBase() {
  ImageBuilder b;
  b.Serial(0x00A1B2C3D4E5).Keys(5, 9);
  b.MonitorLong(1, 0, 31579200).MonitorWord(7, 0, 2000);
  b.MonitorWord(7, 2, b.StoredDateWord(2020, 3, 15));
  return b;
}

}  // namespace cellprobe::test
