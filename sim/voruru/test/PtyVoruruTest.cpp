#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/SerialPort.h"
#include "sim/voruru/LockstepClock.h"
#include "sim/voruru/PtyVoruru.h"

namespace cellprobe::sim {
namespace {

class PtyVoruruTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/cellprobe-pty-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ptyHolder_ = std::make_unique<PtyVoruru>(
        device_, PtyVoruru::Identity{root_ + "/ports", "voruru", "COM7", kVoruruPortDescription});
    clockHolder_ = std::make_unique<LockstepClock>(time_, *ptyHolder_);
    std::string error;
    ASSERT_TRUE(ptyHolder_->Start(&error)) << error;
  }
  void TearDown() override {
    ptyHolder_->Stop();
    std::filesystem::remove_all(root_);
  }

  std::string root_;
  ManualClock time_;
  MemoryBatterySlot slot_;
  VoruruFirmware device_{time_, slot_};
  std::unique_ptr<PtyVoruru> ptyHolder_;
  std::unique_ptr<LockstepClock> clockHolder_;
  PtyVoruru& pty() { return *ptyHolder_; }
  LockstepClock& clock() { return *clockHolder_; }
};

TEST_F(PtyVoruruTest, AnnouncesItsLineAndAnswersOverIt) {
  const auto entries = SimulatedPortRegistry(root_ + "/ports").List();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].portName, "COM7");
  EXPECT_EQ(entries[0].description, "Quendra ZELVAR Cell Data Probe");
  EXPECT_EQ(entries[0].path, pty().path());

  unsigned error = 0;
  auto port = OpenTtySerialPort(pty().path(), &error);
  ASSERT_NE(port, nullptr);
  const std::uint8_t query = 0x01;
  std::size_t count = 0;
  ASSERT_TRUE(port->Write(&query, 1, &count));
  std::vector<std::uint8_t> reply;
  for (int i = 0; i < 20 && reply.size() < 32; ++i) {
    clock().Sleep(10);
    std::uint8_t buffer[64];
    ASSERT_TRUE(port->Read(buffer, sizeof buffer, &count));
    reply.insert(reply.end(), buffer, buffer + count);
  }
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply[0], 0x01);
  EXPECT_EQ(device_.framesFromHost().size(), 1u);
}

TEST_F(PtyVoruruTest, LineHangsUpWhileTheDeviceIsGoneAndComesBackFresh) {
  unsigned error = 0;
  auto port = OpenTtySerialPort(pty().path(), &error);
  ASSERT_NE(port, nullptr);
  device_.Vanish();
  clock().Sleep(10);
  EXPECT_FALSE(pty().lineUp());
  EXPECT_TRUE(SimulatedPortRegistry(root_ + "/ports").List().empty());
  std::uint8_t buffer[4];
  std::size_t count = 0;
  EXPECT_FALSE(port->Read(buffer, sizeof buffer, &count));
  EXPECT_TRUE(IsDeviceGoneError(port->LastError()));

  device_.Reattach();
  clock().Sleep(10);
  EXPECT_TRUE(pty().lineUp());
  EXPECT_EQ(pty().linesAnnounced(), 2);
  EXPECT_EQ(SimulatedPortRegistry(root_ + "/ports").List().size(), 1u);
}

}  // namespace
}  // namespace cellprobe::sim
