#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "battery/ImageAccess.h"
#include "battery/test/ChargerLayout.h"
#include "battery/test/ImageBuilder.h"
#include "tools/cellprobe-cli/test/CliRun.h"

namespace cellprobe {
namespace {

using test::CliRun;
using test::RunCellProbeCli;

constexpr const char* kNow = "2021-03-15T12:00:00";

std::string WriteImage(const std::string& name, const BatteryImage& image) {
  const std::string path = test::CliTempPath(name);
  test::WriteWholeFile(path, std::string(image.begin(), image.end()));
  return path;
}

std::string EepromHex(const BatteryImage& image) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (std::size_t i = kEepromOffset; i < kEepromOffset + kEepromSize; ++i) {
    hex += kDigits[image[i] >> 4];
    hex += kDigits[image[i] & 0x0F];
  }
  return hex;
}

nlohmann::ordered_json CheckJson(const BatteryImage& image, const std::string& name) {
  const CliRun run = RunCellProbeCli({"decode", "--check", "--now", kNow, WriteImage(name, image)});
  EXPECT_EQ(run.status, 0) << run.err;
  return nlohmann::ordered_json::parse(run.out);
}

TEST(DecodeCheckTest, HealthyBatteryAddsResultRecommendationsAndEepromLast) {
  const BatteryImage image = test::HealthyBattery().Build();
  const nlohmann::ordered_json j = CheckJson(image, "healthy.bin");
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
            (std::vector<std::string>{"percentOfRated", "result", "recommendations", "eeprom"}));

  // Reconditioned 15 days ago on the meter: due in 30 - 15 days at the latest.
  const nlohmann::ordered_json expected = nlohmann::ordered_json::parse(R"({
    "vectorTableState": 0, "clockErrorState": 0, "chargeAccumulatorError": 0,
    "dischargeAccumulatorError": 0, "batteryStatusError": 0, "blockError": 0,
    "tooCold": false, "tooHot": false, "reconditionRecommended": false,
    "estimateUnavailable": false, "estimatedDays": 15, "rebuildAccepted": true})");
  EXPECT_EQ(j["result"], expected);
  EXPECT_EQ(j["recommendations"], "No Recommendations");
  EXPECT_EQ(j["eeprom"], EepromHex(image));
}

TEST(DecodeCheckTest, ClockErrorCountsAsDetectedWithoutAsking) {
  test::ImageBuilder b = test::HealthyBattery();
  b.MonitorLong(1, 0, 300 * 86400);  // 300 days on the meter, 365 by the calendar
  b.MonitorWord(7, 4, 950);          // and the charge accumulator moved on
  const nlohmann::ordered_json j = CheckJson(b.Build(), "clock.bin");
  EXPECT_EQ(j["result"]["clockErrorState"], 1);
  EXPECT_EQ(j["result"]["chargeAccumulatorError"], 1);
  EXPECT_EQ(j["result"]["dischargeAccumulatorError"], 0);
  EXPECT_EQ(j["result"]["reconditionRecommended"], true);
  EXPECT_EQ(j["recommendations"], "Recondition/Calibrate Battery");
}

TEST(DecodeCheckTest, DestroyedTableIsRebuiltInTheOutput) {
  test::ImageBuilder b = test::BatteryBase();
  test::LayOut(b, test::AllBlocks(), 512, "WPL3301C");
  const BatteryImage intact = b.Build();
  BatteryImage destroyed = intact;
  test::DestroyTable(destroyed);

  const nlohmann::ordered_json j = CheckJson(destroyed, "destroyed.bin");
  EXPECT_EQ(j["result"]["vectorTableState"], 1);
  EXPECT_EQ(j["result"]["rebuildAccepted"], true);
  EXPECT_EQ(j["vectorTableMark"], true);
  EXPECT_EQ(j["kitNumber"], "WPL3301C");  // the values of the rebuilt image
  EXPECT_EQ(j["eeprom"], EepromHex(intact));
  // Not yet written to the battery: still a data error for the user.
  EXPECT_EQ(j["recommendations"],
            "Battery Data Error detected\r\nSee \"Unable to Repair Battery\" in the User "
            "Guide\r\n");
}

TEST(DecodeCheckTest, RefusedRebuildKeepsTheImageAsRead) {
  test::ImageBuilder b = test::HealthyBattery();
  b.SpoilBlock(104);
  BatteryImage image = b.Build();
  test::DestroyTable(image);
  const nlohmann::ordered_json j = CheckJson(image, "refused.bin");
  EXPECT_EQ(j["result"]["vectorTableState"], 1);
  EXPECT_EQ(j["result"]["rebuildAccepted"], false);
  EXPECT_EQ(j["eeprom"], EepromHex(image));
}

TEST(DecodeCheckTest, TextShowsStatesAsNoYesCorrected) {
  test::ImageBuilder b = test::HealthyBattery();
  b.MonitorLong(1, 0, 300 * 86400);
  b.VectorEntry(5, 0xFFFF);  // no Battery Status Block
  const CliRun run = RunCellProbeCli(
      {"decode", "--check", "--format", "text", "--now", kNow, WriteImage("text.bin", b.Build())});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\nvectorTableState           NO\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nclockErrorState            YES\n"), std::string::npos);
  EXPECT_NE(run.out.find("\nbatteryStatusError         YES\n"), std::string::npos);
  EXPECT_NE(run.out.find("\nrecommendations            Battery Data Error detected\n"
                         "                           See \"Unable to Repair Battery\" in the "
                         "User Guide\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("\neeprom                     FF"), std::string::npos);
}

TEST(DecodeCheckTest, WithoutCheckTheOutputIsUnchanged) {
  const CliRun run = RunCellProbeCli(
      {"decode", "--now", kNow, WriteImage("plain.bin", test::HealthyBattery().Build())});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(run.out);
  EXPECT_FALSE(j.contains("result"));
  EXPECT_FALSE(j.contains("eeprom"));
}

TEST(DecodeCheckTest, BadImageIsStillAUsageError) {
  const std::string path = test::CliTempPath("short.bin");
  test::WriteWholeFile(path, "short");
  const CliRun run = RunCellProbeCli({"decode", "--check", path});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("not a battery image"), std::string::npos);
}

}  // namespace
}  // namespace cellprobe
