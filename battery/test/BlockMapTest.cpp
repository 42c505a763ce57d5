#include <gtest/gtest.h>

#include "battery/BlockMap.h"
#include "battery/test/ImageBuilder.h"

namespace cellprobe {
namespace {

using test::ImageBuilder;

TEST(BlockMapTest, BlankImageHasNoBlocksAndBlankRegions) {
  const BatteryImage image = ImageBuilder().Build();
  for (unsigned k = 1; k <= kBlockCount; ++k) EXPECT_FALSE(FindBlock(image, k)) << k;
  EXPECT_EQ(HeaderRegionState(image, 1, 26), RegionState::kBlank);
  EXPECT_EQ(HeaderRegionState(image, 33, 55), RegionState::kBlank);
  EXPECT_EQ(HeaderRegionState(image, 56, 64), RegionState::kBlank);
}

struct FindCase {
  const char* name;
  std::uint8_t count;
  unsigned k;
  std::uint16_t entry;
  std::optional<std::size_t> found;
};

TEST(BlockMapTest, FindBlockFollowsCountAndOffsetRules) {
  const FindCase cases[] = {
      {"inside count", 5, 5, 200, 200},
      {"beyond count", 5, 6, 200, std::nullopt},
      {"count 0xFF", 0xFF, 1, 200, std::nullopt},
      {"count 0", 0, 1, 200, std::nullopt},
      {"offset 511", 19, 19, 511, 511},
      {"offset 512", 19, 19, 512, std::nullopt},
      {"offset 0xFFFF", 19, 3, 0xFFFF, std::nullopt},
      {"offset in header", 19, 2, 0, 0},
      {"count above 19", 0xFE, 19, 300, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder b;
    b.VectorCount(c.count).VectorEntry(c.k, c.entry);
    EXPECT_EQ(FindBlock(b.Build(), c.k), c.found);
  }
  ImageBuilder b;
  b.VectorCount(19);
  EXPECT_FALSE(FindBlock(b.Build(), 0));
  EXPECT_FALSE(FindBlock(b.Build(), 20));
}

TEST(BlockMapTest, FindBlockReadsTheEntryBigEndian) {
  ImageBuilder b;
  b.VectorCount(19).EepromBytes(VectorEntryAddress(7), {0x01, 0x2C});
  EXPECT_EQ(FindBlock(b.Build(), BlockId::kChargeCycleInformation), 300u);
  EXPECT_EQ(VectorEntryAddress(1), 66u);
  EXPECT_EQ(VectorEntryAddress(19), 102u);
}

struct SoundCase {
  const char* name;
  std::size_t offset;
  std::vector<std::uint8_t> bytes;
  bool sound;
};

TEST(BlockMapTest, Soundness) {
  std::vector<std::uint8_t> length33(33, 0);
  length33[0] = 33;
  length33[32] = static_cast<std::uint8_t>(0x5A - 33);
  std::vector<std::uint8_t> length32(32, 0);
  length32[0] = 32;
  length32[31] = static_cast<std::uint8_t>(0x5A - 32);
  const SoundCase cases[] = {
      {"sums to 0x5A", 200, {3, 0x10, 0x5A - 3 - 0x10}, true},
      {"wrong sum", 200, {3, 0x10, 0x5A - 3 - 0x11}, false},
      {"length 0", 200, {0}, false},
      {"length 1", 200, {1}, false},
      {"length 32", 200, length32, true},
      {"length 33 with right sum", 200, length33, false},
      {"ends at 511", 509, {3, 0x10, 0x5A - 3 - 0x10}, true},
      {"runs past 511", 510, {3, 0x10}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder b;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) b.Eeprom(c.offset + i, c.bytes[i]);
    EXPECT_EQ(IsBlockSound(b.Build(), c.offset), c.sound);
  }
  EXPECT_FALSE(IsBlockSound(ImageBuilder().Build(), 512));
}

TEST(BlockMapTest, RepairMakesABlockSound) {
  ImageBuilder b;
  b.EepromBytes(300, {5, 1, 2, 3, 0});
  EXPECT_FALSE(IsBlockSound(b.Build(), 300));
  EXPECT_TRUE(RepairBlockChecksum(b.image(), 300));
  EXPECT_EQ(b.Build()[kEepromOffset + 304], static_cast<std::uint8_t>(0x5A - 11));
  EXPECT_TRUE(IsBlockSound(b.Build(), 300));
}

TEST(BlockMapTest, RepairRefusesLengthsThatCannotFrameABlock) {
  const std::pair<std::size_t, std::uint8_t> cases[] = {{300, 0}, {300, 1}, {300, 33}, {510, 3}};
  for (const auto& [offset, length] : cases) {
    SCOPED_TRACE(length);
    ImageBuilder b;
    b.Eeprom(offset, length);
    const BatteryImage before = b.Build();
    EXPECT_FALSE(RepairBlockChecksum(b.image(), offset));
    EXPECT_EQ(b.Build(), before);
  }
}

TEST(BlockMapTest, RepairWorksOnABareEeprom) {
  std::array<std::uint8_t, kEepromSize> eeprom{};
  eeprom[104] = 4;
  eeprom[105] = 0x20;
  eeprom[106] = 0x30;
  EXPECT_TRUE(RepairBlockChecksum(EepromSpan(eeprom), 104));
  EXPECT_TRUE(IsBlockSound(EepromView(eeprom), 104));
}

struct RegionCase {
  const char* name;
  std::vector<std::uint8_t> bytes;  // at EEPROM 56 to 64
  RegionState state;
};

TEST(BlockMapTest, HeaderRegionStates) {
  const RegionCase cases[] = {
      {"all 0xFF", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, RegionState::kBlank},
      {"mixed 0x00 and 0xFF", {0, 0xFF, 0, 0xFF, 0, 0, 0, 0, 0}, RegionState::kBlank},
      {"sums to zero", {1, 0, 0, 0, 0, 0, 0, 0, 0xFF}, RegionState::kValid},
      {"sums to 256", {0x80, 0x80, 0, 0, 0, 0, 0, 0, 0}, RegionState::kValid},
      {"sums to one", {1, 0, 0, 0, 0, 0, 0, 0, 0}, RegionState::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder b;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) b.Eeprom(56 + i, c.bytes[i]);
    EXPECT_EQ(HeaderRegionState(b.Build(), 56, 64), c.state);
  }
}

TEST(BlockMapTest, BlockTableNamesAndLengths) {
  EXPECT_EQ(UsualBlockLength(BlockId::kKey), 6);
  EXPECT_EQ(UsualBlockLength(BlockId::kDischargeCharacterization), 23);
  EXPECT_EQ(UsualBlockLength(BlockId::kChargeRecovery), 11);
  EXPECT_EQ(BlockNameTextId(BlockId::kKey), 114u);
  EXPECT_EQ(BlockNameTextId(BlockId::kKitNumber), 113u);
  EXPECT_EQ(BlockNameTextId(BlockId::kChargeRetention), 129u);
  EXPECT_EQ(BlockNameTextId(BlockId::kChargeRecovery), 131u);
}

}  // namespace
}  // namespace cellprobe
