#include <gtest/gtest.h>

#include <numeric>

#include "sim/voruru/VoruruFirmware.h"

namespace cellprobe::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

BatteryImage SampleImage() {
  BatteryImage image;
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return image;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class VoruruFirmwareTest : public ::testing::Test {
 protected:
  explicit VoruruFirmwareTest(VoruruConfig config = {}) : device_(clock_, slot_, config) {}

  void Send(const Bytes& bytes) { device_.ReceiveFromHost(bytes.data(), bytes.size()); }

  // What the device sends over the next milliseconds.
  Bytes Collect(int milliseconds) {
    Bytes got;
    for (int i = 0; i < milliseconds; ++i) {
      clock_.Advance(1);
      const Bytes now = device_.TakeBytesForHost();
      got.insert(got.end(), now.begin(), now.end());
    }
    return got;
  }

  ManualClock clock_;
  MemoryBatterySlot slot_;
  VoruruFirmware device_;
};

TEST_F(VoruruFirmwareTest, VersionReplyCarriesThreeTextsBatteryAndState) {
  Send({0x01});
  const Bytes expected = Concat({{0x01},
                                 {'V', '1', '.', '1', '0', 0},
                                 {'Z', 'E', 'L', 'V', 'A', 'R', 0},
                                 Bytes(15 + 1, 0),
                                 {0x00, 0x00}});
  Bytes reply = Collect(50);
  ASSERT_EQ(reply.size(), expected.size());
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 14),
            Bytes(expected.begin(), expected.begin() + 14));
  EXPECT_EQ(std::string(reply.begin() + 14, reply.begin() + 29), "Cell Data Probe");
  EXPECT_EQ(reply[reply.size() - 2], 0x00);  // no battery
  EXPECT_EQ(reply.back(), 0x00);             // firmware healthy

  device_.InsertBattery(SampleImage());
  device_.ForceFirmwareState(2);
  Collect(5);
  Send({0x01});
  reply = Collect(50);
  ASSERT_GE(reply.size(), 2u);
  EXPECT_EQ(reply[reply.size() - 2], 0x01);
  EXPECT_EQ(reply.back(), 0x02);
}

TEST_F(VoruruFirmwareTest, ReadBatteryRepliesWithTheImageAtTheLinePace) {
  device_.InsertBattery(SampleImage());
  Send({0xFE});  // acknowledge the insertion
  Collect(5);
  Send({0x05});
  const Bytes early = Collect(40);
  const Bytes rest = Collect(40);
  EXPECT_GT(early.size(), 0u);
  EXPECT_LT(early.size(), 585u);  // 585 bytes need about 51 ms at 115200 baud
  const Bytes reply = Concat({early, rest});
  ASSERT_EQ(reply.size(), 585u);
  EXPECT_EQ(reply[0], 0x05);
  const BatteryImage image = SampleImage();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), reply.begin() + 1));
}

TEST_F(VoruruFirmwareTest, ReadBatteryWithoutBatteryIsAnError) {
  Send({0x05});
  EXPECT_EQ(Collect(20), Bytes{0x00});
}

TEST_F(VoruruFirmwareTest, WriteBatteryEchoesTheHeaderAndChangesTheBattery) {
  slot_.Insert(SampleImage());
  Send({0x06, 0x00, 0x0A, 0x01, 0x03, 0x00, 0xAA, 0xBB, 0xCC});
  EXPECT_EQ(Collect(20), (Bytes{0x06, 0x00, 0x0A, 0x01, 0x03, 0x00}));
  EXPECT_EQ((*slot_.image())[EepromImageOffset(0x10A)], 0xAA);
  EXPECT_EQ((*slot_.image())[EepromImageOffset(0x10C)], 0xCC);

  Bytes page{0x06, 0x01, 48, 0x00, 0x08, 0x00};
  for (int i = 0; i < 8; ++i) page.push_back(static_cast<std::uint8_t>(0x50 + i));
  Send(page);
  EXPECT_EQ(Collect(20), (Bytes{0x06, 0x01, 48, 0x00, 0x08, 0x00}));
  EXPECT_EQ((*slot_.image())[MonitorImageOffset(6, 7)], 0x57);
}

TEST_F(VoruruFirmwareTest, WriteBatteryRefusesRegionsOutsideTheChips) {
  slot_.Insert(SampleImage());
  struct Case {
    const char* what;
    Bytes frame;
  };
  const Case cases[] = {
      {"past the EEPROM end", {0x06, 0x00, 0xFF, 0x01, 0x02, 0x00, 1, 2}},
      {"empty EEPROM write", {0x06, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"monitor page 8", {0x06, 0x01, 64, 0x00, 0x08, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"monitor address off a page", {0x06, 0x01, 3, 0x00, 0x08, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"monitor part page", {0x06, 0x01, 8, 0x00, 0x04, 0x00, 1, 2, 3, 4}},
      {"unknown device", {0x06, 0x02, 0x00, 0x00, 0x01, 0x00, 1}},
  };
  for (const Case& c : cases) {
    Send(c.frame);
    EXPECT_EQ(Collect(20), Bytes{0x00}) << c.what;
  }
  EXPECT_EQ(*slot_.image(), SampleImage());
}

TEST_F(VoruruFirmwareTest, ReadMemoryEchoesTheRequestThenTheData) {
  Send({0x07, 0x30, 0x00, 0x01, 0x00, 0x0A, 0x00});
  const Bytes reply = Collect(20);
  ASSERT_EQ(reply.size(), 17u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 7),
            (Bytes{0x07, 0x30, 0x00, 0x01, 0x00, 0x0A, 0x00}));
  EXPECT_EQ(std::string(reply.begin() + 7, reply.begin() + 12), "V1.10");
  EXPECT_EQ(reply[12], 0);

  Send({0x07, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00});  // below program memory
  EXPECT_EQ(Collect(20), Bytes{0x00});
}

TEST_F(VoruruFirmwareTest, FirmwareUpdateRestartsWithTheNewVersionAndChecksum) {
  const Bytes image = MakeFirmwareImage("V1.20", 1024, 7);
  Send({0x08, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01});  // not updating yet: refused
  Send(Bytes(256, 0x11));
  EXPECT_EQ(Collect(60), Bytes{0x00});

  Send({0x09, 0x02});
  for (std::uint32_t offset = 0; offset < image.size(); offset += 256) {
    const std::uint32_t address = kProgramMemoryStart + offset;
    Bytes frame{0x08,
                static_cast<std::uint8_t>(address),
                static_cast<std::uint8_t>(address >> 8),
                static_cast<std::uint8_t>(address >> 16),
                0x00,
                0x00,
                0x01};
    frame.insert(frame.end(), image.begin() + offset, image.begin() + offset + 256);
    Send(frame);
    EXPECT_EQ(Collect(20), Bytes(frame.begin(), frame.begin() + 7));
  }
  EXPECT_TRUE(device_.updating());
  EXPECT_EQ(device_.versionText(), "V1.10");  // still running the old firmware
  Send({0x0A});
  EXPECT_FALSE(device_.attached());
  Collect(1999);
  EXPECT_FALSE(device_.attached());
  Collect(2);
  EXPECT_TRUE(device_.attached());
  EXPECT_EQ(device_.versionText(), "V1.20");
  EXPECT_EQ(device_.firmwareChecksum(), image[1022] | (image[1023] << 8));
  EXPECT_EQ(device_.firmwareState(), 0);
  EXPECT_EQ(device_.restarts(), 1u);
}

TEST_F(VoruruFirmwareTest, IncompleteUpdateLeavesAFirmwareError) {
  Bytes image = MakeFirmwareImage("V1.20", 512, 7);
  image[300] ^= 0xFF;  // the word sum no longer comes out at 0
  Send({0x09, 0x02});
  for (std::uint32_t offset = 0; offset < image.size(); offset += 256) {
    Bytes frame{0x08,
                static_cast<std::uint8_t>(offset),
                static_cast<std::uint8_t>(offset >> 8),
                0x01,
                0x00,
                0x00,
                0x01};
    frame.insert(frame.end(), image.begin() + offset, image.begin() + offset + 256);
    Send(frame);
  }
  Send({0x0A});
  Collect(2100);
  EXPECT_EQ(device_.firmwareState(), 2);
}

TEST_F(VoruruFirmwareTest, EventsAreRepeatedUntilAcknowledged) {
  device_.InsertBattery(SampleImage());
  EXPECT_EQ(Collect(999), Bytes{0x03});
  EXPECT_EQ(Collect(10), Bytes{0x03});  // no acknowledgement within a second: sent again
  Send({0xFE});
  EXPECT_EQ(Collect(3000), Bytes{});
  EXPECT_EQ(device_.acknowledgementsReceived(), 1u);

  device_.RemoveBattery();
  EXPECT_EQ(Collect(5000), (Bytes{0x04, 0x04, 0x04}));  // two repeats, then it gives up
  device_.RaiseReaderError();
  EXPECT_EQ(Collect(3000), Bytes{0x00});  // errors are not acknowledged
}

class OldFirmwareTest : public VoruruFirmwareTest {
 protected:
  static VoruruConfig OldConfig() {
    VoruruConfig config;
    config.firmware = MakeFirmwareImage("V1.00");
    return config;
  }
  OldFirmwareTest() : VoruruFirmwareTest(OldConfig()) {}
};

TEST_F(OldFirmwareTest, VersionOneZeroZeroExpectsNoAcknowledgement) {
  device_.InsertBattery(SampleImage());
  EXPECT_EQ(Collect(5000), Bytes{0x03});
}

TEST_F(VoruruFirmwareTest, UnknownCommandIsAReaderError) {
  Send({0x42});
  EXPECT_EQ(Collect(10), Bytes{0x00});
}

TEST_F(VoruruFirmwareTest, IncompleteFrameIsDroppedAfterAPause) {
  slot_.Insert(SampleImage());
  Send({0x07, 0x30, 0x00});
  Collect(600);
  Send({0x01});
  const Bytes reply = Collect(50);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply[0], 0x01);
}

TEST_F(VoruruFirmwareTest, ScriptedFaultsShapeTheNextReply) {
  slot_.Insert(SampleImage());
  const Bytes header{0x06, 0x00, 0x00, 0x00, 0x01, 0x00};
  Bytes write = header;
  write.push_back(0x5A);

  device_.InjectFault(ReplyFault::kNoReply);
  Send(write);
  EXPECT_EQ(Collect(100), Bytes{});

  device_.InjectFault(ReplyFault::kShortReply);
  Send(write);
  EXPECT_EQ(Collect(100), Bytes(header.begin(), header.end() - 1));

  device_.InjectFault(ReplyFault::kWrongEcho);
  Send(write);
  Bytes wrong = header;
  wrong[5] ^= 0x40;
  EXPECT_EQ(Collect(100), wrong);

  device_.InjectFault(ReplyFault::kEventFirst, 0x04);
  Send(write);
  EXPECT_EQ(Collect(100), Concat({{0x04}, header}));
  Send({0xFE});

  device_.InjectFault(ReplyFault::kSplitReply);
  Send(write);
  EXPECT_EQ(Collect(20), Bytes(header.begin(), header.begin() + 3));
  EXPECT_EQ(Collect(100), Bytes(header.begin() + 3, header.end()));

  device_.InjectFault(ReplyFault::kWriteFails);
  write.back() = 0x77;
  Send(write);
  EXPECT_EQ(Collect(100), Bytes{0x00});
  EXPECT_EQ((*slot_.image())[EepromImageOffset(0)], 0x5A);
}

TEST_F(VoruruFirmwareTest, VanishedDeviceNeitherHearsNorSpeaks) {
  device_.Vanish();
  EXPECT_FALSE(device_.attached());
  Send({0x01});
  device_.InsertBattery(SampleImage());
  EXPECT_EQ(Collect(100), Bytes{});
  device_.Reattach();
  EXPECT_TRUE(device_.attached());
  Send({0x01});
  EXPECT_FALSE(Collect(100).empty());
}

TEST_F(VoruruFirmwareTest, ReportsWhenItNextHasSomethingToDo) {
  EXPECT_FALSE(device_.MillisecondsUntilDue().has_value());
  device_.InsertBattery(SampleImage());
  ASSERT_TRUE(device_.MillisecondsUntilDue().has_value());
  EXPECT_LE(*device_.MillisecondsUntilDue(), 1u);
  Collect(5);
  // The repeat of the unacknowledged event, a second after the byte went out (rounded up).
  EXPECT_EQ(device_.MillisecondsUntilDue(), 996u);
}

TEST(FirmwareImageTest, ImagesSumToZeroAndCarryTheirVersion) {
  const Bytes image = MakeFirmwareImage("V2.05", 8192, 3);
  EXPECT_EQ(image.size(), 8192u);
  EXPECT_EQ(FirmwareWordSum(image), 0);
  EXPECT_EQ(FirmwareVersionText(image.data(), image.size()), "V2.05");
  EXPECT_NE(MakeFirmwareImage("V2.05", 8192, 4), image);
}

}  // namespace
}  // namespace cellprobe::sim
