#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sim/tmex/SimTmexConfig.h"

namespace cellprobe::sim {
namespace {

TEST(SimTmexConfigTest, ReadsEverySetting) {
  SimTmexConfig config;
  std::string error;
  ASSERT_TRUE(ParseSimTmexConfig(
      R"({"adapter": {"port": 2, "type": 5}, "battery": "battery.bin", "save": "/tmp/out.bin",
          "busyReplies": 3, "failReplies": 1, "monitorCrcFaults": 2,
          "stallAfterMonitorWriteMs": 1500, "eepromWriteFaults": [1, 4], "overdrive": false,
          "monitorNeverDone": true, "clock": "system"})",
      "/configs", &config, &error))
      << error;
  ASSERT_TRUE(config.adapter.has_value());
  EXPECT_EQ(config.adapter->portNumber, 2);
  EXPECT_EQ(config.adapter->portType, 5);
  EXPECT_EQ(config.batteryPath, "/configs/battery.bin");
  EXPECT_FALSE(config.battery.has_value()) << "parsing touches no file";
  EXPECT_EQ(config.savePath, "/tmp/out.bin");
  EXPECT_EQ(config.busyReplies, 3);
  EXPECT_EQ(config.failReplies, 1);
  EXPECT_EQ(config.monitorCrcFaults, 2);
  EXPECT_EQ(config.stallAfterMonitorWriteMs, 1500);
  EXPECT_EQ(config.eepromWriteFaults, (std::vector<int>{1, 4}));
  EXPECT_FALSE(config.overdrive);
  EXPECT_TRUE(config.monitorNeverDone);
  EXPECT_TRUE(config.systemClock);
}

TEST(SimTmexConfigTest, DefaultsToAnAdapterWithoutBattery) {
  SimTmexConfig config;
  std::string error;
  ASSERT_TRUE(ParseSimTmexConfig("{}", ".", &config, &error));
  ASSERT_TRUE(config.adapter.has_value());
  EXPECT_EQ(config.adapter->portNumber, 1);
  EXPECT_EQ(config.adapter->portType, 6);
  EXPECT_TRUE(config.batteryPath.empty());
  EXPECT_TRUE(config.overdrive);
  EXPECT_FALSE(config.systemClock);

  ASSERT_TRUE(ParseSimTmexConfig(R"({"adapter": null})", ".", &config, &error));
  EXPECT_FALSE(config.adapter.has_value());
}

class SimTmexConfigRefusalTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SimTmexConfigRefusalTest, RefusesWithAReasonAndKeepsTheConfiguration) {
  SimTmexConfig config;
  config.busyReplies = 7;
  std::string error;
  EXPECT_FALSE(ParseSimTmexConfig(GetParam(), ".", &config, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(config.busyReplies, 7);
}

INSTANTIATE_TEST_SUITE_P(BadInput, SimTmexConfigRefusalTest,
                         ::testing::Values("not json", "[]", R"({"adapter": {"port": 0}})",
                                           R"({"adapter": {"port": 16}})",
                                           R"({"adapter": {"type": "x"}})", R"({"adapter": 5})",
                                           R"({"busyReplies": -1})", R"({"busyReplies": 1.5})",
                                           R"({"eepromWriteFaults": [0]})",
                                           R"({"eepromWriteFaults": 3})", R"({"clock": "wall"})",
                                           R"({"overdrive": 1})", R"({"monitorNeverDone": "yes"})",
                                           R"({"save": 5})", R"({"battery": 5})",
                                           R"({"stallAfterMonitorWriteMs": 70000})"));

TEST(SimTmexConfigTest, AdapterSetting) {
  struct Case {
    const char* text;
    bool ok;
    int port;
    int type;
  };
  for (const Case& c :
       {Case{"5:2", true, 2, 5}, Case{"6:15", true, 15, 6}, Case{"none", true, 0, 0},
        Case{"5:0", false, 0, 0}, Case{"5", false, 0, 0}, Case{"5:2x", false, 0, 0},
        Case{"a:b", false, 0, 0}, Case{"", false, 0, 0}}) {
    std::optional<SimTmexConfig::Adapter> adapter = SimTmexConfig::Adapter{9, 9};
    EXPECT_EQ(ParseAdapterSetting(c.text, &adapter), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(adapter.has_value(), c.port != 0) << c.text;
    if (adapter && c.port != 0) {
      EXPECT_EQ(adapter->portNumber, c.port) << c.text;
      EXPECT_EQ(adapter->portType, c.type) << c.text;
    }
  }
}

class SimTmexConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        std::filesystem::temp_directory_path() / ("sim-tmex-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string Write(const std::string& name, const std::string& content) {
    const auto path = folder_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  std::filesystem::path folder_;
};

TEST_F(SimTmexConfigFileTest, LoadsTheBatteryNamedRelativeToTheFile) {
  std::string image(kImageSize, '\x11');
  Write("battery.bin", image);
  const std::string path = Write("sim.json", R"({"battery": "battery.bin"})");
  SimTmexConfig config;
  std::string error;
  ASSERT_TRUE(LoadSimTmexConfigFile(path, &config, &error)) << error;
  ASSERT_TRUE(config.battery.has_value());
  EXPECT_EQ((*config.battery)[583], 0x11);
}

TEST_F(SimTmexConfigFileTest, RefusesABatteryImageOfTheWrongSize) {
  for (std::size_t size : {kImageSize - 1, kImageSize + 1, std::size_t{0}}) {
    Write("battery.bin", std::string(size, '\x11'));
    const std::string path = Write("sim.json", R"({"battery": "battery.bin"})");
    SimTmexConfig config;
    std::string error;
    EXPECT_FALSE(LoadSimTmexConfigFile(path, &config, &error)) << size;
    EXPECT_NE(error.find("584"), std::string::npos) << error;
  }
}

TEST_F(SimTmexConfigFileTest, EnvironmentNamesTheFileAndOverridesTheAdapter) {
  const std::string path = Write("sim.json", R"({"busyReplies": 2})");
  ASSERT_EQ(setenv("CELLPROBE_SIM_TMEX_CONFIG", path.c_str(), 1), 0);
  ASSERT_EQ(setenv("CELLPROBE_SIM_TMEX_ADAPTER", "5:2", 1), 0);
  std::string error;
  const SimTmexConfig config = SimTmexConfigFromEnvironment(&error);
  unsetenv("CELLPROBE_SIM_TMEX_CONFIG");
  unsetenv("CELLPROBE_SIM_TMEX_ADAPTER");
  EXPECT_TRUE(error.empty()) << error;
  EXPECT_EQ(config.busyReplies, 2);
  ASSERT_TRUE(config.adapter.has_value());
  EXPECT_EQ(config.adapter->portNumber, 2);
  EXPECT_EQ(config.adapter->portType, 5);
}

}  // namespace
}  // namespace cellprobe::sim
