// The link against the simulated Voruru on a real pseudo-terminal, found through the
// simulated-port registry, with the device run in lock-step with the link's clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/ScriptedUserPrompts.h"
#include "reader/voruru/PocketLink.h"
#include "sim/voruru/LockstepClock.h"
#include "sim/voruru/PtyVoruru.h"

namespace cellprobe {
namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::ReplyFault;

BatteryImage SampleImage() {
  BatteryImage image;
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return image;
}

class PocketLinkPtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/cellprobe-link-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    link_.reset();
    if (pty_) pty_->Stop();
    std::filesystem::remove_all(root_);
  }

  // Plugs in a Voruru whose firmware reports this version.
  void Plug(const std::string& version = "V1.10") {
    sim::VoruruConfig config;
    config.firmware = sim::MakeFirmwareImage(version);
    device_ = std::make_unique<sim::VoruruFirmware>(time_, slot_, config);
    pty_ = std::make_unique<sim::PtyVoruru>(
        *device_,
        sim::PtyVoruru::Identity{registry(), "voruru", "COM7", sim::kVoruruPortDescription});
    std::string error;
    ASSERT_TRUE(pty_->Start(&error)) << error;
    clock_ = std::make_unique<sim::LockstepClock>(time_, *pty_);
    ports_ = std::make_unique<SystemSerialPorts>(registry());
    link_ = std::make_unique<PocketLink>(*clock_, *ports_, prompts_);
  }

  void PlugAndOpen(const std::string& version = "V1.10") {
    Plug(version);
    ASSERT_TRUE(link_->Open());
  }

  // One tick of the program's 100 ms poll timer.
  int Tick() {
    clock_->Sleep(100);
    return link_->Poll();
  }

  std::uint32_t Ticks() const { return time_.TickCount(); }
  std::string registry() const { return root_ + "/ports"; }
  sim::VoruruFirmware& device() { return *device_; }
  PocketLink& link() { return *link_; }

  std::string root_;
  ManualClock time_;
  sim::MemoryBatterySlot slot_;
  ScriptedUserPrompts prompts_;
  std::unique_ptr<sim::VoruruFirmware> device_;
  std::unique_ptr<sim::PtyVoruru> pty_;
  std::unique_ptr<sim::LockstepClock> clock_;
  std::unique_ptr<SystemSerialPorts> ports_;
  std::unique_ptr<PocketLink> link_;
};

TEST_F(PocketLinkPtyTest, DiscoveryFindsTheSimulatedVoruru) {
  Plug();
  std::vector<SerialPortInfo> ports;
  ASSERT_TRUE(ports_->DiscoverPorts(&ports));
  ASSERT_FALSE(ports.empty());
  const SerialPortInfo& last = ports.back();
  EXPECT_EQ(last.number, 7);
  EXPECT_EQ(last.description, "Quendra ZELVAR Cell Data Probe");
  EXPECT_EQ(last.path, pty_->path());
}

TEST_F(PocketLinkPtyTest, OpenAsksTheVersionAndSeesTheBatteryAlreadyInside) {
  slot_.Insert(SampleImage());
  std::vector<std::uint8_t> states;
  Plug();
  link().SetFirmwareCheck([&](PocketLink&, std::uint8_t state) { states.push_back(state); });
  ASSERT_TRUE(link().Open());
  EXPECT_EQ(link().linkStatus(), kLinkBatteryPresent);
  EXPECT_EQ(link().VersionDisplayText(), "Voruru SW V1.10 [ZELVAR - Cell Data Probe]");
  EXPECT_EQ(states, Bytes{0});
  EXPECT_EQ(device().framesFromHost(), std::vector<Bytes>{{0x01}});
}

TEST_F(PocketLinkPtyTest, WithoutAVoruruNothingOpens) {
  Plug();
  pty_->Stop();
  EXPECT_FALSE(link().Open());
  EXPECT_FALSE(link().isOpen());
}

TEST_F(PocketLinkPtyTest, ReadAndWriteCommandsByteForByte) {
  slot_.Insert(SampleImage());
  PlugAndOpen();

  BatteryImage image{};
  ASSERT_TRUE(link().ReadBattery(&image));
  EXPECT_EQ(image, SampleImage());
  EXPECT_EQ(device().framesFromHost().back(), Bytes{0x05});

  const Bytes eeprom{0xDE, 0xAD, 0xBE};
  ASSERT_TRUE(link().WriteBattery(0, 0x1F0, 3, eeprom.data()));
  EXPECT_EQ(device().framesFromHost().back(),
            (Bytes{0x06, 0x00, 0xF0, 0x01, 0x03, 0x00, 0xDE, 0xAD, 0xBE}));
  EXPECT_EQ((*slot_.image())[EepromImageOffset(0x1F1)], 0xAD);

  const Bytes page{1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(link().WriteBattery(1, 48, 8, page.data()));
  EXPECT_EQ(device().framesFromHost().back(),
            (Bytes{0x06, 0x01, 0x30, 0x00, 0x08, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ((*slot_.image())[MonitorImageOffset(6, 0)], 1);

  Bytes version(10);
  ASSERT_TRUE(link().ReadMemory(0x10030, 10, version.data()));
  EXPECT_EQ(device().framesFromHost().back(), (Bytes{0x07, 0x30, 0x00, 0x01, 0x00, 0x0A, 0x00}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(version.data())), "V1.10");

  ASSERT_TRUE(link().SignalResult(0x02, 0x00));
  clock_->Sleep(10);
  EXPECT_EQ(device().lastResultSignal(), std::make_pair(std::uint8_t{2}, std::uint8_t{0}));
}

TEST_F(PocketLinkPtyTest, EventsWhileIdleAreAcknowledgedAboveVersionOneZeroZero) {
  PlugAndOpen("V1.10");
  device().InsertBattery(SampleImage());
  EXPECT_EQ(Tick(), kLinkBatteryPresent);
  device().RemoveBattery();
  EXPECT_EQ(Tick(), kLinkBatteryRemoved);
  device().RaiseReaderError();
  EXPECT_EQ(Tick(), kLinkReaderError);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(Tick(), kLinkNothingNew);  // nothing repeated
  EXPECT_EQ(device().acknowledgementsReceived(), 2u);
}

TEST_F(PocketLinkPtyTest, VersionOneZeroZeroGetsNoAcknowledgement) {
  PlugAndOpen("V1.00");
  device().InsertBattery(SampleImage());
  EXPECT_EQ(Tick(), kLinkBatteryPresent);
  EXPECT_EQ(Tick(), kLinkNothingNew);
  EXPECT_EQ(device().acknowledgementsReceived(), 0u);
  EXPECT_EQ(device().framesFromHost(), std::vector<Bytes>{{0x01}});
}

TEST_F(PocketLinkPtyTest, RepeatedEventIsHandledOnce) {
  PlugAndOpen("V1.00");
  device().InsertBattery(SampleImage());
  EXPECT_EQ(Tick(), kLinkBatteryPresent);
  device().InsertBattery(SampleImage());
  EXPECT_EQ(Tick(), kLinkNothingNew);
  device().RemoveBattery();
  EXPECT_EQ(Tick(), kLinkBatteryRemoved);
}

TEST_F(PocketLinkPtyTest, EventRepeatedByTheVoruruWhileNobodyPolledCountsOnce) {
  PlugAndOpen("V1.10");
  device().InsertBattery(SampleImage());
  clock_->Sleep(1100);  // no poll for a while: the Voruru sends its 03 again
  EXPECT_EQ(Tick(), kLinkBatteryPresent);
  EXPECT_TRUE(link().eventQueue().empty());  // the second 03 replaced the first in the queue
  EXPECT_EQ(Tick(), kLinkNothingNew);
  clock_->Sleep(3000);
  EXPECT_EQ(link().Poll(), kLinkNothingNew);  // acknowledged: no more repeats
  EXPECT_EQ(device().acknowledgementsReceived(), 1u);
}

TEST_F(PocketLinkPtyTest, EventThatOvertakesAReplyIsQueuedAndAcknowledged) {
  slot_.Insert(SampleImage());
  PlugAndOpen("V1.10");
  device().InjectFault(ReplyFault::kEventFirst, 0x04);
  BatteryImage image{};
  ASSERT_TRUE(link().ReadBattery(&image));
  EXPECT_EQ(image, SampleImage());
  EXPECT_EQ(link().eventQueue(), std::deque<std::uint8_t>{0x04});
  clock_->Sleep(10);
  EXPECT_EQ(device().acknowledgementsReceived(), 1u);
  EXPECT_EQ(link().Poll(), kLinkBatteryRemoved);
}

TEST_F(PocketLinkPtyTest, UnrecognisedByteIsAnsweredWithOneRejectByte) {
  PlugAndOpen();
  device().SendStrayByte(0x09);
  EXPECT_EQ(Tick(), kLinkReaderError);
  clock_->Sleep(10);
  EXPECT_EQ(device().rejectsReceived(), 1u);
  EXPECT_EQ(device().framesFromHost().back(), Bytes{0x00});
  EXPECT_EQ(device().framesFromHost().size(), 2u);
}

TEST_F(PocketLinkPtyTest, VanishingDuringASendReopensTheReturnedVoruru) {
  slot_.Insert(SampleImage());
  PlugAndOpen();
  const std::string firstLine = pty_->path();
  device().Vanish();
  clock_->Sleep(10);  // the line hangs up
  clock_->OnSleep([&] { device().Reattach(); });
  const std::uint32_t before = Ticks();
  BatteryImage image{};
  EXPECT_FALSE(link().ReadBattery(&image));  // the command fails ...
  EXPECT_GE(Ticks() - before, 4000u);
  EXPECT_TRUE(link().isOpen());  // ... and the link is open again on the new line
  EXPECT_EQ(pty_->linesAnnounced(), 2);
  EXPECT_EQ(link().linkStatus(), kLinkBatteryPresent);
  clock_->OnSleep(nullptr);
  device().Vanish();
  clock_->Sleep(10);
  clock_->OnSleep([&] { device().Reattach(); });
  EXPECT_FALSE(link().QueryVersion());  // failed, but the reopened link knows the version
  EXPECT_EQ(link().versionText(1), "V1.10");
  clock_->OnSleep(nullptr);
  ASSERT_TRUE(link().ReadBattery(&image));
  EXPECT_EQ(image, SampleImage());
}

TEST_F(PocketLinkPtyTest, VanishingWhileIdleClosesTheLinkAtTheNextPoll) {
  PlugAndOpen();
  device().Vanish();
  const std::uint32_t before = Ticks();
  EXPECT_EQ(Tick(), kLinkNothingNew);
  EXPECT_FALSE(link().isOpen());
  EXPECT_GE(Ticks() - before, 4100u);
  EXPECT_TRUE(prompts_.shown().empty());
}

TEST_F(PocketLinkPtyTest, NoReplyFailsAfterFiveSeconds) {
  slot_.Insert(SampleImage());
  PlugAndOpen();
  device().InjectFault(ReplyFault::kNoReply);
  const std::uint32_t before = Ticks();
  BatteryImage image{};
  EXPECT_FALSE(link().ReadBattery(&image));
  EXPECT_GE(Ticks() - before, 5000u);
  EXPECT_LT(Ticks() - before, 5020u);
  EXPECT_TRUE(link().isOpen());
}

TEST_F(PocketLinkPtyTest, BrokenRepliesFailTheirCommands) {
  slot_.Insert(SampleImage());
  PlugAndOpen();
  const Bytes data{0x11};
  struct Case {
    const char* what;
    ReplyFault fault;
    bool waitsForDeadline;
  };
  const Case cases[] = {{"short reply", ReplyFault::kShortReply, true},
                        {"wrong echo", ReplyFault::kWrongEcho, false},
                        {"write failed (0x00 reply)", ReplyFault::kWriteFails, false}};
  for (const Case& c : cases) {
    device().InjectFault(c.fault);
    const std::uint32_t before = Ticks();
    EXPECT_FALSE(link().WriteBattery(0, 0, 1, data.data())) << c.what;
    EXPECT_EQ(Ticks() - before >= 5000, c.waitsForDeadline) << c.what;
  }
  device().InjectFault(ReplyFault::kSplitReply);
  EXPECT_TRUE(link().WriteBattery(0, 0, 1, data.data()));  // a definite length waits for all
}

TEST_F(PocketLinkPtyTest, VersionReplyInTwoPiecesEndsWithTheFirst) {
  PlugAndOpen();
  device().InjectFault(ReplyFault::kSplitReply);
  std::size_t checks = 0;
  link().SetFirmwareCheck([&](PocketLink&, std::uint8_t) { ++checks; });
  ASSERT_TRUE(link().QueryVersion());
  EXPECT_EQ(link().versionText(1), "V1.10");
  EXPECT_EQ(link().versionText(2), "ZELVAR");
  EXPECT_EQ(link().versionText(3), "Ce");  // the rest was still on its way
  EXPECT_EQ(checks, 0u);
}

TEST_F(PocketLinkPtyTest, FirmwareProgrammingRoundTrip) {
  PlugAndOpen("V1.10");
  const Bytes image = sim::MakeFirmwareImage("V1.20", 1024, 9);
  link().SetUpdating(true);
  link().Settle();
  ASSERT_TRUE(link().BeginUpdate());
  clock_->Sleep(3000);
  for (std::uint32_t offset = 0; offset < image.size(); offset += 256) {
    ASSERT_TRUE(link().WriteMemory(0x10000 + offset, image.data() + offset));
    Bytes back(256);
    ASSERT_TRUE(link().ReadMemory(0x10000 + offset, 256, back.data()));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), image.begin() + offset));
  }
  ASSERT_TRUE(link().EndUpdate());
  link().Close();
  clock_->Sleep(5000);  // the Voruru restarts
  // The closed link finds its way back through the send failure path.
  EXPECT_FALSE(link().QueryVersion());
  EXPECT_TRUE(link().isOpen());
  link().SetUpdating(false);
  ASSERT_TRUE(link().QueryVersion());
  EXPECT_EQ(link().versionText(1), "V1.20");
  Bytes checksum(2);
  ASSERT_TRUE(link().ReadMemory(0x10000 + 1022, 2, checksum.data()));
  EXPECT_EQ(checksum, Bytes(image.end() - 2, image.end()));
  EXPECT_EQ(device().restarts(), 1u);
}

}  // namespace
}  // namespace cellprobe
