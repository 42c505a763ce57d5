#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "reader/tmex/CDetectAdapterDlg.h"

namespace cellprobe {
namespace {

using Candidate = std::pair<int, int>;  // port number, port type

// A dialog whose adapter answers only on `answering` (port number 0: nowhere).
struct ScriptedDetection {
  explicit ScriptedDetection(Candidate answering)
      : dialog([this, answering](int port, int type) {
          tried.emplace_back(port, type);
          return Candidate{port, type} == answering;
        }) {}

  std::vector<Candidate> tried;
  CDetectAdapterDlg dialog;
};

TEST(DetectAdapterDlgTest, OpensTryingType6OnCom1) {
  ScriptedDetection detection({0, 0});
  detection.dialog.OnInitDialog();
  const CDetectAdapterDlg& dialog = detection.dialog;
  EXPECT_TRUE(dialog.timerRunning());
  EXPECT_EQ(dialog.progressPosition(), 1);
  EXPECT_TRUE(dialog.IsRadioChecked(0));
  EXPECT_TRUE(dialog.IsPictureVisible(1046));
  EXPECT_TRUE(dialog.IsPictureVisible(1038));
  EXPECT_TRUE(dialog.IsPictureVisible(1041));
  EXPECT_FALSE(dialog.IsPictureVisible(1036));
  EXPECT_FALSE(dialog.IsPictureVisible(1043));
  EXPECT_FALSE(dialog.IsPictureVisible(1048));
  EXPECT_TRUE(detection.tried.empty());
}

TEST(DetectAdapterDlgTest, TriesTwelveCandidatesInOrderAndEndsWithoutAdapter) {
  ScriptedDetection detection({0, 0});
  CDetectAdapterDlg& dialog = detection.dialog;
  ManualClock clock;
  RunDetectionOnClock(dialog, clock);

  const std::vector<Candidate> expected = {{1, 6}, {2, 6}, {3, 6}, {4, 6}, {1, 5}, {2, 5},
                                           {3, 5}, {4, 5}, {1, 1}, {2, 1}, {3, 1}, {4, 1}};
  EXPECT_EQ(detection.tried, expected);
  EXPECT_EQ(clock.TickCount(), 12u * CDetectAdapterDlg::kTimerMs);
  EXPECT_TRUE(dialog.ended());
  EXPECT_EQ(dialog.result(), CDetectAdapterDlg::kIdCancel);
  EXPECT_FALSE(dialog.timerRunning());
  EXPECT_FALSE(dialog.waitCursor());
  EXPECT_EQ(dialog.portType(), 6);
  EXPECT_EQ(dialog.progressPosition(), 12);
  for (int index = 0; index < 4; ++index) EXPECT_FALSE(dialog.IsRadioChecked(index));
  // Type 1 was the last one tried.
  EXPECT_TRUE(dialog.IsPictureVisible(1048));
  EXPECT_TRUE(dialog.IsPictureVisible(1036));
  EXPECT_TRUE(dialog.IsPictureVisible(1038));
}

struct FoundCase {
  Candidate adapter;
  int ticks;
  int progress;
  int radio;
  int triedPicture;  // shown for the type found
};

class DetectAdapterFoundTest : public ::testing::TestWithParam<FoundCase> {};

TEST_P(DetectAdapterFoundTest, EndsWithTheAdapterAtItsTick) {
  const FoundCase& c = GetParam();
  ScriptedDetection detection(c.adapter);
  ManualClock clock;
  RunDetectionOnClock(detection.dialog, clock);

  const CDetectAdapterDlg& dialog = detection.dialog;
  EXPECT_EQ(static_cast<int>(detection.tried.size()), c.ticks);
  EXPECT_EQ(detection.tried.back(), c.adapter);
  EXPECT_EQ(dialog.result(), CDetectAdapterDlg::kIdOk);
  EXPECT_EQ(dialog.progressPosition(), c.progress);
  EXPECT_TRUE(dialog.IsRadioChecked(c.radio));
  EXPECT_TRUE(dialog.IsPictureVisible(c.triedPicture));
  EXPECT_FALSE(dialog.waitCursor());
}

INSTANTIATE_TEST_SUITE_P(Candidates, DetectAdapterFoundTest,
                         ::testing::Values(FoundCase{{1, 6}, 1, 1, 0, 1046},
                                           FoundCase{{4, 6}, 4, 4, 3, 1046},
                                           FoundCase{{2, 5}, 6, 6, 1, 1043},
                                           FoundCase{{4, 1}, 12, 12, 3, 1048}));

TEST(DetectAdapterDlgTest, SwapsPicturesWhenTheTypeChanges) {
  ScriptedDetection detection({0, 0});
  CDetectAdapterDlg& dialog = detection.dialog;
  dialog.OnInitDialog();
  for (int tick = 0; tick < 4; ++tick) dialog.OnTimer(CDetectAdapterDlg::kTimerId);
  EXPECT_EQ(dialog.portType(), 5);
  EXPECT_TRUE(dialog.IsRadioChecked(0));
  EXPECT_TRUE(dialog.IsPictureVisible(1036));
  EXPECT_TRUE(dialog.IsPictureVisible(1043));
  EXPECT_FALSE(dialog.IsPictureVisible(1046));
  EXPECT_FALSE(dialog.IsPictureVisible(1038));
}

TEST(DetectAdapterDlgTest, CancelEndsWithoutAdapterAndStopsTrying) {
  ScriptedDetection detection({3, 1});
  CDetectAdapterDlg& dialog = detection.dialog;
  dialog.OnInitDialog();
  dialog.OnTimer(CDetectAdapterDlg::kTimerId);
  dialog.OnCancel();
  dialog.OnTimer(CDetectAdapterDlg::kTimerId);  // a tick already queued changes nothing
  EXPECT_TRUE(dialog.ended());
  EXPECT_EQ(dialog.result(), CDetectAdapterDlg::kIdCancel);
  EXPECT_EQ(detection.tried.size(), 1u);
  EXPECT_FALSE(dialog.timerRunning());
}

TEST(DetectAdapterDlgTest, IgnoresOtherTimers) {
  ScriptedDetection detection({1, 6});
  detection.dialog.OnInitDialog();
  detection.dialog.OnTimer(CDetectAdapterDlg::kTimerId + 1);
  EXPECT_TRUE(detection.tried.empty());
  EXPECT_FALSE(detection.dialog.ended());
}

}  // namespace
}  // namespace cellprobe
