#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "battery/test/ImageBuilder.h"

namespace cellprobe {
namespace {

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string TempPath(const std::string& name) {
  return testing::TempDir() + "cli_" + name;
}

// Runs cellprobe-cli with the arguments (each quoted for the shell).
CliRun RunCli(const std::vector<std::string>& args) {
  std::string command = "'" CELLPROBE_CLI "'";
  for (const auto& arg : args) command += " '" + arg + "'";
  const std::string out = TempPath("stdout"), err = TempPath("stderr");
  command += " >'" + out + "' 2>'" + err + "'";
  CliRun run;
  const int raw = std::system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

std::string WriteImage(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const std::string path = TempPath(name);
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::vector<std::uint8_t> BytesOf(const BatteryImage& image) {
  return std::vector<std::uint8_t>(image.begin(), image.end());
}

// The healthy test battery, written where the program reads it.
const std::string kSample = WriteImage("healthy.bin", BytesOf(test::HealthyBattery().Build()));

TEST(DecodeCommandTest, JsonKeysAndValues) {
  const CliRun run = RunCli({"decode", "--now", "2021-03-15T12:00:00", kSample});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(run.out);
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  const std::vector<std::string> expected = {"vectorTableMark",
                                             "blockErrorText",
                                             "serialNumber",
                                             "kitNumber",
                                             "manufactureDate",
                                             "firstUseDate",
                                             "chemistry",
                                             "lowChargeTemperature",
                                             "highChargeTemperature",
                                             "ratedCapacity",
                                             "dayOfInitialUse",
                                             "dayOfInitialCharge",
                                             "daysInService",
                                             "dayOfLastCharge",
                                             "daysSinceRemoval",
                                             "daysSinceReconditioning",
                                             "dayOfLastReconditioning",
                                             "fullChargeCycles",
                                             "reconditionings",
                                             "batteryStatusLength",
                                             "chargeStatusText",
                                             "ledStateText",
                                             "hostId",
                                             "hostSoftwareVersion",
                                             "chargeAddedHistogram",
                                             "chargeRemainingHistogram",
                                             "lastKnownDay",
                                             "lastKnownSeconds",
                                             "temperature",
                                             "voltage",
                                             "etmDays",
                                             "calendarDays",
                                             "etmSeconds",
                                             "presentCharge",
                                             "chargeAccumulatorMah",
                                             "dischargeAccumulatorMah",
                                             "initialCapacity",
                                             "potentialCapacity",
                                             "reconditioningTrigger",
                                             "reconditioningWeights",
                                             "firstDaySelfDischarge",
                                             "selfDischargePerDay",
                                             "approxNonSmartCycles",
                                             "initialUseNonSmartCycles",
                                             "lastKnownChargeMah",
                                             "lastKnownDischargeMah",
                                             "dayOfEndOfService",
                                             "senseResistor",
                                             "unavailableFields",
                                             "invalidFields",
                                             "correctedFields",
                                             "percentOfPotential",
                                             "percentOfRated"};
  EXPECT_EQ(keys, expected);

  EXPECT_EQ(j["vectorTableMark"], false);
  EXPECT_EQ(j["serialNumber"], "C0A1B2C3D4E5");
  EXPECT_EQ(j["kitNumber"], "ZK1234AB");
  EXPECT_EQ(j["manufactureDate"], "2020-03-15");
  EXPECT_EQ(j["firstUseDate"], "2020-03-25");
  EXPECT_EQ(j["chemistry"], "NiMH");
  EXPECT_EQ(j["presentCharge"], 1288);
  EXPECT_EQ(j["potentialCapacity"], 1953);
  EXPECT_EQ(j["percentOfPotential"], 66);  // 1288 / 1953
  EXPECT_EQ(j["percentOfRated"], 64);      // 1288 / 2000
  EXPECT_EQ(j["reconditioningTrigger"], 20);
  EXPECT_EQ(j["chargeAddedHistogram"],
            nlohmann::ordered_json::parse("[2, 1, 2, 3, 4, 5, 6, 7, 8, 2]"));
  EXPECT_TRUE(j["etmDays"].is_number_float());
  EXPECT_EQ(j["etmDays"], 365.5);
  EXPECT_TRUE(j["calendarDays"].is_number_float());
  EXPECT_TRUE(j["ratedCapacity"].is_number_integer());
  EXPECT_EQ(j["unavailableFields"], nlohmann::ordered_json::array());
  // Single-precision values are written exactly, so they read back bit for bit.
  EXPECT_EQ(j["senseResistor"].get<float>(), 0.02f);
  EXPECT_EQ(j["voltage"].get<float>(), 5.135f);
  EXPECT_NE(run.out.find("\"senseResistor\": 0.0199999995"), std::string::npos) << run.out;
}

TEST(DecodeCommandTest, ErasedImageHasNullDatesAndMarkLists) {
  BatteryImage erased;
  erased.fill(0xFF);
  const std::string path = WriteImage("erased.bin", BytesOf(erased));
  const CliRun run = RunCli({"decode", "--now", "2021-03-15T12:00:00", path});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(run.out);
  EXPECT_TRUE(j["manufactureDate"].is_null());
  EXPECT_TRUE(j["firstUseDate"].is_null());
  EXPECT_EQ(j["unavailableFields"].front(), "lowChargeTemperature");
  EXPECT_EQ(j["unavailableFields"].back(), "daysSinceRemoval");
  EXPECT_EQ(j["unavailableFields"].size(), 35u);
  EXPECT_EQ(j["percentOfRated"], 0);
}

TEST(DecodeCommandTest, ErrorTextKeepsItsLineEnds) {
  test::ImageBuilder b = test::HealthyBattery();
  b.SpoilBlock(104);
  const std::string path = WriteImage("damaged.bin", BytesOf(b.Build()));
  const CliRun run = RunCli({"decode", "--now", "2021-03-15T12:00:00", path});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(run.out)["blockErrorText"], "Key Block\r\n");
}

TEST(DecodeCommandTest, TextListingIsAligned) {
  const CliRun run =
      RunCli({"decode", "--format", "text", "--now", "2021-03-15T12:00:00", kSample});
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  std::size_t column = 0;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const std::size_t gap = line.find("  ");
    ASSERT_NE(gap, std::string::npos) << line;
    const std::size_t valueStart = line.find_first_not_of(' ', gap);
    if (column == 0) column = valueStart;
    EXPECT_EQ(valueStart, column) << line;
  }
  EXPECT_EQ(count, 53);
  EXPECT_NE(run.out.find("serialNumber"), std::string::npos);
  EXPECT_NE(run.out.find("C0A1B2C3D4E5\n"), std::string::npos);
  EXPECT_NE(run.out.find("2020-03-15\n"), std::string::npos);
}

TEST(DecodeCommandTest, BadInputExitsWithStatusTwoAndOneLine) {
  const std::string shortFile = WriteImage("short.bin", std::vector<std::uint8_t>(583, 0xFF));
  const std::string longFile = WriteImage("long.bin", std::vector<std::uint8_t>(585, 0xFF));
  const std::string emptyFile = WriteImage("empty.bin", {});
  const std::string missing = TempPath("missing.bin");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"decode", shortFile}, shortFile},
      {{"decode", longFile}, longFile},
      {{"decode", emptyFile}, emptyFile},
      {{"decode", missing}, missing},
      {{"decode", testing::TempDir()}, testing::TempDir()},
      {{"decode", "--now", "2021-02-30T00:00:00", kSample}, "--now"},
      {{"decode", "--now", "yesterday", kSample}, "--now"},
  };
  for (const auto& [args, named] : cases) {
    SCOPED_TRACE(args.back());
    const CliRun run = RunCli(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

}  // namespace
}  // namespace cellprobe
