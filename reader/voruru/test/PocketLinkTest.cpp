#include <gtest/gtest.h>

#include "platform/ScriptedUserPrompts.h"
#include "reader/voruru/PocketLink.h"
#include "reader/voruru/test/ScriptedSerialPort.h"

namespace cellprobe {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes VersionReply(const std::string& v1, const std::string& v2, const std::string& v3,
                   std::uint8_t battery, std::uint8_t state) {
  Bytes reply{0x01};
  for (const std::string& text : {v1, v2, v3}) {
    reply.insert(reply.end(), text.begin(), text.end());
    reply.push_back(0);
  }
  reply.push_back(battery);
  reply.push_back(state);
  return reply;
}

class PocketLinkTest : public ::testing::Test {
 protected:
  PocketLinkTest() {
    link_.SetFirmwareCheck([this](PocketLink&, std::uint8_t state) { checks_.push_back(state); });
  }

  // Opens the link onto a reader that answers the version query with these chunks.
  bool OpenWith(std::initializer_list<Bytes> versionChunks) {
    script_.reads.push_back({});  // the settling drain finds nothing
    for (const Bytes& chunk : versionChunks) script_.reads.push_back(chunk);
    const bool opened = link_.Open();
    script_.writes.clear();
    return opened;
  }
  bool OpenWithVersion(const std::string& version) {
    return OpenWith({VersionReply(version, "A", "B", 0, 0)});
  }

  ManualClock clock_;
  PortScript script_;
  ScriptedPortProvider ports_{script_};
  ScriptedUserPrompts prompts_;
  PocketLink link_{clock_, ports_, prompts_};
  std::vector<std::uint8_t> checks_;
};

TEST_F(PocketLinkTest, VersionReplyFillsTextsStatusAndStartsTheFirmwareCheck) {
  ASSERT_TRUE(OpenWith({{0x01, 'V', '1', '.', '1', '0', 0, 'A', 0, 'B', 0, 0x01, 0x00}}));
  EXPECT_TRUE(link_.isOpen());
  EXPECT_EQ(link_.linkStatus(), kLinkBatteryPresent);
  EXPECT_EQ(link_.VersionDisplayText(), "Voruru SW V1.10 [A - B]");
  EXPECT_EQ(checks_, Bytes{0});
  EXPECT_EQ(ports_.opened, std::vector<std::string>{"/dev/pts/7"});
  EXPECT_GE(clock_.TickCount(), 250u);  // settled before asking
}

TEST_F(PocketLinkTest, NoFirmwareCheckWhileUpdating) {
  link_.SetUpdating(true);
  ASSERT_TRUE(OpenWithVersion("V1.10"));
  EXPECT_TRUE(checks_.empty());
}

TEST_F(PocketLinkTest, VersionTextsAreEightBitCharacters) {
  ASSERT_TRUE(OpenWith({VersionReply("V1.1\xE9", "A", "B", 0, 4)}));
  EXPECT_EQ(link_.versionText(1), "V1.1\xC3\xA9");
  EXPECT_EQ(link_.VersionDisplayText(), "Voruru SW V1.1\xC3\xA9 [A - B]");
}

TEST_F(PocketLinkTest, OnlyTheFirstMatchingPortIsTried) {
  ports_.ports = {{1, "Quendra ZELVAR Cell Data Probe ", "/dev/a"},  // trailing space: no match
                  {2, "quendra zelvar cell data probe", "/dev/b"},
                  {4, "NORIVEX USB to RS232C Converter Virtual COM Port", "/dev/c"},
                  {5, "Quendra ZELVAR Cell Data Probe", "/dev/d"}};
  ports_.openFails = true;
  EXPECT_FALSE(link_.Open());
  EXPECT_EQ(ports_.opened, std::vector<std::string>{"/dev/c"});
  EXPECT_FALSE(link_.isOpen());
}

TEST_F(PocketLinkTest, NoMatchingDescriptionMeansNoReader) {
  ports_.ports = {{1, "Communications Port", "/dev/ttyS0"}, {2, "", "/dev/ttyUSB0"}};
  EXPECT_FALSE(link_.Open());
  EXPECT_TRUE(ports_.opened.empty());
}

// Receive(0) ends with the first read that delivers anything.
TEST_F(PocketLinkTest, VersionReplyInPiecesTable) {
  const Bytes whole = VersionReply("V1.10", "A", "B", 1, 0);
  struct Case {
    const char* what;
    std::vector<Bytes> chunks;
    bool ok;
    std::string text1;
    int status;
    std::size_t checks;
  };
  const std::vector<Case> cases = {
      {"one piece", {whole}, true, "V1.10", kLinkBatteryPresent, 1},
      {"nothing at first, then one piece", {{}, {}, whole}, true, "V1.10", kLinkBatteryPresent, 1},
      {"two pieces: only the first counts",
       {Bytes(whole.begin(), whole.begin() + 4), Bytes(whole.begin() + 4, whole.end())},
       true,
       "V1.",
       kLinkNothingNew,
       0},
      {"cut before the state byte",
       {Bytes(whole.begin(), whole.end() - 1)},
       true,
       "V1.10",
       kLinkBatteryPresent,
       0},
      {"an event in front",
       {Bytes{0x03, 0x01, 'V', '2', 0, 0, 0, 0, 0}},
       true,
       "V2",
       kLinkNothingNew,
       1},
      {"reply starting with 0x00", {Bytes{0x00, 0x01}}, false, "", kLinkNothingNew, 0},
      {"another code", {Bytes{0x05, 'V', 0}}, false, "", kLinkNothingNew, 0},
  };
  for (const Case& c : cases) {
    PortScript script;
    ScriptedPortProvider ports(script);
    ManualClock clock;
    PocketLink link(clock, ports, prompts_);
    std::size_t checks = 0;
    link.SetFirmwareCheck([&](PocketLink&, std::uint8_t) { ++checks; });
    script.reads.push_back({});
    for (const Bytes& chunk : c.chunks) script.reads.push_back(chunk);
    ASSERT_TRUE(link.Open()) << c.what;
    EXPECT_EQ(link.versionText(1), c.text1) << c.what;
    EXPECT_EQ(link.linkStatus(), c.status) << c.what;
    EXPECT_EQ(checks, c.checks) << c.what;
    script.reads.clear();
    script.reads.push_back(c.ok ? VersionReply("V9", "", "", 0, 0) : Bytes{0x00});
    EXPECT_EQ(link.QueryVersion(), c.ok) << c.what;
  }
}

TEST_F(PocketLinkTest, ReadMemoryFramesTable) {
  ASSERT_TRUE(OpenWithVersion("V1.10"));
  const Bytes request{0x07, 0x30, 0x00, 0x01, 0x00, 0x0A, 0x00};
  Bytes good = request;
  for (int i = 0; i < 10; ++i) good.push_back(static_cast<std::uint8_t>('a' + i));
  Bytes wrongAddress = good;
  wrongAddress[2] = 0x01;
  struct Case {
    const char* what;
    std::vector<Bytes> chunks;
    bool ok;
    bool timesOut;
  };
  const std::vector<Case> cases = {
      {"whole reply", {good}, true, false},
      {"reply in three reads",
       {Bytes(good.begin(), good.begin() + 3),
        {},
        Bytes(good.begin() + 3, good.begin() + 9),
        Bytes(good.begin() + 9, good.end())},
       true,
       false},
      {"echo of another address", {wrongAddress}, false, false},
      {"reply one byte short", {Bytes(good.begin(), good.end() - 1)}, false, true},
      {"reader error instead", {Bytes{0x00}}, false, false},
      {"removal in front, then the reply", {Bytes{0x04}, good}, true, false},
  };
  for (const Case& c : cases) {
    script_.reads.assign(c.chunks.begin(), c.chunks.end());
    script_.writes.clear();
    Bytes data(10, 0);
    const std::int64_t before = clock_.NowMilliseconds();
    EXPECT_EQ(link_.ReadMemory(0x10030, 10, data.data()), c.ok) << c.what;
    ASSERT_FALSE(script_.writes.empty()) << c.what;
    EXPECT_EQ(script_.writes[0], request) << c.what;
    if (c.ok) {
      EXPECT_EQ(data, Bytes(good.begin() + 7, good.end())) << c.what;
    }
    EXPECT_EQ(clock_.NowMilliseconds() - before >= 5000, c.timesOut) << c.what;
  }
  Bytes big(1018);
  EXPECT_FALSE(link_.ReadMemory(0x10000, 1018, big.data()));  // would not fit the buffer
}

TEST_F(PocketLinkTest, WriteCommandsSendTheirFramesByteForByte) {
  ASSERT_TRUE(OpenWithVersion("V1.10"));
  const Bytes page{1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes header{0x06, 0x01, 0x30, 0x00, 0x08, 0x00};
  script_.reads = {header};
  const std::int64_t before = clock_.NowMilliseconds();
  EXPECT_TRUE(link_.WriteBattery(1, 48, 8, page.data()));
  EXPECT_GE(clock_.NowMilliseconds() - before, 10);  // the pause after a write
  Bytes frame = header;
  frame.insert(frame.end(), page.begin(), page.end());
  ASSERT_EQ(script_.writes.size(), 1u);
  EXPECT_EQ(script_.writes[0], frame);

  Bytes block(256);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i);
  script_.reads = {{0x08, 0x00, 0x1F, 0x01, 0x00, 0x00, 0x01}};
  EXPECT_TRUE(link_.WriteMemory(0x11F00, block.data()));
  ASSERT_EQ(script_.writes.size(), 2u);
  EXPECT_EQ(Bytes(script_.writes[1].begin(), script_.writes[1].begin() + 7),
            (Bytes{0x08, 0x00, 0x1F, 0x01, 0x00, 0x00, 0x01}));
  EXPECT_EQ(script_.writes[1].size(), 263u);

  EXPECT_TRUE(link_.SignalResult(0x04, 0x28));
  EXPECT_TRUE(link_.BeginUpdate());
  EXPECT_TRUE(link_.EndUpdate());
  EXPECT_EQ(script_.writes[2], (Bytes{0x02, 0x04, 0x28}));
  EXPECT_EQ(script_.writes[3], (Bytes{0x09, 0x02}));
  EXPECT_EQ(script_.writes[4], (Bytes{0x0A}));
}

TEST_F(PocketLinkTest, EventTable) {
  struct Case {
    std::uint8_t byte;
    int status;
    std::vector<Bytes> written;
  };
  const std::vector<Case> cases = {
      {0x00, kLinkReaderError, {}},          {0x03, kLinkBatteryPresent, {{0xFE}}},
      {0x04, kLinkBatteryRemoved, {{0xFE}}}, {0x01, kLinkNothingNew, {}},
      {0x05, kLinkNothingNew, {}},           {0x06, kLinkNothingNew, {}},
      {0x07, kLinkNothingNew, {}},           {0x08, kLinkNothingNew, {}},
      {0x0A, kLinkNothingNew, {}},           {0xFE, kLinkNothingNew, {}},
      {0x09, kLinkReaderError, {{0x00}}},    {0x02, kLinkReaderError, {{0x00}}},
      {0x0B, kLinkReaderError, {{0x00}}},    {0x42, kLinkReaderError, {{0x00}}},
  };
  for (const Case& c : cases) {
    PortScript script;
    ScriptedPortProvider ports(script);
    ManualClock clock;
    PocketLink link(clock, ports, prompts_);
    script.reads = {{}, VersionReply("V1.10", "", "", 0, 0), {}};
    ASSERT_TRUE(link.Open());
    script.writes.clear();
    script.reads = {{c.byte}};
    EXPECT_EQ(link.Poll(), c.status) << int(c.byte);
    EXPECT_EQ(script.writes, c.written) << int(c.byte);
    EXPECT_EQ(link.lastEvent(), c.byte);
  }
}

TEST_F(PocketLinkTest, AcknowledgementOnlyAboveVersionOneZeroZero) {
  struct Case {
    const char* version;
    bool acknowledged;
  };
  const Case cases[] = {{"V1.00", false}, {"V0.90", false}, {"", false},     {"V1.0", false},
                        {"V1.01", true},  {"V1.000", true}, {"v1.00", true}, {"V2", true}};
  for (const Case& c : cases) {
    PortScript script;
    ScriptedPortProvider ports(script);
    ManualClock clock;
    PocketLink link(clock, ports, prompts_);
    script.reads = {{}, VersionReply(c.version, "", "", 0, 0)};
    ASSERT_TRUE(link.Open());
    script.writes.clear();
    script.reads = {{0x04}};
    EXPECT_EQ(link.Poll(), kLinkBatteryRemoved) << c.version;
    EXPECT_EQ(script.writes.size(), c.acknowledged ? 1u : 0u) << c.version;
    // An event overtaking a reply follows the same rule.
    script.writes.clear();
    script.reads = {{0x03, 0x05}};
    Bytes memory(1);
    link.ReadMemory(0x10000, 1, memory.data());
    EXPECT_EQ(script.writes.size(), c.acknowledged ? 2u : 1u) << c.version;
    EXPECT_EQ(link.eventQueue(), std::deque<std::uint8_t>{0x03}) << c.version;
  }
}

TEST_F(PocketLinkTest, DrainKeepsOnlyTheLatestBatteryStateWhenThatIsAllThatIsQueued) {
  ASSERT_TRUE(OpenWithVersion("V1.00"));
  script_.reads = {{0x04, 0x03, 0x04}};
  link_.Drain();
  EXPECT_EQ(link_.eventQueue(), std::deque<std::uint8_t>{0x04});
  script_.reads = {{0x00, 0x03, 0x04}};
  link_.Drain();
  EXPECT_EQ(link_.eventQueue(), (std::deque<std::uint8_t>{0x04, 0x00, 0x03, 0x04}));
}

TEST_F(PocketLinkTest, SameEventTwiceIsHandledOnce) {
  ASSERT_TRUE(OpenWithVersion("V1.00"));
  script_.reads = {{0x03}};
  EXPECT_EQ(link_.Poll(), kLinkBatteryPresent);
  script_.reads = {{0x03}};
  EXPECT_EQ(link_.Poll(), kLinkNothingNew);
  script_.reads = {{0x04}};
  EXPECT_EQ(link_.Poll(), kLinkBatteryRemoved);
}

TEST_F(PocketLinkTest, OneQueuedByteIsHandledPerPoll) {
  ASSERT_TRUE(OpenWithVersion("V1.00"));
  script_.reads = {{0x00, 0x03}};
  EXPECT_EQ(link_.Poll(), kLinkReaderError);
  EXPECT_EQ(link_.Poll(), kLinkBatteryPresent);
  EXPECT_EQ(link_.Poll(), kLinkNothingNew);
}

TEST_F(PocketLinkTest, FrameThatFailedToGoOutIsSentByTheNextPoll) {
  ASSERT_TRUE(OpenWithVersion("V1.00"));
  script_.shortWrite = 1;
  EXPECT_FALSE(link_.SignalResult(0x02, 0x00));
  EXPECT_TRUE(link_.framePending());
  script_.shortWrite = 0;
  script_.writes.clear();
  EXPECT_EQ(link_.Poll(), kLinkNothingNew);
  EXPECT_EQ(script_.writes, std::vector<Bytes>{(Bytes{0x02, 0x02, 0x00})});
  EXPECT_FALSE(link_.framePending());
}

TEST_F(PocketLinkTest, PollDoesNothingWhileUpdating) {
  ASSERT_TRUE(OpenWithVersion("V1.10"));
  link_.SetUpdating(true);
  script_.reads = {{0x03}};
  EXPECT_EQ(link_.Poll(), kLinkNothingNew);
  EXPECT_EQ(script_.reads.size(), 1u);
}

TEST_F(PocketLinkTest, FailedCloseIsReportedAndTheLinkResetAnyway) {
  ASSERT_TRUE(OpenWithVersion("V1.10"));
  script_.closeFails = true;
  link_.Close();
  ASSERT_EQ(prompts_.shown().size(), 1u);
  EXPECT_EQ(prompts_.shown()[0].text, "Error closing port");
  EXPECT_EQ(prompts_.shown()[0].caption, "ERROR");
  EXPECT_EQ(prompts_.shown()[0].buttons, PromptButtons::Ok);
  EXPECT_FALSE(link_.isOpen());
  EXPECT_EQ(link_.VersionDisplayText(), "");
}

TEST_F(PocketLinkTest, DeviceGoneDuringSendClosesWaitsAndReopens) {
  ASSERT_TRUE(OpenWithVersion("V1.10"));
  script_.writeError = kSerialInvalidHandle;
  const std::int64_t before = clock_.NowMilliseconds();
  BatteryImage image{};
  EXPECT_FALSE(link_.ReadBattery(&image));
  EXPECT_EQ(script_.opens, 2);
  EXPECT_GE(clock_.NowMilliseconds() - before, 4000);
  // Reopened, but its own version query could not be written either: closed again, no loop.
  EXPECT_FALSE(link_.isOpen());
  EXPECT_EQ(script_.closes, 2);
}

// The firmware update closes the port from inside the version query of an opening and asks the
// version again; the send failure path brings the link back.
TEST_F(PocketLinkTest, VersionQueryOnTheClosedLinkReopensItEvenDuringAnOpening) {
  int checks = 0;
  link_.SetFirmwareCheck([&](PocketLink& link, std::uint8_t) {
    if (++checks > 1) return;
    link.Close();
    EXPECT_FALSE(link.QueryVersion());
    EXPECT_TRUE(link.isOpen());
  });
  script_.reads = {
      {}, VersionReply("V1.10", "A", "B", 0, 0), {}, VersionReply("V1.20", "A", "B", 0, 0)};
  EXPECT_TRUE(link_.Open());
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(script_.opens, 2);
  EXPECT_EQ(link_.versionText(1), "V1.20");
}

TEST_F(PocketLinkTest, OtherWriteFailuresOnlyFailTheCommand) {
  ASSERT_TRUE(OpenWithVersion("V1.10"));
  script_.writeError = kSerialGeneralFailure;
  EXPECT_FALSE(link_.SignalResult(2, 0));
  EXPECT_TRUE(link_.isOpen());
  EXPECT_TRUE(link_.framePending());
}

TEST_F(PocketLinkTest, FailedDrainClosesTheLinkAndWaits) {
  ASSERT_TRUE(OpenWithVersion("V1.10"));
  script_.readError = kSerialGeneralFailure;
  const std::int64_t before = clock_.NowMilliseconds();
  EXPECT_EQ(link_.Poll(), kLinkNothingNew);
  EXPECT_FALSE(link_.isOpen());
  EXPECT_EQ(clock_.NowMilliseconds() - before, 4000);
  EXPECT_EQ(script_.opens, 1);  // no reopening from here
}

TEST_F(PocketLinkTest, ReplyDeadlineIsFiveSecondsOfTicks) {
  ASSERT_TRUE(OpenWithVersion("V1.10"));
  const std::uint32_t before = clock_.TickCount();
  clock_.SetNow(0);  // the wall clock may jump; the deadline does not care
  BatteryImage image{};
  EXPECT_FALSE(link_.ReadBattery(&image));
  const std::uint32_t waited = clock_.TickCount() - before;
  EXPECT_GE(waited, 5000u);
  EXPECT_LT(waited, 5020u);
}

TEST_F(PocketLinkTest, StaleByteFromADrainDoesNotEndTheNextReceive) {
  ASSERT_TRUE(OpenWithVersion("V1.10"));
  script_.reads = {{0x00}};
  EXPECT_EQ(link_.Poll(), kLinkReaderError);  // leaves 0x00 in receive byte 0
  script_.reads = {{0x07, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x5A}};
  std::uint8_t byte = 0;
  EXPECT_TRUE(link_.ReadMemory(0x10000, 1, &byte));
  EXPECT_EQ(byte, 0x5A);
}

TEST_F(PocketLinkTest, WriteBatteryRefusesDataThatCannotFitTheBuffer) {
  ASSERT_TRUE(OpenWithVersion("V1.10"));
  Bytes data(1019);
  EXPECT_FALSE(link_.WriteBattery(0, 0, 1019, data.data()));
  EXPECT_TRUE(script_.writes.empty());
}

}  // namespace
}  // namespace cellprobe
