// Adapter detection through the simulated adapter library.
#include "reader/tmex/test/AdapterPathFixture.h"

namespace cellprobe::test {
namespace {

using AdapterDetectionTest = AdapterPathTest;

TEST_F(AdapterDetectionTest, FindsType5OnPort2AtTheSixthTick) {
  sim_.Configure({{"adapter", {{"port", 2}, {"type", 5}}}});
  sim_.AttachClock(&clock_);
  eeprom_ = std::make_unique<Cds2433>(clock_);
  int ticks = 0;
  int progress = 0;
  bool com2 = false;
  bool type5Shown = false;
  const bool connected = CDallas::TmexConnect(clock_, [&](CDetectAdapterDlg& dialog) {
    dialog.OnInitDialog();
    while (!dialog.ended()) {
      clock_.Sleep(CDetectAdapterDlg::kTimerMs);
      dialog.OnTimer(CDetectAdapterDlg::kTimerId);
      ++ticks;
    }
    progress = dialog.progressPosition();
    com2 = dialog.IsRadioChecked(1);
    type5Shown = dialog.IsPictureVisible(1043) && !dialog.IsPictureVisible(1046);
  });
  EXPECT_TRUE(connected);
  EXPECT_EQ(ticks, 6);
  EXPECT_EQ(progress, 6);
  EXPECT_TRUE(com2);
  EXPECT_TRUE(type5Shown);
  EXPECT_EQ(CDallas::adapterPortNumber(), 2);
  EXPECT_EQ(CDallas::adapterPortType(), 5);
  EXPECT_EQ(CDallas::sessionHandle(), 0) << "each try ends its session";
}

TEST_F(AdapterDetectionTest, NoAdapterAnywhereFailsTheConnection) {
  EXPECT_FALSE(Connect({{"adapter", nullptr}}));
  EXPECT_EQ(CDallas::adapterPortNumber(), 0);
  EXPECT_EQ(clock_.TickCount(), 12u * CDetectAdapterDlg::kTimerMs);
  EXPECT_FALSE(CDallas::StartSession(clock_));
}

TEST_F(AdapterDetectionTest, AKnownAdapterIsNotSearchedAgain) {
  ASSERT_TRUE(Connect());
  const std::uint32_t afterFirst = clock_.TickCount();
  bool dialogShown = false;
  EXPECT_TRUE(CDallas::TmexConnect(clock_, [&](CDetectAdapterDlg&) { dialogShown = true; }));
  EXPECT_FALSE(dialogShown);
  EXPECT_EQ(clock_.TickCount(), afterFirst);
}

TEST_F(AdapterDetectionTest, CancelLeavesNoAdapter) {
  sim_.Configure({{"adapter", {{"port", 3}, {"type", 1}}}});
  sim_.AttachClock(&clock_);
  eeprom_ = std::make_unique<Cds2433>(clock_);
  EXPECT_FALSE(CDallas::TmexConnect(clock_, [&](CDetectAdapterDlg& dialog) {
    dialog.OnInitDialog();
    dialog.OnTimer(CDetectAdapterDlg::kTimerId);
    dialog.OnCancel();
  }));
  EXPECT_EQ(CDallas::adapterPortNumber(), 0);
}

}  // namespace
}  // namespace cellprobe::test
