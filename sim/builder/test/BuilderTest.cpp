#include <gtest/gtest.h>

#include "battery/BlockMap.h"
#include "battery/Codes.h"
#include "sim/builder/test/BuilderFixture.h"
#include "sim/onewire/OneWireCrc.h"

namespace cellprobe::sim {
namespace {

using testing::Build;
using testing::EepromAt;
using testing::EepromWord;
using testing::FullDescription;

class BuiltImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(Build(FullDescription(), &image_, &error)) << error;
    keys_ = KeysOf(image_);
    ASSERT_EQ(keys_.dayKey, 9u);
    ASSERT_EQ(keys_.dateKey, 14u);
  }

  std::size_t Block(BlockId block) {
    const std::optional<std::size_t> offset = FindBlock(image_, block);
    EXPECT_TRUE(offset.has_value()) << static_cast<unsigned>(block);
    return offset.value_or(0);
  }
  std::uint16_t Coded(BlockId block, std::size_t at) {
    return DecodeWord(EepromWord(image_, Block(block) + at), keys_.dayKey);
  }
  unsigned CapacityMah(BlockId block, std::size_t at) {
    const double ohms = 0.02;
    return static_cast<unsigned>(
        DecodeCapacityByte(EepromAt(image_, Block(block) + at), keys_.dayKey) / (ohms * 2048) *
        1000);
  }
  std::uint16_t Monitor(std::size_t page, std::size_t byte) {
    return static_cast<std::uint16_t>(image_[MonitorImageOffset(page, byte)] |
                                      image_[MonitorImageOffset(page, byte + 1)] << 8);
  }

  BatteryImage image_{};
  CodeKeys keys_;
};

TEST_F(BuiltImageTest, RegistrationNumberAndHeader) {
  EXPECT_EQ(image_[0], 0x23);
  EXPECT_EQ(OneWireCrc8(image_.data(), 8), 0);
  EXPECT_EQ(SerialNumberText(image_), "7A0011E5C3B9");
  EXPECT_EQ(HeaderRegionState(image_, 1, 26), RegionState::kValid);
  EXPECT_EQ(HeaderRegionState(image_, 33, 55), RegionState::kValid);
  EXPECT_EQ(HeaderRegionState(image_, 56, 64), RegionState::kBlank);
  EXPECT_EQ(EepromAt(image_, 8) * 25, 2000);
  EXPECT_NEAR(ThermistorToCelsius(EepromAt(image_, 6)), 0.0, 0.5);
  EXPECT_NEAR(ThermistorToCelsius(EepromAt(image_, 7)), 45.0, 0.5);
  EXPECT_EQ(EepromAt(image_, 33), 1);
}

TEST_F(BuiltImageTest, EveryBlockExistsAndIsSoundInTheUsualLayout) {
  EXPECT_EQ(EepromAt(image_, 65), 19);
  for (unsigned k = 1; k <= kBlockCount; ++k) {
    const auto block = static_cast<BlockId>(k);
    const std::size_t offset = Block(block);
    if (block != BlockId::kBatteryStatus) {
      EXPECT_TRUE(IsBlockSound(image_, offset)) << k;
    }
    if (block != BlockId::kKitNumber) {
      EXPECT_EQ(EepromAt(image_, offset), UsualBlockLength(block)) << k;
    }
  }
  EXPECT_EQ(Block(BlockId::kChargeRecovery), kBlockAreaStart);
  EXPECT_EQ(Block(BlockId::kInitialDateInformation), 501u);
  EXPECT_EQ(Block(BlockId::kAgency), 509u);
}

TEST_F(BuiltImageTest, CodedFieldsDecodeToTheDescription) {
  const std::size_t dates = Block(BlockId::kInitialDateInformation);
  const std::uint16_t date = DecodeDateWord(EepromWord(image_, dates + 1), keys_.dateKey);
  EXPECT_EQ(DosDate(date), MakeDate(2024, 3, 18));
  EXPECT_EQ(DecodeDateWord(Monitor(7, 2), keys_.dateKey), date);
  EXPECT_EQ(Coded(BlockId::kInitialDateInformation, 3), 21);
  EXPECT_EQ(Coded(BlockId::kInitialDateInformation, 5), 20);
  EXPECT_EQ((EepromAt(image_, Block(BlockId::kAgency) + 1) - (date & 0xFF)) & 0xFF, 5);

  EXPECT_EQ(Coded(BlockId::kChargeCycleInformation, 1), 212);
  EXPECT_EQ(Coded(BlockId::kChargeCycleInformation, 5), 997);
  EXPECT_EQ(Coded(BlockId::kReconditioning, 1), 9);
  EXPECT_EQ(Coded(BlockId::kReconditioning, 3), 987);
  EXPECT_EQ(static_cast<std::int16_t>(Coded(BlockId::kReconditioning, 7)), -3);
  // Capacities come back to within one ICA count (24.4 mAh with 0.02 ohm).
  EXPECT_NEAR(CapacityMah(BlockId::kReconditioning, 5), 2100, 25);
  EXPECT_NEAR(CapacityMah(BlockId::kReconditioning, 6), 1950, 25);
  EXPECT_NEAR(CapacityMah(BlockId::kReconditioning, 9), 150, 25);
}

TEST_F(BuiltImageTest, PlainFieldsOfTheBlocks) {
  EXPECT_EQ(EepromAt(image_, Block(BlockId::kAdditionalBatteryChargeInformation) + 1), 3);
  EXPECT_EQ(EepromAt(image_, Block(BlockId::kBatteryStatus) + 1), 4);
  EXPECT_EQ(EepromAt(image_, Block(BlockId::kBatteryStatus) + 2), 128);
  EXPECT_EQ(EepromAt(image_, Block(BlockId::kHostId) + 2), 0x24);
  EXPECT_EQ(EepromWord(image_, Block(BlockId::kChargeAddedHistogram) + 1), 212);
  EXPECT_EQ(EepromWord(image_, Block(BlockId::kChargeRemainingHistogram) + 19), 8);
  EXPECT_EQ(EepromWord(image_, Block(BlockId::kEndOfServiceLife) + 11), 1234);
  EXPECT_EQ(EepromWord(image_, Block(BlockId::kNonSmartCycles) + 3), 435);
  EXPECT_EQ(EepromAt(image_, Block(BlockId::kErrorTracking) + 5), 2);
  EXPECT_EQ(EepromAt(image_, Block(BlockId::kChargeRetention) + 1), 70);
  EXPECT_EQ(EepromAt(image_, Block(BlockId::kCalibration) + 1), 120);
  const std::size_t kit = Block(BlockId::kKitNumber);
  EXPECT_EQ(EepromAt(image_, kit), 10);
  EXPECT_EQ(std::string(image_.begin() + static_cast<std::ptrdiff_t>(EepromImageOffset(kit + 1)),
                        image_.begin() + static_cast<std::ptrdiff_t>(EepromImageOffset(kit + 9))),
            "QRT2210A");
}

TEST_F(BuiltImageTest, MonitorRegisters) {
  // -4.75 degrees: byte 1 / 256 + byte 2 as a signed byte.
  EXPECT_EQ(image_[MonitorImageOffset(0, 2)], 0xFB);
  EXPECT_EQ(image_[MonitorImageOffset(0, 1)], 0x40);
  EXPECT_EQ(Monitor(0, 3), 799);  // (8.12 - 0.135) * 100, rounded
  // Elapsed time: 999 days and 9.5 hours to the reference moment, less 1.5 days of drift.
  const std::uint32_t etm = Monitor(1, 0) | static_cast<std::uint32_t>(Monitor(1, 2)) << 16;
  EXPECT_EQ(etm, 999u * 86400 + 9 * 3600 + 1800 - 129600);
  EXPECT_EQ(image_[MonitorImageOffset(1, 4)], 61);  // 1500 mAh * 40.96 / 1000
  EXPECT_EQ(Monitor(6, 2), 997);
  EXPECT_EQ(image_[MonitorImageOffset(6, 4)], 7);
  EXPECT_EQ(Monitor(7, 0), 2000);
  EXPECT_EQ(Monitor(7, 4), 435);
  EXPECT_EQ(Monitor(7, 6), 418);
}

TEST(BuilderLayoutTest, BlocksGoWhereTheDescriptionPutsThem) {
  nlohmann::json description = FullDescription();
  description["blocks"] = nlohmann::json::parse(
      R"(["batteryStatus", {"block": "reconditioning", "offset": 300}, "kitNumber"])");
  description["vectorCount"] = 16;
  BatteryImage image;
  std::string error;
  ASSERT_TRUE(Build(description, &image, &error)) << error;
  EXPECT_EQ(FindBlock(image, BlockId::kBatteryStatus), 104u);
  EXPECT_EQ(FindBlock(image, BlockId::kReconditioning), 300u);
  EXPECT_EQ(FindBlock(image, BlockId::kKitNumber), 311u);
  EXPECT_FALSE(FindBlock(image, BlockId::kAgency).has_value());
  EXPECT_EQ(EepromAt(image, 65), 16);
  EXPECT_EQ(EepromAt(image, 200), 0xFF);  // erased between blocks
}

struct BadField {
  const char* pointer;
  const char* value;  // JSON
  const char* message;
};

TEST(BuilderErrorTest, BadDescriptionsNameTheField) {
  const BadField cases[] = {
      {"/ratedCapacityMah", "2010", "ratedCapacityMah: must be a multiple of 25"},
      {"/reconditioning/trigger", "40000",
       "reconditioning.trigger: must be a whole number from -32768 to 32767"},
      {"/serialNumber", "\"12345\"", "serialNumber: must be 12 hexadecimal digits"},
      {"/manufactureDate", "\"2024-02-30\"", "manufactureDate: must be a calendar date"},
      {"/chemistry", "\"LiFe\"", "chemistry: must be NiCd, NiMH"},
      {"/monitor/temperatureC", "\"warm\"", "monitor.temperatureC: must be a number from -55"},
      {"/monitor/presentChargeMah", "9000", "monitor.presentChargeMah: 9000 mAh is more than"},
      {"/reconditioning/potentialCapacityMah", "9000",
       "reconditioning.potentialCapacityMah: 9000 mAh is more than the capacity code holds"},
      {"/reconditioning/colour", "1", "reconditioning.colour: unknown field"},
      {"/chargeAddedHistogram", "[1, 2]", "chargeAddedHistogram: must be a list of 10"},
      {"/reconditioningWeights/3", "256",
       "reconditioningWeights[3]: must be a whole number from 0"},
      {"/hostSoftwareVersion", "\"two\"", "hostSoftwareVersion: must be MAJOR.MINOR"},
      {"/monitor/elapsedTimeMeter", "{}", "monitor.elapsedTimeMeter: needs either seconds or asOf"},
      {"/monitor/elapsedTimeMeter/asOf", "\"yesterday\"", "monitor.elapsedTimeMeter.asOf: must be"},
      {"/blocks", "[\"key\", \"nope\"]", "blocks[1]: unknown block \"nope\""},
      {"/blocks", "[\"key\", \"key\"]", "blocks[1]: block \"key\" is listed twice"},
      {"/blocks", "[{\"block\": \"key\", \"offset\": 508}]",
       "blocks[0] (key): at offset 508 its 6 bytes run past the end of the EEPROM"},
      {"/blocks",
       "[{\"block\": \"key\", \"offset\": 200}, {\"block\": \"agency\", \"offset\": 203}]",
       "blocks[1] (agency): at offset 203 it overlaps blocks[0] (key)"},
      {"/blocks", "[{\"block\": \"key\", \"offset\": 50}]",
       "blocks[0].offset: must be a whole number from 104 to 511"},
      {"/damage", "[{\"kind\": \"explode\"}]", "damage[0].kind: unknown damage \"explode\""},
      {"/damage", "[{\"kind\": \"break-checksum\", \"block\": \"batteryStatus\"}]",
       "damage[0] (break-checksum): the block has no checksum byte to break"},
      {"/damage",
       "[{\"kind\": \"drop-block\", \"block\": \"hostId\"}, {\"kind\": \"break-checksum\", "
       "\"block\": \"hostId\"}]",
       "damage[1] (break-checksum): the block is not in the vector table"},
      {"/damage", "[{\"kind\": \"destroy-vector-table\"}, {\"kind\": \"merge-tail\"}]",
       "damage[1] (merge-tail): needs the Initial Date Information Block at 501"},
  };
  for (const BadField& c : cases) {
    nlohmann::json description = FullDescription();
    description[nlohmann::json::json_pointer(c.pointer)] = nlohmann::json::parse(c.value);
    BatteryImage image;
    image.fill(0x11);
    std::string error;
    EXPECT_FALSE(Build(description, &image, &error)) << c.pointer;
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << "got: " << error;
    EXPECT_EQ(image[0], 0x11) << "the output is untouched on failure";
  }
}

TEST(BuilderErrorTest, MissingRequiredFieldsAndBrokenJson) {
  BatteryImage image;
  std::string error;
  EXPECT_FALSE(BuildBatteryImage("{\"manufactureDate\": \"2024-03-18\"}", &image, &error));
  EXPECT_EQ(error.rfind("serialNumber: is required", 0), 0u) << error;
  EXPECT_FALSE(BuildBatteryImage("{\"serialNumber\": \"000000000001\"", &image, &error));
  EXPECT_EQ(error.rfind("the description is not valid JSON", 0), 0u) << error;
  EXPECT_FALSE(BuildBatteryImage("[1, 2]", &image, &error));
  EXPECT_EQ(error, "the description: must be an object");
  EXPECT_FALSE(BuildBatteryImage("{\"serialNumber\": 56E78828}", &image, &error));
  EXPECT_EQ(error, "the description is not valid JSON (a number is out of range)");
}

}  // namespace
}  // namespace cellprobe::sim
