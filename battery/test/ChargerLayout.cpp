#include "battery/test/ChargerLayout.h"

namespace cellprobe::test {
namespace {

std::vector<std::uint8_t> DataFor(BlockId block, const std::string& kit) {
  if (block == BlockId::kKitNumber) return {kit.begin(), kit.end()};
  return std::vector<std::uint8_t>(UsualBlockLength(block) - 2u, static_cast<std::uint8_t>(block));
}

}  // namespace

std::size_t LayOut(ImageBuilder& b, const std::vector<BlockId>& nearestEndFirst, std::size_t end,
                   const std::string& kit) {
  for (BlockId block : nearestEndFirst) {
    const std::vector<std::uint8_t> data = DataFor(block, kit);
    end -= data.size() + 2;
    if (block == BlockId::kBatteryStatus) {
      b.StatusBlock(end, 0x04, 0x80);
    } else {
      b.Block(block, end, data);
    }
  }
  return end;
}

std::vector<BlockId> AllBlocks() {
  std::vector<BlockId> blocks;
  for (unsigned k = 1; k <= kBlockCount; ++k) blocks.push_back(static_cast<BlockId>(k));
  return blocks;
}

void DestroyTable(BatteryImage& image) {
  image[EepromImageOffset(65)] = 0x13;
  for (std::size_t a = 66; a <= 99; ++a) image[EepromImageOffset(a)] = 0xFF;
}

ImageBuilder BatteryBase() {
  ImageBuilder b;
  b.Serial(0x00A1B2C3D4E5).Keys(5, 9);
  b.MonitorLong(1, 0, 31579200).MonitorWord(7, 0, 2000);
  b.MonitorWord(7, 2, b.StoredDateWord(2020, 3, 15));
  return b;
}

}  // namespace cellprobe::test
