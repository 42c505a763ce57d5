#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "tools/voruru-sim/VoruruControl.h"

namespace cellprobe::tools {
namespace {

class VoruruControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/cellprobe-control-XXXXXX";
    const int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ::close(fd);
    imagePath_ = pattern;
    std::ofstream(imagePath_, std::ios::binary) << std::string(kImageSize, '\x5A');
  }
  void TearDown() override { std::remove(imagePath_.c_str()); }

  ManualClock clock_;
  sim::MemoryBatterySlot slot_;
  sim::VoruruFirmware device_{clock_, slot_};
  VoruruControl control_{device_};
  std::string imagePath_;
};

TEST_F(VoruruControlTest, CommandsActOnTheDevice) {
  EXPECT_TRUE(control_.Execute("insert " + imagePath_).ok);
  ASSERT_TRUE(slot_.image().has_value());
  EXPECT_EQ((*slot_.image())[100], 0x5A);
  clock_.Advance(5);
  EXPECT_EQ(device_.TakeBytesForHost(), std::vector<std::uint8_t>{0x03});

  EXPECT_TRUE(control_.Execute("  remove ").ok);
  EXPECT_FALSE(device_.batteryPresent());
  EXPECT_TRUE(control_.Execute("state 2").ok);
  EXPECT_EQ(device_.firmwareState(), 2);
  EXPECT_EQ(control_.Execute("status").text,
            "ok attached=1 battery=0 version=V1.10 state=2 updating=0");
  EXPECT_TRUE(control_.Execute("state normal").ok);
  EXPECT_EQ(device_.firmwareState(), 0);
  EXPECT_TRUE(control_.Execute("vanish").ok);
  EXPECT_FALSE(device_.attached());
  EXPECT_TRUE(control_.Execute("return").ok);
  EXPECT_TRUE(device_.attached());
  EXPECT_TRUE(control_.Execute("quit").quit);
  EXPECT_TRUE(control_.Execute("").ok);
}

TEST_F(VoruruControlTest, FaultsAreArmedByName) {
  slot_.Insert(BatteryImage{});
  ASSERT_TRUE(control_.Execute("fault event-first 04").ok);
  const std::uint8_t read = 0x05;
  device_.ReceiveFromHost(&read, 1);
  clock_.Advance(100);
  const auto bytes = device_.TakeBytesForHost();
  ASSERT_EQ(bytes.size(), 586u);
  EXPECT_EQ(bytes[0], 0x04);
  EXPECT_EQ(bytes[1], 0x05);
}

TEST_F(VoruruControlTest, BadCommandsAreRefusedWithAReason) {
  const char* bad[] = {"insert",
                       "insert /no/such/file",
                       "fault",
                       "fault sideways",
                       "fault event-first 1FF",
                       "state",
                       "state 300",
                       "state x",
                       "dance"};
  for (const char* line : bad) {
    const ControlReply reply = control_.Execute(line);
    EXPECT_FALSE(reply.ok) << line;
    EXPECT_EQ(reply.text.rfind("error: ", 0), 0u) << line;
  }
  std::ofstream(imagePath_, std::ios::binary | std::ios::trunc) << "short";
  EXPECT_NE(control_.Execute("insert " + imagePath_).text.find("5 bytes"), std::string::npos);
  EXPECT_FALSE(slot_.present());
}

}  // namespace
}  // namespace cellprobe::tools
