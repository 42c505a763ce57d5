#include "reader/tmex/CDetectAdapterDlg.h"

#include <utility>

namespace cellprobe {

CDetectAdapterDlg::CDetectAdapterDlg(TryAdapterFn tryAdapter)
    : tryAdapter_(std::move(tryAdapter)) {}

void CDetectAdapterDlg::OnInitDialog() {
  ShowTried(6, true);
  ShowTried(5, false);
  ShowTried(1, false);
  progressPosition_ = kProgressMin;
  radioIndex_ = portIndex_;
  timerRunning_ = true;
}

void CDetectAdapterDlg::OnTimer(int timerId) {
  if (timerId != kTimerId || ended_) return;
  waitCursor_ = true;
  timerRunning_ = false;
  if (tryAdapter_(portIndex_ + 1, portType_)) {
    End(kIdOk);
  } else {
    ++portIndex_;
    if (portIndex_ > 3) {
      if (portType_ == 6) {
        portType_ = 5;
        portIndex_ = 0;
        ShowTried(6, false);
        ShowTried(5, true);
      } else if (portType_ == 5) {
        portType_ = 1;
        portIndex_ = 0;
        ShowTried(5, false);
        ShowTried(1, true);
      } else {
        portType_ = 6;
        End(kIdCancel);
      }
    }
    if (!ended_) {
      if (progressPosition_ < kProgressMax) ++progressPosition_;
      timerRunning_ = true;
    }
  }
  waitCursor_ = false;
  radioIndex_ = portIndex_;
}

void CDetectAdapterDlg::OnCancel() {
  waitCursor_ = false;
  End(kIdCancel);
}

bool CDetectAdapterDlg::IsPictureVisible(int controlId) const {
  for (std::size_t i = 0; i < kPictures.size(); ++i) {
    if (kPictures[i].triedControl == controlId) return tried_[i];
    if (kPictures[i].idleControl == controlId) return !tried_[i];
  }
  return false;
}

void CDetectAdapterDlg::ShowTried(int portType, bool tried) {
  for (std::size_t i = 0; i < kPictures.size(); ++i) {
    if (kPictures[i].portType == portType) tried_[i] = tried;
  }
}

void CDetectAdapterDlg::End(int result) {
  timerRunning_ = false;
  ended_ = true;
  result_ = result;
}

void RunDetectionOnClock(CDetectAdapterDlg& dialog, Clock& clock) {
  dialog.OnInitDialog();
  while (!dialog.ended() && dialog.timerRunning()) {
    clock.Sleep(CDetectAdapterDlg::kTimerMs);
    dialog.OnTimer(CDetectAdapterDlg::kTimerId);
  }
}

}  // namespace cellprobe
