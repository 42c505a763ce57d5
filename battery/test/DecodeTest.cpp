#include <gtest/gtest.h>

#include <random>

#include "battery/Codes.h"
#include "battery/Decode.h"
#include "battery/test/ImageBuilder.h"
#include "battery/test/TestClock.h"
#include "platform/TextTable.h"

namespace cellprobe {
namespace {

using test::HealthyBattery;
using test::ImageBuilder;
using F = Field;

using test::ClockAt;

BatteryValues DecodeImage(const BatteryImage& image, const Clock& clock) {
  BatteryValues values;
  values.image = image;
  Decode(values, clock);
  return values;
}

BatteryValues DecodeImage(const BatteryImage& image) {
  return DecodeImage(image, ClockAt(2021, 3, 15));
}

TEST(DecodeTest, ErasedImageIsAllUnavailableWithoutErrorLines) {
  BatteryImage image;
  image.fill(0xFF);
  const BatteryValues v = DecodeImage(image);
  EXPECT_EQ(v.blockErrorText, "");
  EXPECT_FLOAT_EQ(v.senseResistor, 0.65535f);
  EXPECT_FALSE(v.manufactureDate.valid);
  EXPECT_EQ(v.serialNumber, "FFFFFFFFFFFF");
  EXPECT_EQ(v.presentCharge, 0u);
  EXPECT_EQ(v.daysSinceRemoval, 0u);
  const FieldList expected = {
      F::kLowChargeTemperature,
      F::kHighChargeTemperature,
      F::kRatedCapacity,
      F::kManufactureDate,
      F::kDayOfInitialUse,
      F::kFirstUseDate,
      F::kDayOfInitialCharge,
      F::kDaysInService,
      F::kCalendarDays,
      F::kChemistry,
      F::kChargeStatusText,
      F::kLedStateText,
      F::kHostId,
      F::kHostSoftwareVersion,
      F::kDayOfLastCharge,
      F::kReconditionings,
      F::kDaysSinceReconditioning,
      F::kDayOfLastReconditioning,
      F::kInitialCapacity,
      F::kPotentialCapacity,
      F::kReconditioningTrigger,
      F::kReconditioningWeights,
      F::kChargeAddedHistogram,
      F::kFullChargeCycles,
      F::kChargeRemainingHistogram,
      F::kDayOfEndOfService,
      F::kLastKnownChargeMah,
      F::kLastKnownDischargeMah,
      F::kApproxNonSmartCycles,
      F::kInitialUseNonSmartCycles,
      F::kKitNumber,
      F::kFirstDaySelfDischarge,
      F::kSelfDischargePerDay,
      F::kPresentCharge,
      F::kDaysSinceRemoval,
  };
  EXPECT_EQ(v.unavailableFields, expected);
  EXPECT_TRUE(v.invalidFields.empty());
  // No chemistry: the default self-discharge figures.
  EXPECT_FLOAT_EQ(v.firstDaySelfDischarge, 5.0f);
  EXPECT_FLOAT_EQ(v.selfDischargePerDay, 0.3f);
}

TEST(DecodeTest, HealthyBattery) {
  const BatteryImage image = HealthyBattery().Build();
  const BatteryValues v = DecodeImage(image);
  EXPECT_EQ(v.blockErrorText, "");
  EXPECT_TRUE(v.unavailableFields.empty());
  EXPECT_TRUE(v.invalidFields.empty());
  EXPECT_EQ(v.serialNumber, "C0A1B2C3D4E5");
  EXPECT_EQ(v.kitNumber, "ZK1234AB");
  EXPECT_EQ(v.manufactureDate, (BatteryDate{2020, 3, 15, true}));
  EXPECT_EQ(v.chemistry, "NiMH");
  EXPECT_EQ(v.lowChargeTemperature, ThermistorToCelsius(199));
  EXPECT_FLOAT_EQ(v.highChargeTemperature, 34.1666667f);
  EXPECT_EQ(v.ratedCapacity, 2000u);
  EXPECT_EQ(v.firstUseDate, (BatteryDate{2020, 3, 25, true}));
  EXPECT_EQ(v.dayOfInitialUse, 10u);
  EXPECT_EQ(v.dayOfInitialCharge, 10u);
  EXPECT_EQ(v.daysInService, 355u);
  EXPECT_EQ(v.dayOfLastCharge, 360u);
  EXPECT_EQ(v.daysSinceRemoval, 5u);          // 365.5 - 360 on the battery's clock
  EXPECT_EQ(v.daysSinceReconditioning, 15u);  // 365.5 - 350
  EXPECT_EQ(v.dayOfLastReconditioning, 350u);
  EXPECT_EQ(v.fullChargeCycles, 40u);
  EXPECT_EQ(v.chargeAddedHistogram[0], 2u);
  EXPECT_EQ(v.reconditionings, 3u);
  EXPECT_EQ(v.batteryStatusLength, 3);
  EXPECT_EQ(v.chargeStatusText, "Maintenance");
  EXPECT_EQ(v.ledStateText, "Steady Green");
  EXPECT_EQ(v.hostId, 0x40u);
  EXPECT_EQ(v.hostSoftwareVersion, "V1.3");
  EXPECT_EQ(v.chargeRemainingHistogram,
            (std::array<std::uint32_t, 10>{2, 4, 6, 8, 10, 5, 3, 1, 1, 0}));
  EXPECT_EQ(v.lastKnownDay, 360u);
  EXPECT_EQ(v.lastKnownSeconds, 31141800u);
  EXPECT_EQ(v.temperature, 22.5f);
  EXPECT_EQ(v.voltage, 5.135f);
  EXPECT_EQ(v.etmDays, 365.5);
  EXPECT_EQ(v.calendarDays, 365.0);
  EXPECT_EQ(v.etmSeconds, 31579200u);
  // 1464 mAh in the monitor less the self-discharge of 4 days 1.5 hours since the last charge.
  EXPECT_EQ(v.presentCharge, 1288u);
  EXPECT_EQ(v.chargeAccumulatorMah, 703125u);
  EXPECT_EQ(v.dischargeAccumulatorMah, 625000u);
  EXPECT_EQ(v.initialCapacity, 2001u);
  EXPECT_EQ(v.potentialCapacity, 1953u);
  EXPECT_EQ(v.reconditioningTrigger, 20);
  EXPECT_EQ(v.reconditioningWeights, (std::array<std::uint8_t, 10>{1, 1, 2, 2, 3, 3, 4, 4, 5, 5}));
  EXPECT_EQ(v.firstDaySelfDischarge, 7.0f);
  EXPECT_EQ(v.selfDischargePerDay, 0.5f);
  EXPECT_EQ(v.approxNonSmartCycles, 12u);
  EXPECT_EQ(v.initialUseNonSmartCycles, 3);
  EXPECT_EQ(v.lastKnownChargeMah, v.chargeAccumulatorMah);
  EXPECT_EQ(v.lastKnownDischargeMah, v.dischargeAccumulatorMah);
  EXPECT_EQ(v.dayOfEndOfService, 0u);
  EXPECT_EQ(v.senseResistor, 0.02f);
  EXPECT_EQ(v.image, image);
}

TEST(DecodeTest, DecodingAgainGivesTheSameValuesAndKeepsCorrections) {
  BatteryValues v;
  v.image = HealthyBattery().Build();
  v.correctedFields = {F::kPresentCharge, F::kTemperature};
  const ManualClock clock = ClockAt(2021, 3, 15);
  Decode(v, clock);
  const BatteryValues first = v;
  Decode(v, clock);
  EXPECT_EQ(v.blockErrorText, first.blockErrorText);
  EXPECT_EQ(v.unavailableFields, first.unavailableFields);
  EXPECT_EQ(v.presentCharge, first.presentCharge);
  EXPECT_EQ(v.correctedFields, (FieldList{F::kPresentCharge, F::kTemperature}));
}

TEST(DecodeTest, ErrorLinesFollowDecodeOrder) {
  ImageBuilder b = HealthyBattery();
  b.MonitorWord(7, 0, 0);            // no sense resistor
  b.Eeprom(8, 81);                   // page 0 sum off
  b.Eeprom(34, 0x35).Eeprom(57, 1);  // both page 1 regions off: one line
  for (std::size_t offset : {104, 121, 245, 293}) b.SpoilBlock(offset);  // key, 4, 14, 19
  const BatteryValues v = DecodeImage(b.Build());
  EXPECT_EQ(v.blockErrorText,
            "Sense Resistor\r\nPage 0\r\nPage 1\r\nKey Block\r\n"
            "Additional Battery Charge Information Block\r\nError Tracking Block\r\n"
            "Charge Recovery Block\r\n");
  const FieldList expected = {
      F::kSenseResistor,         F::kPresentCharge,
      F::kChargeAccumulatorMah,  F::kDischargeAccumulatorMah,
      F::kLowChargeTemperature,  F::kHighChargeTemperature,
      F::kRatedCapacity,         F::kChemistry,
      F::kPresentCharge,         F::kPotentialCapacity,
      F::kInitialCapacity,       F::kInitialCapacity,
      F::kPotentialCapacity,     F::kLastKnownChargeMah,
      F::kLastKnownDischargeMah,
  };
  EXPECT_EQ(v.invalidFields, expected);
  EXPECT_EQ(v.potentialCapacity, 0u);
  EXPECT_EQ(v.lastKnownChargeMah, 0u);
}

TEST(DecodeTest, PageOneGivesOneLineAtMost) {
  struct Case {
    const char* name;
    std::uint8_t byte34;
    std::uint8_t byte57;
    const char* text;
  };
  const Case cases[] = {
      {"both valid", 0x34, 0x00, ""},
      {"first region off", 0x35, 0x00, "Page 1\r\n"},
      {"second region off", 0x34, 0x01, "Page 1\r\n"},
      {"both off", 0x35, 0x01, "Page 1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder b = HealthyBattery();
    b.Eeprom(34, c.byte34).Eeprom(57, c.byte57);
    const BatteryValues v = DecodeImage(b.Build());
    EXPECT_EQ(v.blockErrorText, c.text);
    EXPECT_TRUE(v.invalidFields.empty());  // page 1 feeds no value
  }
  ImageBuilder blank = HealthyBattery();
  for (std::size_t a = 56; a <= 64; ++a) blank.Eeprom(a, 0xFF);
  EXPECT_EQ(DecodeImage(blank.Build()).blockErrorText, "");
}

TEST(DecodeTest, PageZeroStates) {
  ImageBuilder blank = HealthyBattery();
  for (std::size_t a = 1; a <= 26; ++a) blank.Eeprom(a, 0);
  BatteryValues v = DecodeImage(blank.Build());
  EXPECT_EQ(v.unavailableFields,
            (FieldList{F::kLowChargeTemperature, F::kHighChargeTemperature, F::kRatedCapacity}));
  EXPECT_EQ(v.ratedCapacity, 0u);
  EXPECT_EQ(v.blockErrorText, "");

  ImageBuilder invalid = HealthyBattery();
  invalid.Eeprom(8, 81);
  v = DecodeImage(invalid.Build());
  EXPECT_EQ(v.invalidFields,
            (FieldList{F::kLowChargeTemperature, F::kHighChargeTemperature, F::kRatedCapacity}));
  EXPECT_EQ(v.ratedCapacity, 0u);
  EXPECT_EQ(v.lowChargeTemperature, 0.0f);
  EXPECT_EQ(v.blockErrorText, "Page 0\r\n");
}

// A language pack changes every text, and the chemistry rules still hold.
TEST(DecodeTest, TextsComeFromTheActiveLanguagePack) {
  TextTable pack = TextTable::BuiltIn();
  pack.Set(202, "Lithium-Ionen");
  pack.Set(216, "Konstantstrom");
  pack.Set(114, "Schluesselblock");
  SetActiveTexts(pack);
  ImageBuilder b = HealthyBattery();
  b.Block(BlockId::kAdditionalBatteryChargeInformation, 121,
          {3, 10, 20, 30, 40, 50, 0x01, 0x02, 60, 70});
  b.StatusBlock(133, 0x04, 0x20);
  b.VectorEntry(17, 0xFFFF);
  b.SpoilBlock(104);
  const BatteryValues v = DecodeImage(b.Build());
  SetActiveTexts(TextTable::BuiltIn());
  EXPECT_EQ(v.chemistry, "Lithium-Ionen");
  EXPECT_EQ(v.chargeStatusText, "Konstantstrom");
  EXPECT_EQ(v.firstDaySelfDischarge, 1.0f);
  EXPECT_EQ(v.blockErrorText, "Schluesselblock\r\n");
}

TEST(DecodeTest, EveryDamagedBlockNamesItself) {
  const std::pair<std::size_t, const char*> blocks[] = {
      {110, "Agency Block"},
      {113, "Initial Date Information Block"},
      {136, "Host ID Block"},
      {140, "Charge Cycle Information Block"},
      {161, "Reconditioning Weighting Block"},
      {173, "Charge Added Histogram Block"},
      {195, "Charge Remaining Histogram Block"},
      {217, "End of Service Life Block"},
      {232, "Non-Smart Cycles Block"},
      {252, "Discharge Characterization Block"},
      {275, "Kit Number Block"},
      {285, "Charge Retention Block"},
      {289, "Calibration Block"},
  };
  for (const auto& [offset, name] : blocks) {
    SCOPED_TRACE(name);
    ImageBuilder b = HealthyBattery();
    b.SpoilBlock(offset);
    EXPECT_EQ(DecodeImage(b.Build()).blockErrorText, std::string(name) + "\r\n");
  }
}

TEST(DecodeTest, DamagedReconditioningBlockListsCapacitiesTwice) {
  ImageBuilder b = HealthyBattery();
  b.SpoilBlock(150);
  const BatteryValues v = DecodeImage(b.Build());
  EXPECT_EQ(v.blockErrorText, "Reconditioning Block\r\n");
  const FieldList expected = {
      F::kReconditionings, F::kDaysSinceReconditioning, F::kDayOfLastReconditioning,
      F::kInitialCapacity, F::kPotentialCapacity,       F::kReconditioningTrigger,
      F::kPresentCharge,   F::kPotentialCapacity,       F::kInitialCapacity,
  };
  EXPECT_EQ(v.invalidFields, expected);
  EXPECT_TRUE(v.IsInvalid(F::kPotentialCapacity));
}

TEST(DecodeTest, DamagedChargeCycleBlockMakesPresentChargeInvalid) {
  ImageBuilder b = HealthyBattery();
  b.SpoilBlock(140);
  const BatteryValues v = DecodeImage(b.Build());
  EXPECT_EQ(v.invalidFields, (FieldList{F::kDayOfLastCharge, F::kPresentCharge}));
  EXPECT_EQ(v.presentCharge, 1464u);  // left as the monitor gave it
}

struct HistogramCase {
  std::uint16_t bin0, bin1, bin2;
  std::uint32_t fullCycles;
  std::uint32_t storedBin0;
};

TEST(DecodeTest, ChargeAddedBinZeroHoldsTotalOrBandCount) {
  const HistogramCase cases[] = {
      {100, 10, 20, 100, 70}, {5, 10, 20, 35, 5}, {30, 10, 20, 30, 0}, {0, 0, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bin0);
    ImageBuilder b = HealthyBattery();
    std::vector<std::uint8_t> data;
    for (std::uint16_t w : {c.bin0, c.bin1, c.bin2}) test::PushWord(data, w);
    data.resize(20, 0);
    b.Block(BlockId::kChargeAddedHistogram, 173, data);
    const BatteryValues v = DecodeImage(b.Build());
    EXPECT_EQ(v.fullChargeCycles, c.fullCycles);
    EXPECT_EQ(v.chargeAddedHistogram[0], c.storedBin0);
  }
}

struct StatusCase {
  std::uint8_t chemistry;
  std::uint8_t led;
  std::uint8_t charge;
  const char* ledText;
  const char* chargeText;
  FieldList invalid;
};

TEST(DecodeTest, BatteryStatusTexts) {
  const StatusCase cases[] = {
      {3, 0x00, 0x21, "Off", "Constant Current - Hot", {}},
      {3, 0x01, 0x23, "Flashing Red", "Constant Current - Invalid Status", {F::kChargeStatusText}},
      {2, 0x80, 0x21, "Alternating Yellow/Green", "Rapid - Hot", {}},
      {4, 0x40, 0x46, "Alternating Red/Green", "Constant Voltage - Cold & Low Voltage", {}},
      {1, 0x20, 0x45, "Steady Yellow", "Trickle - Hot & Low Voltage", {}},
      {3, 0x10, 0x80, "Steady Red", "Completed", {}},
      {2, 0x08, 0x08, "Flashing Green", "Discharging", {}},
      {2, 0x02, 0x14, "Flashing Yellow", "Standby - Low Voltage", {}},
      {2, 0x04, 0x02, "Steady Green", "- - Cold", {}},
      {2,
       0x03,
       0x18,
       "Invalid LED Status",
       "Invalid State",
       {F::kLedStateText, F::kChargeStatusText}},
      {2,
       0xFF,
       0xFF,
       "Invalid LED Status",
       "Invalid State - Invalid Status",
       {F::kLedStateText, F::kChargeStatusText, F::kChargeStatusText}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chargeText);
    ImageBuilder b = HealthyBattery();
    b.Block(BlockId::kAdditionalBatteryChargeInformation, 121,
            {c.chemistry, 10, 20, 30, 40, 50, 0x01, 0x02, 60, 70});
    b.StatusBlock(133, c.led, c.charge);
    const BatteryValues v = DecodeImage(b.Build());
    EXPECT_EQ(v.ledStateText, c.ledText);
    EXPECT_EQ(v.chargeStatusText, c.chargeText);
    EXPECT_EQ(v.invalidFields, c.invalid);
  }
}

TEST(DecodeTest, GrownStatusBlockDistrustsWhatItOverran) {
  const std::pair<std::uint8_t, FieldList> cases[] = {
      {3, {}},
      {4, {F::kChemistry}},
      {15, {F::kChemistry}},
      {16, {F::kChemistry, F::kManufactureDate, F::kFirstUseDate}},
  };
  for (const auto& [length, invalid] : cases) {
    SCOPED_TRACE(static_cast<int>(length));
    ImageBuilder b = HealthyBattery();
    b.Eeprom(133, length);
    const BatteryValues v = DecodeImage(b.Build());
    EXPECT_EQ(v.batteryStatusLength, length);
    EXPECT_EQ(v.invalidFields, invalid);
    EXPECT_EQ(v.chemistry, "NiMH");  // the value is still decoded
  }
}

TEST(DecodeTest, StatusBlockAtTheEepromEndRunsIntoTheMonitorPage) {
  ImageBuilder b = HealthyBattery();
  b.VectorEntry(5, 511).Eeprom(511, 3).Monitor(0, 0, 0x08).Monitor(0, 1, 0x40);
  const BatteryValues v = DecodeImage(b.Build());
  EXPECT_EQ(v.batteryStatusLength, 3);
  EXPECT_EQ(v.ledStateText, "Flashing Green");
  EXPECT_EQ(v.chargeStatusText, "Trickle");
}

TEST(DecodeTest, AbsentStatusBlock) {
  ImageBuilder b = HealthyBattery();
  b.VectorEntry(5, 0xFFFF);
  const BatteryValues v = DecodeImage(b.Build());
  EXPECT_EQ(v.batteryStatusLength, 0);
  EXPECT_EQ(v.unavailableFields, (FieldList{F::kChargeStatusText, F::kLedStateText}));
}

TEST(DecodeTest, InitialDateBlockVariants) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;  // the block's data bytes, after the date word
    bool goodDate;
    BatteryDate firstUse;
    std::uint32_t daysInService;
    FieldList unavailable;
  };
  const ImageBuilder base = HealthyBattery();
  const FieldList afterDate = {F::kDayOfInitialUse, F::kFirstUseDate, F::kDayOfInitialCharge,
                               F::kDaysInService};
  auto coded = [&](std::uint16_t a, std::uint16_t c) {
    std::vector<std::uint8_t> d = base.Coded(a);
    const auto more = base.Coded(c);
    d.insert(d.end(), more.begin(), more.end());
    return d;
  };
  const Case cases[] = {
      {"length 4", {}, true, {}, 1, afterDate},
      {"bad date",
       coded(10, 10),
       false,
       {},
       1,
       {F::kDayOfInitialUse, F::kFirstUseDate, F::kDayOfInitialCharge, F::kDaysInService,
        F::kCalendarDays}},
      {"never used", coded(0, 0), true, {}, 1, {}},
      {"used today", coded(365, 1), true, {2021, 3, 15, true}, 1, {}},
      {"used tomorrow", coded(366, 1), true, {2021, 3, 16, true}, 1, {}},
      {"used 100 days ago", coded(265, 1), true, {2020, 12, 5, true}, 100, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder b = base;
    std::vector<std::uint8_t> data;
    test::PushWord(data,
                   c.goodDate ? b.StoredDateWord(2020, 3, 15) : b.StoredDateWord(2020, 2, 30));
    data.insert(data.end(), c.data.begin(), c.data.end());
    b.Block(BlockId::kInitialDateInformation, 113, data);
    const BatteryValues v = DecodeImage(b.Build());
    EXPECT_EQ(v.manufactureDate.valid, c.goodDate);
    EXPECT_EQ(v.firstUseDate, c.firstUse);
    EXPECT_EQ(v.daysInService, c.daysInService);
    EXPECT_EQ(v.unavailableFields, c.unavailable);
  }
}

TEST(DecodeTest, CalendarAgeFollowsTheClock) {
  const BatteryImage image = HealthyBattery().Build();
  EXPECT_EQ(DecodeImage(image, ClockAt(2020, 3, 15, 0)).calendarDays, 0.0);
  EXPECT_EQ(DecodeImage(image, ClockAt(2020, 4, 14, 23)).calendarDays, 30.0);
  EXPECT_EQ(DecodeImage(image, ClockAt(2020, 3, 13, 12)).calendarDays, -1.0);
}

TEST(DecodeTest, KitNumbers) {
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {{}, ""},
      {{'A'}, "A"},
      {{'N', 0xE9, 0x00, 'x'}, std::string("N\xC3\xA9") + '\0' + "x"},
  };
  for (const auto& [data, text] : cases) {
    ImageBuilder b = HealthyBattery();
    b.Block(BlockId::kKitNumber, 275, data);
    const BatteryValues v = DecodeImage(b.Build());
    EXPECT_EQ(v.kitNumber, text);
    EXPECT_TRUE(v.unavailableFields.empty());
    EXPECT_TRUE(v.invalidFields.empty());
  }
}

TEST(DecodeTest, AbsentChargeRetentionUsesChemistryDefaults) {
  const std::tuple<std::uint8_t, float, float> cases[] = {
      {1, 5.0f, 0.3f}, {2, 7.0f, 0.5f}, {3, 1.0f, 0.1f}, {4, 1.0f, 0.1f}, {9, 5.0f, 0.3f}};
  for (const auto& [chemistry, firstDay, perDay] : cases) {
    SCOPED_TRACE(static_cast<int>(chemistry));
    ImageBuilder b = HealthyBattery();
    b.Block(BlockId::kAdditionalBatteryChargeInformation, 121,
            {chemistry, 10, 20, 30, 40, 50, 0x01, 0x02, 60, 70});
    b.VectorEntry(17, 0xFFFF);
    const BatteryValues v = DecodeImage(b.Build());
    EXPECT_EQ(v.firstDaySelfDischarge, firstDay);
    EXPECT_EQ(v.selfDischargePerDay, perDay);
    EXPECT_EQ(v.unavailableFields, (FieldList{F::kFirstDaySelfDischarge, F::kSelfDischargePerDay}));
  }
}

TEST(DecodeTest, OldChargerSoftwareMakesChargeUnavailable) {
  const std::tuple<std::uint8_t, std::uint8_t, bool> cases[] = {
      {5, 0x13, false}, {5, 0x12, true},   {5, 0x11, true},  {5, 0x1A, true},
      {5, 0x00, true},  {32, 0x01, false}, {31, 0x12, true},
  };
  for (const auto& [hostId, version, unavailable] : cases) {
    SCOPED_TRACE(static_cast<int>(version));
    ImageBuilder b = HealthyBattery();
    b.Block(BlockId::kHostId, 136, {hostId, version});
    const BatteryValues v = DecodeImage(b.Build());
    EXPECT_EQ(v.IsUnavailable(F::kPresentCharge), unavailable);
    EXPECT_EQ(v.IsUnavailable(F::kDaysSinceRemoval), unavailable);
    EXPECT_EQ(v.presentCharge == 0, unavailable);
  }
}

TEST(DecodeTest, DayBeyondBothClocksIsInvalidForReconditioningOnly) {
  ImageBuilder b = HealthyBattery();
  b.MonitorWord(6, 2, 400);  // last known day after both clocks
  std::vector<std::uint8_t> data;
  for (auto part : {b.Coded(3), b.Coded(400)}) data.insert(data.end(), part.begin(), part.end());
  data.insert(data.end(), {b.StoredCapacity(82), b.StoredCapacity(80)});
  for (auto part : {b.Coded(20)}) data.insert(data.end(), part.begin(), part.end());
  data.push_back(b.StoredCapacity(10));
  b.Block(BlockId::kReconditioning, 150, data);
  const BatteryValues v = DecodeImage(b.Build());
  EXPECT_EQ(v.daysSinceReconditioning, 0u);
  EXPECT_EQ(v.daysSinceRemoval, 0u);
  EXPECT_EQ(v.invalidFields, (FieldList{F::kDaysSinceReconditioning}));
  EXPECT_TRUE(v.unavailableFields.empty());
}

// Every byte pattern decodes without leaving the image (ASan watches) and names only known
// sources in its error text.
TEST(DecodeTest, RandomImagesDecodeSafely) {
  std::mt19937 random(20240611);
  const ManualClock clock = ClockAt(2021, 3, 15);
  BatteryValues v;
  for (int round = 0; round < 3000; ++round) {
    ImageBuilder b = HealthyBattery();
    const int flips = 1 + round % 40;
    for (int i = 0; i < flips; ++i)
      b.image()[random() % kImageSize] = static_cast<std::uint8_t>(random());
    if (round % 3 == 0) b.VectorCount(static_cast<std::uint8_t>(random()));
    v.image = b.Build();
    Decode(v, clock);
    std::size_t start = 0;
    while (start < v.blockErrorText.size()) {
      const std::size_t end = v.blockErrorText.find("\r\n", start);
      ASSERT_NE(end, std::string::npos);
      start = end + 2;
    }
    ASSERT_EQ(v.image, b.Build());
  }
}

}  // namespace
}  // namespace cellprobe
