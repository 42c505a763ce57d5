#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/Clock.h"
#include "sim/builder/BatteryBuilder.h"
#include "sim/onewire/SimBattery.h"

namespace cellprobe::sim {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<fs::path> SampleDescriptions() {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(CELLPROBE_SAMPLES_DIR)) {
    if (entry.path().extension() == ".json") paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(SamplesTest, EverySampleImageIsWhatItsDescriptionBuilds) {
  const std::vector<fs::path> descriptions = SampleDescriptions();
  ASSERT_GE(descriptions.size(), 6u);
  for (const fs::path& description : descriptions) {
    BatteryImage built;
    std::string error;
    ASSERT_TRUE(BuildBatteryImage(ReadFile(description), &built, &error))
        << description << ": " << error;
    fs::path image = description;
    image.replace_extension(".bin");
    const std::string committed = ReadFile(image);
    ASSERT_EQ(committed.size(), kImageSize) << image;
    EXPECT_TRUE(
        std::equal(built.begin(), built.end(), committed.begin(),
                   [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
        << image << " differs from what " << description.filename() << " builds";
  }
}

TEST(SamplesTest, TheChipModelsCarryEverySample) {
  for (const fs::path& description : SampleDescriptions()) {
    BatteryImage built;
    std::string error;
    ASSERT_TRUE(BuildBatteryImage(ReadFile(description), &built, &error)) << error;
    ManualClock clock;
    const SimBattery battery(clock, built);
    EXPECT_EQ(battery.Dump(), built) << description;
  }
}

}  // namespace
}  // namespace cellprobe::sim
