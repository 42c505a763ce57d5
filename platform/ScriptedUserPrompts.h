#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/UserPrompts.h"

namespace cellprobe {

// A UserPrompts for tests: records every message and answers from a script. With the script
// empty it picks the cautious answer: Ok for an OK-only box, Cancel, or No.
class ScriptedUserPrompts final : public UserPrompts {
 public:
  struct Message {
    std::string text;
    std::string caption;
    PromptButtons buttons;
    PromptIcon icon;
  };

  void Answer(PromptAnswer answer) { script_.push_back(answer); }

  PromptAnswer ShowMessage(const std::string& text, const std::string& caption,
                           PromptButtons buttons, PromptIcon icon) override {
    shown_.push_back({text, caption, buttons, icon});
    if (!script_.empty()) {
      const PromptAnswer answer = script_.front();
      script_.pop_front();
      return answer;
    }
    switch (buttons) {
      case PromptButtons::Ok: return PromptAnswer::Ok;
      case PromptButtons::OkCancel: return PromptAnswer::Cancel;
      case PromptButtons::YesNo: return PromptAnswer::No;
    }
    return PromptAnswer::Cancel;
  }

  const std::vector<Message>& shown() const { return shown_; }

 private:
  std::deque<PromptAnswer> script_;
  std::vector<Message> shown_;
};

}  // namespace cellprobe
