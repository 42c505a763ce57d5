#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "battery/BatteryImage.h"
#include "battery/BlockMap.h"
#include "battery/test/ImageBuilder.h"

namespace cellprobe::test {

// Lays the blocks out as chargers do, downwards from `end`: the first block listed ends at `end`,
// the next one ends where it starts, and so on (block data of the usual length, the kit number
// given for block 16). Returns the offset of the lowest block.
std::size_t LayOut(ImageBuilder& b, const std::vector<BlockId>& nearestEndFirst, std::size_t end,
                   const std::string& kit = "QRT1101A");

// Entries 1 to 19 in order.
std::vector<BlockId> AllBlocks();

// Count byte 0x13 and entries 1 to 17 erased.
void DestroyTable(BatteryImage& image);

// Serial number, keys 5 and 9, 365.5 days on the meter, Rs 0.02 ohm and the manufacture date
// copy (2020-03-15) in monitor page 7; no blocks.
ImageBuilder BatteryBase();

}  // namespace cellprobe::test
