#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "sim/tmex/SimAdapter.h"

namespace cellprobe::sim {
namespace {

BatteryImage Battery() {
  BatteryImage image{};
  const std::array<std::uint8_t, 6> serial = {0x5A, 0x11, 0x22, 0x33, 0x44, 0x05};
  const RegistrationNumber number = MakeRegistrationNumber(0x23, serial);
  std::copy(number.begin(), number.end(), image.begin());
  for (std::size_t i = kEepromOffset; i < kImageSize; ++i) image[i] = static_cast<std::uint8_t>(i);
  image[kMonitorOffset] = 0x09;
  return image;
}

class SimAdapterTest : public ::testing::Test {
 protected:
  SimTmexConfig WithBattery() {
    SimTmexConfig config;
    config.battery = Battery();
    return config;
  }

  ManualClock clock_;
  std::array<std::uint8_t, 64> state_{};
};

TEST_F(SimAdapterTest, OpensOneSessionAtATimeOnExistingPorts) {
  SimAdapter adapter(WithBattery(), clock_);
  EXPECT_LT(adapter.StartSession(0, 6), 0);
  EXPECT_LT(adapter.StartSession(16, 6), 0);
  const std::int32_t session = adapter.StartSession(1, 6);
  EXPECT_GT(session, 0);
  EXPECT_EQ(adapter.StartSession(1, 6), 0) << "the port is taken";
  EXPECT_EQ(adapter.EndSession(session + 1), 0);
  EXPECT_EQ(adapter.EndSession(session), 1);
  EXPECT_EQ(adapter.EndSession(session), 0);
  EXPECT_GT(adapter.StartSession(1, 6), session);
}

TEST_F(SimAdapterTest, AnswersOnlyWhereTheAdapterIs) {
  SimTmexConfig config = WithBattery();
  config.adapter = SimTmexConfig::Adapter{2, 5};
  SimAdapter adapter(config, clock_);
  struct Case {
    int port;
    int type;
    bool answers;
  };
  for (const Case& c : {Case{2, 5, true}, Case{1, 5, false}, Case{2, 6, false}}) {
    const std::int32_t session = adapter.StartSession(c.port, c.type);
    ASSERT_GT(session, 0);
    EXPECT_EQ(adapter.Setup(session), c.answers ? 1 : 0);
    EXPECT_EQ(adapter.TouchReset(session), c.answers ? 1 : 0);
    EXPECT_EQ(adapter.First(session, state_.data()), c.answers ? 1 : 0);
    adapter.EndSession(session);
  }
}

TEST_F(SimAdapterTest, SearchFindsBothChipsOnceEach) {
  SimAdapter adapter(WithBattery(), clock_);
  const std::int32_t session = adapter.StartSession(1, 6);
  std::set<std::array<std::int16_t, 8>> found;
  for (bool more = adapter.First(session, state_.data()) == 1; more;
       more = adapter.Next(session, state_.data()) == 1) {
    std::array<std::int16_t, 8> rom{};
    ASSERT_EQ(adapter.Rom(session, state_.data(), rom.data()), 1);
    found.insert(rom);
  }
  ASSERT_EQ(found.size(), 2u);
  std::set<std::int16_t> families;
  for (const auto& rom : found) families.insert(rom[0]);
  EXPECT_EQ(families, (std::set<std::int16_t>{0x23, 0x26}));
  EXPECT_EQ(adapter.Next(session, state_.data()), 0);
}

TEST_F(SimAdapterTest, NeedsAStateBufferAndABattery) {
  SimAdapter empty(SimTmexConfig{}, clock_);
  std::int32_t session = empty.StartSession(1, 6);
  EXPECT_EQ(empty.TouchReset(session), 0);
  EXPECT_EQ(empty.First(session, state_.data()), 0);
  EXPECT_FALSE(empty.batteryPresent());

  SimAdapter adapter(WithBattery(), clock_);
  session = adapter.StartSession(1, 6);
  EXPECT_EQ(adapter.First(session, nullptr), 0);
  EXPECT_EQ(adapter.Access(session, nullptr), 0);
  EXPECT_LT(adapter.BlockStream(session, nullptr, 4), 0);
}

TEST_F(SimAdapterTest, SavesTheBatteryWhenASessionEnds) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("sim-adapter-save-" + std::to_string(::getpid()) + ".bin");
  SimTmexConfig config = WithBattery();
  config.savePath = path.string();
  SimAdapter adapter(config, clock_);
  const std::int32_t session = adapter.StartSession(1, 6);
  // Write Scratchpad, Read Scratchpad, Copy Scratchpad of one EEPROM byte at address 0x0040.
  ASSERT_EQ(adapter.TouchReset(session), 1);
  std::array<std::uint8_t, 5> write = {0xCC, 0x0F, 0x40, 0x00, 0x77};
  adapter.BlockStream(session, write.data(), static_cast<std::int16_t>(write.size()));
  ASSERT_EQ(adapter.TouchReset(session), 1);
  std::array<std::uint8_t, 6> read = {0xCC, 0xAA, 0xFF, 0xFF, 0xFF, 0xFF};
  adapter.BlockStream(session, read.data(), static_cast<std::int16_t>(read.size()));
  ASSERT_EQ(adapter.TouchReset(session), 1);
  std::array<std::uint8_t, 5> copy = {0xCC, 0x55, read[2], read[3], read[4]};
  adapter.BlockStream(session, copy.data(), static_cast<std::int16_t>(copy.size()));
  clock_.Advance(15);
  adapter.EndSession(session);

  std::ifstream file(path, std::ios::binary);
  BatteryImage saved{};
  file.read(reinterpret_cast<char*>(saved.data()), static_cast<std::streamsize>(saved.size()));
  ASSERT_EQ(file.gcount(), static_cast<std::streamsize>(kImageSize));
  EXPECT_EQ(saved[EepromImageOffset(0x40)], 0x77);
  EXPECT_EQ(saved, adapter.DumpBattery());
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace cellprobe::sim
