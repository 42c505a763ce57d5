// `cellprobe-cli read` run as a user would: on the simulated Voruru, on the simulated adapter
// library, and without any reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "battery/BatteryImage.h"
#include "tools/cellprobe-cli/test/CliRun.h"

namespace cellprobe {
namespace {

using test::CliRun;
using test::RunCellProbeCli;

constexpr const char* kNow = "2026-12-12T09:30:00";

std::string Sample(const std::string& name) {
  return std::string(CELLPROBE_SAMPLE_BATTERIES) + "/" + name + ".bin";
}

std::string EepromHex(const std::string& image) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (std::size_t i = kEepromOffset; i < kEepromOffset + kEepromSize; ++i) {
    const auto byte = static_cast<unsigned char>(image[i]);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

TEST(ReadCommand, ReadsAndCorrectsASimulatedBatteryAndSavesWhatItHolds) {
  const std::string saved = test::CliTempPath("read-clock-error.bin");
  const CliRun run = RunCellProbeCli(
      {"read", "--sim", Sample("clock-error"), "--now", kNow, "--save-battery", saved});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto json = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(json["serialNumber"], "30000A1F2E05");
  EXPECT_EQ(json["result"]["clockErrorState"], 2);
  EXPECT_EQ(json["result"]["chargeAccumulatorError"], 2);
  EXPECT_EQ(json["result"]["writeProblem"], false);
  EXPECT_NE(json["recommendations"].get<std::string>().find("Corrected"), std::string::npos);

  const std::string battery = test::ReadWholeFile(saved);
  ASSERT_EQ(battery.size(), kImageSize);
  EXPECT_EQ(json["eeprom"], EepromHex(battery));
  EXPECT_NE(battery, test::ReadWholeFile(Sample("clock-error")));

  // The saved battery decodes as corrected: no clock error any more.
  const CliRun again = RunCellProbeCli({"decode", "--check", "--now", kNow, saved});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(again.out)["result"]["clockErrorState"], 0);
}

TEST(ReadCommand, PrintsTheSameListingAsDecodeCheckInText) {
  const CliRun run =
      RunCellProbeCli({"read", "--sim", Sample("healthy-nimh"), "--now", kNow, "--format", "text"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("clockErrorState"), std::string::npos);
  EXPECT_NE(run.out.find("recommendations"), std::string::npos);
}

TEST(ReadCommand, TheAdapterPathLeavesTheSameBattery) {
  const std::string saved = test::CliTempPath("read-voruru.bin");
  const CliRun voruru = RunCellProbeCli(
      {"read", "--sim", Sample("destroyed-vector-table"), "--now", kNow, "--save-battery", saved});
  ASSERT_EQ(voruru.status, 0) << voruru.err;

  // The chips follow the computer's clock, through which the program waits for them.
  const std::string config = test::CliTempPath("tmex.json");
  test::WriteWholeFile(
      config,
      nlohmann::json{{"battery", Sample("destroyed-vector-table")}, {"clock", "system"}}.dump());
  const std::string out = test::CliTempPath("tmex.out"), err = test::CliTempPath("tmex.err");
  const std::string command = std::string("LD_LIBRARY_PATH='") + CELLPROBE_SIM_TMEX_DIR +
                              "' CELLPROBE_SIM_TMEX_CONFIG='" + config +
                              "' '" CELLPROBE_CLI "' read --tmex --now " + kNow + " >'" + out +
                              "' 2>'" + err + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << test::ReadWholeFile(err);
  const auto overAdapter = nlohmann::ordered_json::parse(test::ReadWholeFile(out));
  const auto overVoruru = nlohmann::ordered_json::parse(voruru.out);
  EXPECT_EQ(overAdapter["result"]["vectorTableState"], 2);
  EXPECT_EQ(overAdapter["eeprom"], overVoruru["eeprom"]);
  EXPECT_EQ(overAdapter["eeprom"], EepromHex(test::ReadWholeFile(saved)));
}

TEST(ReadCommand, RunsSideBySideWithoutSeeingEachOther) {
  const std::vector<std::string> samples = {"healthy-nimh", "clock-error", "healthy-li-ion",
                                            "bad-checksums"};
  std::string command;
  for (const std::string& sample : samples) {
    command += "'" CELLPROBE_CLI "' read --sim '" + Sample(sample) + "' --now " + kNow + " >'" +
               test::CliTempPath("parallel-" + sample) + "' 2>&1 & ";
  }
  command += "wait";
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (const std::string& sample : samples) {
    const CliRun alone = RunCellProbeCli({"decode", "--now", kNow, Sample(sample)});
    const std::string text = test::ReadWholeFile(test::CliTempPath("parallel-" + sample));
    ASSERT_FALSE(text.empty()) << sample;
    const auto read = nlohmann::ordered_json::parse(text, nullptr, false);
    ASSERT_FALSE(read.is_discarded()) << sample << ": " << text;
    EXPECT_EQ(read["serialNumber"], nlohmann::ordered_json::parse(alone.out)["serialNumber"])
        << sample;
  }
}

TEST(ReadCommand, ReportsMissingReadersAndBadArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"read", "--port", "/nonexistent/ttyVoruru"}, 3, "no reader found (no Voruru)"},
      {{"read", "--sim", "/nonexistent/battery.bin"}, 2, "/nonexistent/battery.bin"},
      {{"read", "--sim", Sample("healthy-nimh"), "--now", "yesterday"}, 2, "invalid --now"},
      {{"read", "--port", "/dev/null", "--tmex"}, 2, "excludes"},
  };
  for (const Case& c : cases) {
    const CliRun run = RunCellProbeCli(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[1] << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TEST(ReadCommand, WithoutAnAdapterLibraryNoReaderIsFound) {
  const std::string err = test::CliTempPath("no-tmex.err");
  const std::string command =
      "LD_LIBRARY_PATH=/nonexistent '" CELLPROBE_CLI "' read --tmex >/dev/null 2>'" + err + "'";
  const int raw = std::system(command.c_str());
  EXPECT_EQ(WEXITSTATUS(raw), 3);
  EXPECT_NE(test::ReadWholeFile(err).find("no 1-Wire adapter answered"), std::string::npos);
}

TEST(ReadCommand, FindsAVoruruSimulatorProcessByDiscovery) {
  // A runtime folder of the test's own, so that only this simulator is found.
  const std::string runtime = test::CliTempPath("runtime");
  std::filesystem::remove_all(runtime);
  std::filesystem::create_directories(runtime);
  const std::string out = test::CliTempPath("discovered.out");
  const std::string err = test::CliTempPath("discovered.err");
  const std::string command =
      "export XDG_RUNTIME_DIR='" + runtime +
      "'; '" CELLPROBE_VORURU_SIM "' --no-stdin --battery '" + Sample("clock-error") +
      "' >/dev/null 2>&1 & simulator=$!; " + "for i in $(seq 100); do [ -e '" + runtime +
      "/cellprobe/ports/voruru.port' ] && break; sleep 0.1; done; '" CELLPROBE_CLI "' read --now " +
      kNow + " >'" + out + "' 2>'" + err + "'; status=$?; kill $simulator; " +
      "wait $simulator 2>/dev/null; exit $status";
  const int raw = std::system(command.c_str());
  ASSERT_EQ(WEXITSTATUS(raw), 0) << test::ReadWholeFile(err);
  const auto json = nlohmann::ordered_json::parse(test::ReadWholeFile(out));
  EXPECT_EQ(json["serialNumber"], "30000A1F2E05");
  EXPECT_EQ(json["result"]["clockErrorState"], 2);
  EXPECT_EQ(json["result"]["writeProblem"], false);
}

}  // namespace
}  // namespace cellprobe
