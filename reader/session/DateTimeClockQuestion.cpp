#include "reader/session/DateTimeClockQuestion.h"

#include "platform/TextTable.h"

namespace cellprobe {
namespace {

constexpr int kTextVerifyDateAndTime = 229;

}  // namespace

void DateTimeClockQuestion::Ask() {
  // The dialog's one button is "Verify Date/Time".
  prompts_.ShowMessage(kDialogText, kDialogCaption, PromptButtons::Ok, PromptIcon::Warning);
  if (!program_.Run()) {
    prompts_.ShowMessage(LoadText(kTextVerifyDateAndTime), "", PromptButtons::Ok,
                         PromptIcon::Question);
  }
  asked_ = true;
}

}  // namespace cellprobe
