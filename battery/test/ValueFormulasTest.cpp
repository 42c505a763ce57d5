#include <gtest/gtest.h>

#include "battery/ValueFormulas.h"
#include "battery/test/ImageBuilder.h"

namespace cellprobe {
namespace {

using F = Field;

TEST(ValueFormulasTest, PercentOf) {
  const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> cases[] = {
      {800, 1600, 50}, {799, 1600, 50},   {791, 1600, 49},   {500, 0, 0},
      {0, 2000, 0},    {2000, 2000, 100}, {3000, 1000, 300}, {0xFFFFFFFF, 1, 0xFFFFFFFF},
  };
  for (const auto& [charge, capacity, percent] : cases) {
    EXPECT_EQ(PercentOf(charge, capacity), percent) << charge << "/" << capacity;
  }
}

TEST(ValueFormulasTest, FahrenheitOf) {
  EXPECT_EQ(FahrenheitOf(0.0f), 32.0f);
  EXPECT_EQ(FahrenheitOf(100.0f), 212.0f);
  EXPECT_EQ(FahrenheitOf(-40.0f), -40.0f);
  EXPECT_EQ(FahrenheitOf(22.5f), 22.5f * 1.8f + 32.0f);
}

struct MonitorCase {
  const char* name;
  std::uint16_t resistor;
  std::uint8_t ica;
  std::uint16_t cca;
  std::uint32_t presentCharge;
  std::uint32_t chargeAccumulatorMah;
};

TEST(ValueFormulasTest, MonitorCharges) {
  const MonitorCase cases[] = {
      {"0.02 ohm", 2000, 82, 128, 2001, 100000},
      {"no resistor", 0, 82, 128, 0, 0},
      {"erased", 0xFFFF, 255, 0xFFFF, 189, 1562499},
      {"smallest resistor saturates", 1, 255, 0xFFFF, 12451172, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ImageBuilder b;
    b.MonitorWord(7, 0, c.resistor).Monitor(1, 4, c.ica).MonitorWord(7, 4, c.cca);
    BatteryValues v;
    v.image = b.Build();
    MonitorValues(v);
    EXPECT_EQ(v.senseResistor, static_cast<float>(c.resistor / 100000.0));
    EXPECT_EQ(v.presentCharge, c.presentCharge);
    EXPECT_EQ(v.chargeAccumulatorMah, c.chargeAccumulatorMah);
  }
}

TEST(ValueFormulasTest, MonitorRegisters) {
  test::ImageBuilder b;
  b.Monitor(0, 1, 0x40).Monitor(0, 2, 0xFE).MonitorWord(0, 3, 412);
  b.MonitorLong(1, 0, 86400 * 3 + 43200);
  b.MonitorWord(6, 2, 65535).Monitor(6, 4, 23).Monitor(6, 5, 59);
  BatteryValues v;
  v.image = b.Build();
  MonitorValues(v);
  EXPECT_EQ(v.temperature, -1.75f);  // 0x40 / 256 - 2
  EXPECT_EQ(v.voltage, static_cast<float>(4.12f + 0.135));
  EXPECT_EQ(v.etmSeconds, 86400u * 3 + 43200);
  EXPECT_EQ(v.etmDays, 3.5);
  EXPECT_EQ(v.lastKnownDay, 65535u);
  EXPECT_EQ(v.lastKnownSeconds, 65535ull * 86400 + 23 * 3600 + 59 * 60);
}

TEST(ValueFormulasTest, CalendarDaysRoundsHalfASecondAwayFromZero) {
  const BatteryDate made{2020, 1, 1, true};
  LocalDateTime now{2020, 1, 2, 23, 59, 59};
  EXPECT_EQ(CalendarDays(made, now), 1.0);
  now = {2020, 1, 3, 0, 0, 0};
  EXPECT_EQ(CalendarDays(made, now), 2.0);
  now = {2019, 12, 31, 0, 0, 0};
  EXPECT_EQ(CalendarDays(made, now), -1.0);
  now = {2019, 12, 30, 12, 0, 0};
  EXPECT_EQ(CalendarDays(made, now), -1.0);  // -1.5 days truncates toward zero
  EXPECT_EQ(CalendarDays(BatteryDate{}, now), 0.0);
}

struct DaysSinceCase {
  const char* name;
  std::uint32_t day;
  bool strict;
  std::uint32_t result;
  bool unavailable;
  bool invalid;
};

TEST(ValueFormulasTest, DaysSince) {
  // Battery clock 100.5 days, calendar 120 days.
  const DaysSinceCase cases[] = {
      {"never", 0, false, 0, true, false},
      {"never, strict", 0, true, 0, true, false},
      {"on the battery clock", 90, false, 10, false, false},
      {"on the battery clock, strict", 100, true, 0, false, false},
      {"on the calendar", 110, false, 10, false, false},
      {"calendar end", 120, false, 0, false, false},
      {"calendar end, strict", 120, true, 0, false, false},
      {"beyond both", 121, false, 0, false, true},
      {"beyond both, strict", 121, true, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatteryValues v;
    v.etmDays = 100.5;
    v.calendarDays = 120;
    EXPECT_EQ(DaysSince(v, c.day, c.strict, F::kDaysSinceRemoval), c.result);
    EXPECT_EQ(v.IsUnavailable(F::kDaysSinceRemoval), c.unavailable);
    EXPECT_EQ(v.IsInvalid(F::kDaysSinceRemoval), c.invalid);
  }
}

struct SelfDischargeCase {
  const char* name;
  std::uint32_t etmSeconds;
  std::uint32_t dayOfLastCharge;
  std::uint32_t lastKnownDay;
  std::uint64_t lastKnownSeconds;
  float firstDay;
  float perDay;
  std::uint32_t capacity;
  std::uint32_t loss;
};

TEST(ValueFormulasTest, SelfDischarge) {
  const SelfDischargeCase cases[] = {
      {"30 minutes after", 86400 * 10 + 1800, 10, 10, 86400 * 10, 5.0f, 0.3f, 2000, 2},
      {"three days after", 86400 * 13, 10, 10, 86400 * 10, 5.0f, 0.3f, 2000, 112},
      {"last charge by day number", 86400 * 13, 10, 9, 86400 * 10 + 3600, 5.0f, 0.3f, 2000, 112},
      {"exactly one day", 86400 * 11, 10, 10, 86400 * 10, 5.0f, 0.3f, 2000, 100},
      {"charge in the future", 86400 * 10, 11, 0, 0, 5.0f, 0.3f, 2000, 0},
      {"now equals last charge", 86400 * 10, 10, 0, 0, 5.0f, 0.3f, 2000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatteryValues v;
    v.etmSeconds = c.etmSeconds;
    v.dayOfLastCharge = c.dayOfLastCharge;
    v.lastKnownDay = c.lastKnownDay;
    v.lastKnownSeconds = c.lastKnownSeconds;
    v.firstDaySelfDischarge = c.firstDay;
    v.selfDischargePerDay = c.perDay;
    v.potentialCapacity = c.capacity;
    EXPECT_EQ(SelfDischarge(v), c.loss);
  }
}

TEST(ValueFormulasTest, PresentChargeNeverGoesNegative) {
  BatteryValues v;
  v.etmSeconds = 86400 * 100;
  v.dayOfLastCharge = 1;
  v.lastKnownDay = 1;
  v.lastKnownSeconds = 86400;
  v.firstDaySelfDischarge = 5.0f;
  v.selfDischargePerDay = 0.3f;
  v.potentialCapacity = 2000;
  v.presentCharge = 300;
  ApplyPresentCharge(v);
  EXPECT_EQ(v.presentCharge, 0u);
  EXPECT_TRUE(v.invalidFields.empty());
}

TEST(ValueFormulasTest, InvalidSelfDischargeInputKeepsChargeAndMarksIt) {
  for (Field input : {F::kFirstDaySelfDischarge, F::kSelfDischargePerDay, F::kDayOfLastCharge}) {
    BatteryValues v;
    v.etmSeconds = 86400 * 100;
    v.firstDaySelfDischarge = 5.0f;
    v.potentialCapacity = 2000;
    v.presentCharge = 300;
    v.invalidFields = {input};
    ApplyPresentCharge(v);
    EXPECT_EQ(v.presentCharge, 300u);
    EXPECT_EQ(v.invalidFields, (FieldList{input, F::kPresentCharge}));
  }
}

TEST(ValueFormulasTest, ChargerVersionRule) {
  const std::tuple<std::uint32_t, const char*, bool> cases[] = {
      {5, "V1.3", false}, {5, "V1.2", true},  {5, "V1.1", true},  {5, "V1.10", true},
      {5, "-", true},     {5, "", true},      {5, "V2.0", false}, {32, "V1.0", false},
      {31, "V1.2", true}, {0xE0, "-", false},
  };
  for (const auto& [hostId, version, applies] : cases) {
    SCOPED_TRACE(version);
    BatteryValues v;
    v.hostId = hostId;
    v.hostSoftwareVersion = version;
    v.presentCharge = 1000;
    v.daysSinceRemoval = 4;
    ApplyChargerVersionRule(v);
    EXPECT_EQ(v.presentCharge, applies ? 0u : 1000u);
    EXPECT_EQ(v.daysSinceRemoval, applies ? 0u : 4u);
    const FieldList marked =
        applies ? FieldList{F::kPresentCharge, F::kDaysSinceRemoval} : FieldList{};
    EXPECT_EQ(v.unavailableFields, marked);
  }
}

}  // namespace
}  // namespace cellprobe
