#pragma once

#include "battery/Checks.h"
#include "platform/UserPrompts.h"
#include "reader/session/DateTimeProgram.h"

namespace cellprobe {

// The clock question of a reading for a program with a user: the "Clock Error Detected" dialog,
// then the system's date and time program, or, when that cannot be started, a question box
// asking the user to check the date and time. Asked at most once in the life of this object,
// which lives as long as the program.
class DateTimeClockQuestion final : public ClockQuestion {
 public:
  static constexpr const char* kDialogCaption = "Clock Error Detected";
  static constexpr const char* kDialogText =
      "Please verify that the Date and Time on this computer are correct.\r\n\r\nAdjust the "
      "date and time as required in the Date and Time Properties dialog box.";

  DateTimeClockQuestion(UserPrompts& prompts, DateTimeProgram& program)
      : prompts_(prompts), program_(program) {}

  bool WasAsked() const override { return asked_; }
  void Ask() override;

 private:
  UserPrompts& prompts_;
  DateTimeProgram& program_;
  bool asked_ = false;
};

}  // namespace cellprobe
