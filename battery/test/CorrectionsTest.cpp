#include <gtest/gtest.h>

#include "battery/Corrections.h"
#include "battery/Decode.h"
#include "battery/EepromBackup.h"
#include "battery/ImageAccess.h"
#include "battery/test/ImageBuilder.h"

namespace cellprobe {
namespace {

using test::HealthyBattery;
using test::ImageBuilder;

LocalDateTime At(int year, int month, int day, int hour = 12, int minute = 0, int second = 0,
                 int millisecond = 0) {
  LocalDateTime now;
  now.year = year;
  now.month = month;
  now.day = day;
  now.hour = hour;
  now.minute = minute;
  now.second = second;
  now.millisecond = millisecond;
  return now;
}

BatteryValues Decoded(const BatteryImage& image, const LocalDateTime& now) {
  ManualClock clock;
  clock.SetLocalNow(now);
  BatteryValues values;
  values.image = image;
  Decode(values, clock);
  return values;
}

std::uint32_t MonitorLong(const BatteryImage& image, std::size_t page, std::size_t byte) {
  return MonitorWord(image, page, byte) |
         static_cast<std::uint32_t>(MonitorWord(image, page, byte + 2)) << 16;
}

BatteryWrite Eeprom(std::uint16_t address, std::uint16_t length, FieldList marks = {},
                    bool needsPrevious = false) {
  return {BatteryDevice::kEeprom, address, length, std::move(marks), needsPrevious};
}
BatteryWrite Page(std::uint16_t page, FieldList marks = {}, bool needsPrevious = false) {
  return {BatteryDevice::kMonitor, static_cast<std::uint16_t>(page * 8), 8, std::move(marks),
          needsPrevious};
}

TEST(ShiftDayTest, DaysKeepTheirAgeAndNeverPassToday) {
  struct Case {
    std::uint32_t day, oldDay, newDay, shifted;
  };
  const Case cases[] = {
      {95, 100, 103, 98},    // 5 days before the old counter day: new day - 5
      {0, 100, 103, 0},      // never stays never
      {99, 100, 50, 49},     // the clock moved back
      {100, 100, 103, 100},  // not before the old day: only capped
      {120, 100, 103, 103},  // after today: capped to today
      {10, 100, 80, 10},     // new day not past the age: kept
      {10, 100, 90, 10},    {10, 100, 91, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShiftDay(c.day, c.oldDay, c.newDay), c.shifted)
        << c.day << " " << c.oldDay << " " << c.newDay;
  }
}

TEST(FactoryClockValuesTest, AgeToTheNearestSecond) {
  const BatteryValues values = Decoded(HealthyBattery().Build(), At(2021, 3, 15));
  const std::uint32_t year = 365 * 86400 + 12 * 3600;
  EXPECT_EQ(FactoryClockValuesOf(values, At(2021, 3, 15, 12, 0, 0, 499))->etmSeconds, year);
  EXPECT_EQ(FactoryClockValuesOf(values, At(2021, 3, 15, 12, 0, 0, 500))->etmSeconds, year + 1);
  EXPECT_EQ(FactoryClockValuesOf(values, At(2021, 3, 15))->dayOfInitialUse, 365);
  EXPECT_FALSE(FactoryClockValuesOf(values, At(2020, 3, 14)).has_value());
  EXPECT_FALSE(FactoryClockValuesOf(values, At(2020, 3, 15, 0)).has_value());

  BatteryValues undated = values;
  undated.manufactureDate = BatteryDate{};
  EXPECT_FALSE(FactoryClockValuesOf(undated, At(2021, 3, 15)).has_value());
}

TEST(ClockCorrectionTest, FactoryValuesAndWhatToWrite) {
  ImageBuilder b = HealthyBattery();
  b.MonitorLong(1, 0, 300 * 86400);  // the battery's clock is wrong
  const LocalDateTime now = At(2021, 3, 15, 12, 0, 0, 600);
  BatteryValues values = Decoded(b.Build(), now);

  std::vector<BatteryWrite> writes;
  ASSERT_TRUE(ApplyClockCorrection(values, now, &writes));
  const std::vector<BatteryWrite> expected = {
      Page(1),
      Eeprom(245, 7, {}, true),
      Page(6, {Field::kDaysSinceRemoval}),
      Eeprom(113, 8, {Field::kFirstUseDate, Field::kDayOfInitialCharge}),
      Eeprom(140, 10, {Field::kDayOfLastCharge}),
      Eeprom(150, 11, {Field::kDaysSinceReconditioning}),
      Eeprom(217, 15, {Field::kDayOfEndOfService}),
  };
  EXPECT_EQ(writes, expected);
  for (std::size_t offset : {113u, 140u, 150u, 217u, 245u}) {
    EXPECT_TRUE(IsBlockSound(values.image, offset)) << offset;
  }

  const BatteryValues after = Decoded(values.image, now);
  EXPECT_EQ(after.etmSeconds, 365u * 86400 + 12 * 3600 + 1);
  EXPECT_EQ(after.dayOfInitialUse, 365u);
  EXPECT_EQ(after.firstUseDate, MakeDate(2021, 3, 15));
  EXPECT_EQ(after.dayOfInitialCharge, 0u);
  EXPECT_EQ(after.dayOfLastCharge, 0u);
  EXPECT_EQ(after.dayOfLastReconditioning, 0u);
  EXPECT_EQ(after.dayOfEndOfService, 0u);
  EXPECT_EQ(after.lastKnownSeconds, 0u);
  EXPECT_EQ(EepromByteAt(values.image, 246), 1);  // ETM error counter
  EXPECT_TRUE(after.blockErrorText.empty());
}

TEST(ClockCorrectionTest, FullEtmErrorCounterStaysAndIsNotWritten) {
  ImageBuilder b = HealthyBattery();
  b.Block(BlockId::kErrorTracking, 245, {0xFF, 0, 0, 0, 0});
  BatteryValues values = Decoded(b.Build(), At(2021, 3, 15));
  std::vector<BatteryWrite> writes;
  ASSERT_TRUE(ApplyClockCorrection(values, At(2021, 3, 15), &writes));
  EXPECT_EQ(EepromByteAt(values.image, 246), 0xFF);
  EXPECT_EQ(writes.size(), 6u);
  EXPECT_EQ(writes[1], Page(6, {Field::kDaysSinceRemoval}));
}

TEST(ClockCorrectionTest, MissingOrShortBlocksAreSkipped) {
  ImageBuilder b = HealthyBattery();
  b.VectorEntry(7, 0xFFFF);                        // no Charge Cycle Information Block
  b.Block(BlockId::kReconditioning, 150, {1, 2});  // too short for the day at offset 3
  BatteryValues values = Decoded(b.Build(), At(2021, 3, 15));
  const BatteryImage before = values.image;
  std::vector<BatteryWrite> writes;
  ASSERT_TRUE(ApplyClockCorrection(values, At(2021, 3, 15), &writes));
  for (const BatteryWrite& write : writes) {
    EXPECT_NE(write.address, 140);
    EXPECT_NE(write.address, 150);
  }
  for (std::size_t a = 150; a < 154; ++a) {
    EXPECT_EQ(EepromByteAt(values.image, a), EepromByteAt(before, a));
  }
}

TEST(ClockCorrectionTest, NoManufactureDateChangesNothing) {
  ImageBuilder b = HealthyBattery();
  b.Block(BlockId::kInitialDateInformation, 113, {0, 0, 0, 0, 0, 0});  // date word 0: invalid
  BatteryValues values = Decoded(b.Build(), At(2021, 3, 15));
  const BatteryImage before = values.image;
  std::vector<BatteryWrite> writes;
  EXPECT_FALSE(ApplyClockCorrection(values, At(2021, 3, 15), &writes));
  EXPECT_FALSE(ApplyClockUpdate(values, At(2021, 3, 15), VectorTableState::kSound, &writes));
  EXPECT_EQ(values.image, before);
  EXPECT_TRUE(writes.empty());
}

TEST(ClockUpdateTest, LastKnownTimeKeepsItsDistanceToTheMeter) {
  ImageBuilder b = HealthyBattery();
  b.MonitorLong(1, 0, 100000).MonitorWord(6, 2, 1).Monitor(6, 4, 1).Monitor(6, 5, 0);
  const LocalDateTime now = At(2020, 3, 17, 7, 33, 20);  // 200000 s after manufacture
  BatteryValues values = Decoded(b.Build(), now);
  ASSERT_EQ(values.lastKnownSeconds, 90000u);
  std::vector<BatteryWrite> writes;
  ASSERT_TRUE(ApplyClockUpdate(values, now, VectorTableState::kSound, &writes));
  EXPECT_EQ(MonitorLong(values.image, 1, 0), 200000u);
  EXPECT_EQ(MonitorWord(values.image, 6, 2), 2);
  EXPECT_EQ(MonitorByte(values.image, 6, 4), 4);
  EXPECT_EQ(MonitorByte(values.image, 6, 5), 46);
}

TEST(ClockUpdateTest, DayValuesMoveWithTheMeter) {
  // The meter says 365.5 days; the computer says 368.5.
  const LocalDateTime now = At(2021, 3, 18);
  BatteryValues values = Decoded(HealthyBattery().Build(), now);
  std::vector<BatteryWrite> writes;
  ASSERT_TRUE(ApplyClockUpdate(values, now, VectorTableState::kSound, &writes));
  const std::vector<BatteryWrite> expected = {Page(1),
                                              Page(6, {}, true),
                                              Eeprom(113, 8, {}, true),
                                              Eeprom(140, 10, {}, true),
                                              Eeprom(150, 11, {}, true),
                                              Eeprom(217, 15, {}, true)};
  EXPECT_EQ(writes, expected);

  const BatteryValues after = Decoded(values.image, now);
  EXPECT_EQ(after.etmSeconds, 368u * 86400 + 12 * 3600);
  EXPECT_EQ(after.dayOfInitialUse, 13u);
  EXPECT_EQ(after.dayOfInitialCharge, 13u);
  EXPECT_EQ(after.dayOfLastCharge, 363u);  // 5 days before the old counter day
  EXPECT_EQ(after.dayOfLastReconditioning, 353u);
  EXPECT_EQ(after.dayOfEndOfService, 0u);  // never stays never
  EXPECT_EQ(after.lastKnownDay, 363u);
  EXPECT_TRUE(after.blockErrorText.empty());
}

TEST(ClockUpdateTest, DistrustedDaysAndUnrepairedTablesAreLeftAlone) {
  ImageBuilder b = HealthyBattery();
  b.SpoilBlock(140);  // day of last charge invalid
  const LocalDateTime now = At(2021, 3, 18);
  BatteryValues values = Decoded(b.Build(), now);
  const BatteryImage before = values.image;
  std::vector<BatteryWrite> writes;
  ASSERT_TRUE(ApplyClockUpdate(values, now, VectorTableState::kDestroyed, &writes));
  for (const BatteryWrite& write : writes) {
    EXPECT_NE(write.address, 113);  // the rebuilt table's date block is not shifted
    EXPECT_NE(write.address, 140);
  }
  for (std::size_t a = 113; a < 150; ++a) {
    EXPECT_EQ(EepromByteAt(values.image, a), EepromByteAt(before, a)) << a;
  }
}

TEST(AccumulatorRestoreTest, LastKnownCopiesGoBackIntoTheMonitor) {
  ImageBuilder b = HealthyBattery();  // last known: charge 900, discharge 800
  b.MonitorWord(7, 4, 950).MonitorWord(7, 6, 0);
  b.Block(BlockId::kErrorTracking, 245, {0, 0, 0, 7, 0xFF});
  BatteryImage image = b.Build();
  std::vector<BatteryWrite> writes;
  ASSERT_TRUE(ApplyAccumulatorRestore(image, true, true, &writes));
  EXPECT_EQ(writes, (std::vector<BatteryWrite>{Page(7), Eeprom(245, 7, {}, true)}));
  EXPECT_EQ(MonitorWord(image, 7, 4), 900);
  EXPECT_EQ(MonitorWord(image, 7, 6), 800);
  EXPECT_EQ(EepromByteAt(image, 249), 8);     // charge accumulator error counter
  EXPECT_EQ(EepromByteAt(image, 250), 0xFF);  // a full counter stays full
  EXPECT_TRUE(IsBlockSound(image, 245));
  const BatteryValues after = Decoded(image, At(2021, 3, 15));
  EXPECT_EQ(after.chargeAccumulatorMah, after.lastKnownChargeMah);
  EXPECT_EQ(after.dischargeAccumulatorMah, after.lastKnownDischargeMah);

  // Only the detected error's counter moves.
  image = b.Build();
  ASSERT_TRUE(ApplyAccumulatorRestore(image, false, true, &writes));
  EXPECT_EQ(EepromByteAt(image, 249), 7);
}

TEST(AccumulatorRestoreTest, NeedsTheNonSmartCyclesBlock) {
  ImageBuilder b = HealthyBattery();
  b.VectorEntry(14, 0xFFFF);
  BatteryImage image = b.Build();
  std::vector<BatteryWrite> writes;
  ASSERT_TRUE(ApplyAccumulatorRestore(image, true, false, &writes));
  EXPECT_EQ(writes, std::vector<BatteryWrite>{Page(7)});

  b.VectorEntry(13, 0xFFFF);
  image = b.Build();
  EXPECT_FALSE(ApplyAccumulatorRestore(image, true, false, &writes));
  EXPECT_EQ(image, b.Build());
}

TEST(NonSmartLimitTest, InitialUseCyclesAboveNineBecomeNine) {
  for (std::uint8_t cycles : {3, 9, 10, 12, 255}) {
    SCOPED_TRACE(static_cast<int>(cycles));
    ImageBuilder b = HealthyBattery();
    b.Block(BlockId::kNonSmartCycles, 232, {0, 100, 3, 132, 3, 32, 0, 12, cycles, 1, 50});
    BatteryValues values = Decoded(b.Build(), At(2021, 3, 15));
    std::vector<BatteryWrite> writes;
    ApplyNonSmartLimit(values, &writes);
    if (cycles > 9) {
      EXPECT_EQ(writes, std::vector<BatteryWrite>{Eeprom(232, 13)});
      EXPECT_EQ(EepromByteAt(values.image, 241), 9);
      EXPECT_TRUE(IsBlockSound(values.image, 232));
    } else {
      EXPECT_TRUE(writes.empty());
      EXPECT_EQ(values.image, b.Build());
    }
  }
}

TEST(VectorTableWritesTest, CountAndEntriesThenTheTail) {
  BatteryImage image = HealthyBattery().Build();
  image[EepromImageOffset(65)] = 0x13;
  EXPECT_EQ(VectorTableWrites(image, false), std::vector<BatteryWrite>{Eeprom(65, 39)});
  EXPECT_EQ(VectorTableWrites(image, true),
            (std::vector<BatteryWrite>{Eeprom(65, 39), Eeprom(501, 11, {}, true)}));
  const auto data = WriteData(image, Eeprom(501, 11));
  EXPECT_EQ(data.size(), 11u);
  EXPECT_EQ(data.data(), image.data() + 8 + 501);
  EXPECT_EQ(WriteData(image, Page(7)).data(), image.data() + 576);
  EXPECT_EQ(WriteData(image, Page(7)).size(), 8u);
}

TEST(EepromBackupTest, RestorePutsBackOnlyTheEeprom) {
  BatteryImage image = HealthyBattery().Build();
  const EepromBackup backup = SaveEeprom(image);
  const BatteryImage asRead = image;
  image[EepromImageOffset(0)] ^= 0xFF;
  image[EepromImageOffset(511)] ^= 0xFF;
  image[MonitorImageOffset(1, 0)] ^= 0xFF;
  RestoreEeprom(image, backup);
  for (std::size_t i = 0; i < kImageSize; ++i) {
    if (i == MonitorImageOffset(1, 0)) {
      EXPECT_NE(image[i], asRead[i]);
    } else {
      EXPECT_EQ(image[i], asRead[i]) << i;
    }
  }
}

}  // namespace
}  // namespace cellprobe
