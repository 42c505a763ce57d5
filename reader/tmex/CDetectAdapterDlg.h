#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "platform/Clock.h"

namespace cellprobe {

// The adapter detection dialog without a toolkit: it tries port types 6, 5 and 1, each on ports
// 1 to 4, one candidate per tick of its 250 ms timer, and keeps the state its window shows
// (pictures, progress bar, radio buttons, cursor). A window draws that state and forwards the
// timer and Cancel; RunDetectionOnClock drives it without one.
class CDetectAdapterDlg {
 public:
  static constexpr int kDialogId = 147;
  static constexpr int kTimerId = 107;
  static constexpr std::uint32_t kTimerMs = 250;
  static constexpr int kIdOk = 1;
  static constexpr int kIdCancel = 2;
  static constexpr int kProgressId = 1052;
  static constexpr int kProgressMin = 1;
  static constexpr int kProgressMax = 12;
  static constexpr std::array<int, 4> kRadioIds = {1024, 1027, 1030, 1033};

  // One picture position per port type: the control shown while it is tried, and otherwise.
  struct PicturePair {
    int portType;
    int triedControl;
    int triedBitmap;
    int idleControl;
    int idleBitmap;
  };
  static constexpr std::array<PicturePair, 3> kPictures = {{
      {6, 1046, 158, 1036, 159},
      {5, 1043, 151, 1038, 150},
      {1, 1048, 160, 1041, 161},
  }};

  using TryAdapterFn = std::function<bool(int portNumber, int portType)>;

  explicit CDetectAdapterDlg(TryAdapterFn tryAdapter);

  void OnInitDialog();
  void OnTimer(int timerId);
  void OnCancel();

  bool ended() const { return ended_; }
  // kIdOk when an adapter was found, kIdCancel otherwise.
  int result() const { return result_; }
  bool timerRunning() const { return timerRunning_; }
  bool waitCursor() const { return waitCursor_; }
  int portType() const { return portType_; }
  int portIndex() const { return portIndex_; }
  int progressPosition() const { return progressPosition_; }
  // Index 0 to 3 of the checked radio button ("COM 1" to "COM 4"); none is checked outside.
  int radioIndex() const { return radioIndex_; }
  bool IsRadioChecked(int index) const { return index == radioIndex_; }
  // Whether a picture control (1036, 1038, 1041, 1043, 1046, 1048) is visible.
  bool IsPictureVisible(int controlId) const;

 private:
  void ShowTried(int portType, bool tried);
  void End(int result);

  TryAdapterFn tryAdapter_;
  int portType_ = 6;
  int portIndex_ = 0;
  int progressPosition_ = kProgressMin;
  int radioIndex_ = 0;
  bool waitCursor_ = false;
  bool timerRunning_ = false;
  bool ended_ = false;
  int result_ = kIdCancel;
  std::array<bool, kPictures.size()> tried_{};
};

// Runs the dialog to its end on the clock alone: one candidate every 250 ms.
void RunDetectionOnClock(CDetectAdapterDlg& dialog, Clock& clock);

}  // namespace cellprobe
