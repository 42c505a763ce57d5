#pragma once

#include <string>

namespace cellprobe {

enum class PromptButtons { Ok, OkCancel, YesNo };
enum class PromptIcon { None, Information, Warning, Error };
enum class PromptAnswer { Ok, Cancel, Yes, No };

// The task-modal message boxes the program shows. The desktop program shows real ones; the
// command line answers without asking; tests script the answers (ScriptedUserPrompts).
class UserPrompts {
 public:
  virtual ~UserPrompts() = default;
  // Shows text under caption with the given buttons and icon and returns the button chosen.
  virtual PromptAnswer ShowMessage(const std::string& text, const std::string& caption,
                                   PromptButtons buttons, PromptIcon icon) = 0;
};

}  // namespace cellprobe
