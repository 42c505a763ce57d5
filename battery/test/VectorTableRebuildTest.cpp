#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "battery/Checks.h"
#include "battery/Codes.h"
#include "battery/Decode.h"
#include "battery/EncryptedFile.h"
#include "battery/ImageAccess.h"
#include "battery/VectorTableRebuild.h"
#include "battery/test/ChargerLayout.h"
#include "battery/test/ImageBuilder.h"
#include "battery/test/TestClock.h"

namespace cellprobe {
namespace {

using test::AllBlocks;
using test::BatteryBase;
using test::DestroyTable;
using test::ImageBuilder;
using test::LayOut;

using test::ClockAt;

class RebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("cellprobe-rebuild-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    agencyList_ = (dir_ / kAgencyKitFile).string();  // absent unless a test writes it
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  bool Rebuild(BatteryValues& values, bool* tail) {
    return RebuildVectorTable(values, tail, agencyList_);
  }

  std::filesystem::path dir_;
  std::string agencyList_;
};

TEST_F(RebuildTest, RestoresTheTableOfAChargerLayout) {
  ImageBuilder b = BatteryBase();
  LayOut(b, AllBlocks(), 512);
  const BatteryImage intact = b.Build();

  BatteryValues values;
  values.image = intact;
  DestroyTable(values.image);
  bool tail = true;
  ASSERT_TRUE(Rebuild(values, &tail));
  EXPECT_FALSE(tail);
  EXPECT_EQ(values.image, intact);
}

TEST_F(RebuildTest, RefusalsLeaveTheImageAsItWas) {
  struct Case {
    const char* why;
    void (*damage)(BatteryImage&);
  };
  const Case cases[] = {
      {"table not destroyed", [](BatteryImage& image) { image[EepromImageOffset(65)] = 0x12; }},
      {"an assigned block is not sound",
       [](BatteryImage& image) { image[EepromImageOffset(511)] ^= 0x01; }},
      {"a candidate fits no entry", [](BatteryImage& image) { image[EepromImageOffset(200)] = 5; }},
      {"a twentieth candidate",
       [](BatteryImage& image) {
         for (std::size_t a = 104; a < 104 + 17 * 4; a += 4) image[EepromImageOffset(a)] = 4;
       }},
      {"nothing to rebuild from",
       [](BatteryImage& image) {
         for (std::size_t a = 104; a < 512; ++a) image[EepromImageOffset(a)] = 0xFF;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ImageBuilder b = BatteryBase();
    LayOut(b, {BlockId::kAgency, BlockId::kInitialDateInformation, BlockId::kKey}, 512);
    BatteryValues values;
    values.image = b.Build();
    DestroyTable(values.image);
    c.damage(values.image);
    const BatteryImage before = values.image;
    bool tail = true;
    EXPECT_FALSE(Rebuild(values, &tail));
    EXPECT_FALSE(tail);
    EXPECT_EQ(values.image, before);
  }
}

TEST_F(RebuildTest, BatteryStatusBlockNeedsNoChecksum) {
  ImageBuilder b = BatteryBase();
  LayOut(b, {BlockId::kAgency, BlockId::kBatteryStatus, BlockId::kHostId}, 512);
  BatteryValues values;
  values.image = b.Build();
  DestroyTable(values.image);
  values.image[EepromImageOffset(512 - 3 - 2)] = 0x33;  // status block data: any value
  bool tail = false;
  ASSERT_TRUE(Rebuild(values, &tail));
  EXPECT_EQ(FindBlock(values.image, BlockId::kBatteryStatus), 512u - 6);
  EXPECT_EQ(FindBlock(values.image, BlockId::kAgency), 509u);
  EXPECT_EQ(FindBlock(values.image, BlockId::kHostId), 512u - 10);
  EXPECT_FALSE(FindBlock(values.image, BlockId::kKey).has_value());
}

// The other blocks of the tail tests: every entry but the two of the damaged tail.
std::vector<BlockId> BlocksBesideTheTail(std::size_t count) {
  std::vector<BlockId> blocks;
  for (unsigned k = 1; k <= kBlockCount && blocks.size() < count; ++k) {
    if (k != 2 && k != 3) blocks.push_back(static_cast<BlockId>(k));
  }
  return blocks;
}

TEST_F(RebuildTest, DamagedTailIsRewrittenWithOneToEighteenCandidates) {
  const ManualClock clock = ClockAt(2021, 3, 15);
  for (std::size_t candidates = 1; candidates <= 18; ++candidates) {
    SCOPED_TRACE(candidates);
    ImageBuilder b = BatteryBase();
    const std::vector<BlockId> others = BlocksBesideTheTail(candidates - 1);
    LayOut(b, others, 501);
    // The 11-byte run at 501: a length byte of 11 over what used to be two blocks.
    for (std::size_t a = 501; a < 512; ++a) b.Eeprom(a, 0x11);
    b.Eeprom(501, 11);

    BatteryValues values;
    values.image = b.Build();
    DestroyTable(values.image);
    Decode(values, clock);  // the rebuild takes "today" from the decoded meter
    bool tail = false;
    ASSERT_TRUE(Rebuild(values, &tail));
    EXPECT_TRUE(tail);
    EXPECT_EQ(FindBlock(values.image, BlockId::kInitialDateInformation), 501u);
    EXPECT_EQ(FindBlock(values.image, BlockId::kAgency), 509u);
    EXPECT_TRUE(IsBlockSound(values.image, 501));
    EXPECT_TRUE(IsBlockSound(values.image, 509));
    EXPECT_EQ(values.image[EepromImageOffset(501)], 8);
    EXPECT_EQ(values.image[EepromImageOffset(509)], 3);

    Decode(values, clock);
    EXPECT_EQ(values.manufactureDate, MakeDate(2020, 3, 15));
    EXPECT_EQ(values.dayOfInitialUse, 365u);  // today by the battery's clock
    EXPECT_EQ(values.dayOfInitialCharge, 0u);
    // Entry 16 holds the built-in agency kit QRT1101A once there are enough blocks for it.
    const bool kitPresent = candidates - 1 >= 14;
    EXPECT_EQ(values.image[EepromImageOffset(510)], kitPresent ? 1 : 0);
  }
}

TEST_F(RebuildTest, NineteenCandidatesAreNotTailDamage) {
  // Every entry but 8 elsewhere; the 11-byte run at 501 is then a sound Reconditioning Block.
  std::vector<BlockId> others;
  for (BlockId block : AllBlocks()) {
    if (block != BlockId::kReconditioning) others.push_back(block);
  }
  for (bool sound : {true, false}) {
    SCOPED_TRACE(sound);
    ImageBuilder b = BatteryBase();
    LayOut(b, others, 501);
    b.Block(BlockId::kReconditioning, 501, std::vector<std::uint8_t>(9, 0x08));
    if (!sound) b.SpoilBlock(501);
    BatteryValues values;
    values.image = b.Build();
    DestroyTable(values.image);
    const BatteryImage before = values.image;
    bool tail = true;
    EXPECT_EQ(Rebuild(values, &tail), sound);
    EXPECT_FALSE(tail);
    if (sound) {
      EXPECT_EQ(FindBlock(values.image, BlockId::kReconditioning), 501u);
      EXPECT_EQ(values.image[EepromImageOffset(501)], 11);
    } else {
      EXPECT_EQ(values.image, before);
    }
  }
}

struct AgencyCase {
  std::string kit;
  std::optional<std::string> listText;  // none: no list file
  std::uint8_t agencyByte;
};

TEST_F(RebuildTest, AgencyByteFollowsTheKitList) {
  const AgencyCase cases[] = {
      {"QRT1101A", std::nullopt, 1},
      {"ZK1234AB", std::nullopt, 0},
      {"ZK1234AB", "\"ZK1234AB\"", 1},
      {"QRT1101A", "\"ZK1234AB\"", 0},
      {"QRT1101A", std::string("\0\"QRT1101A\"", 11), 0},
      {"QRT1101A", "", 1},  // an empty file is no list
  };
  for (const AgencyCase& c : cases) {
    SCOPED_TRACE(c.kit + " / " + c.listText.value_or("no file"));
    std::filesystem::remove(agencyList_);
    if (c.listText) {
      ASSERT_TRUE(
          WriteEncryptedFile(agencyList_, AgencyKitPasswordBytes(),
                             std::vector<std::uint8_t>(c.listText->begin(), c.listText->end())));
    }
    ImageBuilder b = BatteryBase();
    // Entry 7 shares the kit block's length; nearer the end, it takes entry 7 first.
    LayOut(b, {BlockId::kChargeCycleInformation, BlockId::kKitNumber}, 501, c.kit);
    b.Eeprom(501, 11);
    BatteryValues values;
    values.image = b.Build();
    DestroyTable(values.image);
    bool tail = false;
    ASSERT_TRUE(Rebuild(values, &tail));
    EXPECT_EQ(values.image[EepromImageOffset(510)], c.agencyByte);
    EXPECT_TRUE(IsBlockSound(values.image, 509));
  }
}

}  // namespace
}  // namespace cellprobe
