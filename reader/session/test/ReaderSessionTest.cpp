// The reader session over both paths: connecting, polling and reading with the simulators.
#include <gtest/gtest.h>

#include "platform/TextTable.h"
#include "reader/session/ReaderSession.h"
#include "reader/session/test/SimulatedReaders.h"

namespace cellprobe::test {
namespace {

BatteryImage Sample() {
  return SampleImage();
}

TEST(ReaderSessionVoruru, BatteryAlreadyInsideIsReportedByConnect) {
  VoruruReader reader;
  ASSERT_TRUE(reader.ConnectWithBatteryInside(Sample()));
  EXPECT_TRUE(reader.session().connected());
  EXPECT_TRUE(reader.session().batteryPresent());
  EXPECT_TRUE(reader.session().voruruPath());
  EXPECT_TRUE(reader.prompts().shown().empty());

  BatteryImage image{};
  ASSERT_TRUE(reader.session().ReadBattery(&image));
  const BatteryImage held = reader.Battery();
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + kMonitorOffset, held.begin()));
}

TEST(ReaderSessionVoruru, PollFollowsInsertionRemovalAndReaderErrors) {
  VoruruReader reader;
  ASSERT_EQ(reader.session().Connect(), SessionState::kIdle);
  ASSERT_TRUE(reader.session().connected());

  const auto pollUntilNews = [&] {
    for (int tick = 0; tick < 50; ++tick) {
      reader.lockstep().Sleep(100);
      const SessionState state = reader.session().Poll();
      if (state != SessionState::kIdle) return state;
    }
    return SessionState::kIdle;
  };
  reader.device().InsertBattery(Sample());
  EXPECT_EQ(pollUntilNews(), SessionState::kBatteryArrived);
  EXPECT_TRUE(reader.session().batteryPresent());
  reader.device().RemoveBattery();
  EXPECT_EQ(pollUntilNews(), SessionState::kWaitingForBattery);
  EXPECT_FALSE(reader.session().batteryPresent());
  reader.device().RaiseReaderError();
  EXPECT_EQ(pollUntilNews(), SessionState::kReaderError);
}

TEST(ReaderSessionVoruru, WritesEepromRegionsAndMonitorPages) {
  VoruruReader reader;
  ASSERT_TRUE(reader.InsertAndConnect(Sample()));
  const std::uint8_t region[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(reader.session().WriteBattery(kEepromDevice, 250, sizeof region, region));
  const std::uint8_t page[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  ASSERT_TRUE(reader.session().WriteBattery(kMonitorDevice, 48, 8, page));
  const BatteryImage held = reader.Battery();
  EXPECT_TRUE(std::equal(region, region + sizeof region, held.begin() + EepromImageOffset(250)));
  EXPECT_TRUE(std::equal(page, page + 8, held.begin() + MonitorImageOffset(6)));
}

TEST(ReaderSessionConnect, CancelStopsTheQuestionUntilTheVoruruWasRemoved) {
  TemporaryFolder folder;
  ManualClock clock;
  SystemSerialPorts ports(folder.path() + "/ports", false);
  ScriptedUserPrompts prompts;
  int detections = 0;
  ReaderSession session(clock, ports, prompts, [&](CDetectAdapterDlg&) { ++detections; });
  prompts.Answer(PromptAnswer::Cancel);

  EXPECT_EQ(session.Connect(), SessionState::kIdle);
  EXPECT_FALSE(session.connected());
  EXPECT_TRUE(session.cancelled());
  ASSERT_EQ(prompts.shown().size(), 1u);
  EXPECT_EQ(prompts.shown()[0].text, LoadText(194));
  EXPECT_EQ(prompts.shown()[0].caption, LoadText(195));
  EXPECT_EQ(prompts.shown()[0].buttons, PromptButtons::OkCancel);
  EXPECT_EQ(prompts.shown()[0].icon, PromptIcon::Warning);

  EXPECT_EQ(session.Connect(), SessionState::kIdle);  // tries silently
  EXPECT_EQ(prompts.shown().size(), 1u);
  EXPECT_EQ(detections, 0);

  session.OnReaderRemoved();
  prompts.Answer(PromptAnswer::Cancel);
  session.Connect();
  EXPECT_EQ(prompts.shown().size(), 2u);
}

TEST(ReaderSessionAdapter, ReportsEachInsertionOnceAndEachRemovalOnce) {
  AdapterReader reader;
  ASSERT_TRUE(reader.InsertAndConnect(Sample()));
  EXPECT_FALSE(reader.session().voruruPath());
  EXPECT_EQ(reader.prompts().shown().size(), 1u);  // the question about the Voruru
  for (int poll = 0; poll < 4; ++poll) EXPECT_EQ(reader.session().Poll(), SessionState::kIdle);
  EXPECT_TRUE(reader.session().batteryPresent());

  ASSERT_TRUE(reader.sim().Configure({{"adapter", {{"port", 2}, {"type", 5}}}}));  // pulled out
  EXPECT_EQ(reader.session().Poll(), SessionState::kWaitingForBattery);
  EXPECT_FALSE(reader.session().batteryPresent());
  for (int poll = 0; poll < 4; ++poll) EXPECT_EQ(reader.session().Poll(), SessionState::kIdle);

  // The same battery put back is read again.
  ASSERT_TRUE(reader.sim().Configure({{"adapter", {{"port", 2}, {"type", 5}}},
                                      {"battery", reader.sim().WriteImageFile(Sample(), "b")}}));
  EXPECT_EQ(reader.session().Poll(), SessionState::kBatteryArrived);
  EXPECT_EQ(reader.session().Poll(), SessionState::kIdle);
  EXPECT_EQ(CDallas::sessionHandle(), 0);
}

TEST(ReaderSessionAdapter, ReadsTheImageAndWritesPageSixForAddress48) {
  AdapterReader reader;
  const BatteryImage sample = Sample();
  ASSERT_TRUE(reader.InsertAndConnect(sample));
  BatteryImage image{};
  ASSERT_TRUE(reader.session().ReadBattery(&image));
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + kMonitorOffset, sample.begin()));

  const std::uint8_t page[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  ASSERT_TRUE(reader.session().WriteBattery(kMonitorDevice, 48, 8, page));
  const std::uint8_t region[] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  ASSERT_TRUE(reader.session().WriteBattery(kEepromDevice, 60, sizeof region, region));
  const BatteryImage held = reader.Battery();
  EXPECT_TRUE(std::equal(page, page + 8, held.begin() + MonitorImageOffset(6)));
  EXPECT_TRUE(std::equal(region, region + sizeof region, held.begin() + EepromImageOffset(60)));
  EXPECT_EQ(CDallas::sessionHandle(), 0);
}

TEST(ReaderSessionAdapter, AReadThatFailsMidwayLeavesNoSessionOpen) {
  AdapterReader reader(nlohmann::json{{"monitorNeverDone", true}});
  ASSERT_TRUE(reader.InsertAndConnect(Sample()));
  BatteryImage image{};
  EXPECT_FALSE(reader.session().ReadBattery(&image));
  EXPECT_EQ(CDallas::sessionHandle(), 0);
}

}  // namespace
}  // namespace cellprobe::test
