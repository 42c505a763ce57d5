#include <gtest/gtest.h>

#include <functional>

#include "battery/BlockMap.h"
#include "sim/builder/test/BuilderFixture.h"

namespace cellprobe::sim {
namespace {

using testing::Build;
using testing::EepromAt;
using testing::FullDescription;

struct DamageCase {
  const char* damage;  // JSON
  std::function<bool(const BatteryImage&)> shows;
};

bool SoundExcept(const BatteryImage& image, BlockId broken) {
  for (unsigned k = 1; k <= kBlockCount; ++k) {
    const auto block = static_cast<BlockId>(k);
    if (block == BlockId::kBatteryStatus) continue;
    const std::optional<std::size_t> offset = FindBlock(image, block);
    if (!offset || IsBlockSound(image, *offset) != (block != broken)) return false;
  }
  return true;
}

TEST(DamageTest, EachNamedDamageShowsInTheImage) {
  const DamageCase cases[] = {
      {R"({"kind": "break-checksum", "block": "reconditioning"})",
       [](const BatteryImage& i) { return SoundExcept(i, BlockId::kReconditioning); }},
      {R"({"kind": "drop-block", "block": "hostId"})",
       [](const BatteryImage& i) {
         return !FindBlock(i, BlockId::kHostId) && FindBlock(i, BlockId::kChargeCycleInformation);
       }},
      {R"({"kind": "set-count", "value": 5})",
       [](const BatteryImage& i) {
         return FindBlock(i, BlockId::kBatteryStatus) && !FindBlock(i, BlockId::kHostId);
       }},
      {R"({"kind": "grow-status-block"})",
       [](const BatteryImage& i) {
         return EepromAt(i, *FindBlock(i, BlockId::kBatteryStatus)) == 16;
       }},
      {R"({"kind": "grow-status-block", "length": 7})",
       [](const BatteryImage& i) {
         return EepromAt(i, *FindBlock(i, BlockId::kBatteryStatus)) == 7;
       }},
      {R"({"kind": "destroy-vector-table"})",
       [](const BatteryImage& i) {
         bool erased = EepromAt(i, 65) == 0x13;
         for (std::size_t a = 66; a <= 99; ++a) erased = erased && EepromAt(i, a) == 0xFF;
         // Entries 18 and 19 are left as they were.
         return erased && FindBlock(i, BlockId::kChargeRecovery) == kBlockAreaStart;
       }},
      {R"({"kind": "merge-tail"})",
       [](const BatteryImage& i) {
         return EepromAt(i, 501) == 11 && EepromAt(i, 509) == 3 && !IsBlockSound(i, 501);
       }},
      {R"({"kind": "zero-sense-resistor"})",
       [](const BatteryImage& i) {
         return i[MonitorImageOffset(7, 0)] == 0 && i[MonitorImageOffset(7, 1)] == 0;
       }},
      {R"({"kind": "break-header", "region": "page1"})",
       [](const BatteryImage& i) {
         return HeaderRegionState(i, 33, 55) == RegionState::kInvalid &&
                HeaderRegionState(i, 1, 26) == RegionState::kValid;
       }},
      {R"({"kind": "break-header", "region": "page0"})",
       [](const BatteryImage& i) { return HeaderRegionState(i, 1, 26) == RegionState::kInvalid; }},
      {R"({"kind": "set-eeprom-byte", "address": 0, "value": 66})",
       [](const BatteryImage& i) { return EepromAt(i, 0) == 66; }},
  };
  BatteryImage healthy;
  std::string error;
  ASSERT_TRUE(Build(FullDescription(), &healthy, &error)) << error;
  for (const DamageCase& c : cases) {
    nlohmann::json description = FullDescription();
    description["damage"] = nlohmann::json::array({nlohmann::json::parse(c.damage)});
    BatteryImage image;
    ASSERT_TRUE(Build(description, &image, &error)) << c.damage << ": " << error;
    EXPECT_TRUE(c.shows(image)) << c.damage;
    EXPECT_FALSE(c.shows(healthy)) << c.damage << " already shows without the damage";
  }
}

}  // namespace
}  // namespace cellprobe::sim
