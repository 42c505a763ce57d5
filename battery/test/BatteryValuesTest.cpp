#include <gtest/gtest.h>

#include <set>

#include "battery/BatteryValues.h"
#include "battery/test/ImageBuilder.h"

namespace cellprobe {
namespace {

TEST(BatteryValuesTest, FieldNamesAreTheRecordsNames) {
  EXPECT_EQ(FieldName(Field::kVectorTableMark), "vectorTableMark");
  EXPECT_EQ(FieldName(Field::kPresentCharge), "presentCharge");
  EXPECT_EQ(FieldName(Field::kDayOfEndOfService), "dayOfEndOfService");
  EXPECT_EQ(FieldName(Field::kSenseResistor), "senseResistor");
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    const std::string_view name = FieldName(static_cast<Field>(i));
    EXPECT_FALSE(name.empty()) << i;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), kFieldCount);
}

TEST(BatteryValuesTest, ListsKeepOrderAndDuplicates) {
  BatteryValues v;
  v.invalidFields = {Field::kPotentialCapacity, Field::kInitialCapacity, Field::kPotentialCapacity};
  EXPECT_TRUE(v.IsInvalid(Field::kPotentialCapacity));
  EXPECT_FALSE(v.IsUnavailable(Field::kPotentialCapacity));
  EXPECT_TRUE(v.IsUnavailableOrInvalid(Field::kInitialCapacity));
  EXPECT_FALSE(v.IsCorrected(Field::kInitialCapacity));
  EXPECT_EQ(v.invalidFields.size(), 3u);
}

TEST(BatteryValuesTest, ResetEmptiesEverything) {
  BatteryValues v;
  v.image = test::HealthyBattery().Build();
  v.vectorTableMark = true;
  v.serialNumber = "X";
  v.manufactureDate = {2020, 1, 1, true};
  v.presentCharge = 5;
  v.chargeAddedHistogram[3] = 1;
  v.correctedFields = {Field::kTemperature};
  v.senseResistor = 0.02f;
  v.Reset();
  const BatteryValues fresh;
  EXPECT_FALSE(v.vectorTableMark);
  EXPECT_TRUE(v.serialNumber.empty());
  EXPECT_FALSE(v.manufactureDate.valid);
  EXPECT_EQ(v.presentCharge, 0u);
  EXPECT_EQ(v.chargeAddedHistogram, fresh.chargeAddedHistogram);
  EXPECT_TRUE(v.correctedFields.empty());
  EXPECT_EQ(v.senseResistor, 0.0f);
  for (std::uint8_t byte : v.image) ASSERT_EQ(byte, 0xFF);
}

}  // namespace
}  // namespace cellprobe
