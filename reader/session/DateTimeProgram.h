#pragma once

#include <functional>
#include <string>

#include "platform/Clock.h"

namespace cellprobe {

// The system's program for setting the computer's date and time.
class DateTimeProgram {
 public:
  virtual ~DateTimeProgram() = default;
  // Starts the program and returns once it has ended; false when it could not be started.
  virtual bool Run() = 0;
};

// Runs a configurable shell command (for example a desktop's date and time settings) and, until
// it ends, calls repaint every pollMilliseconds so that the caller's window stays drawn. An empty
// command counts as a program that cannot be started.
class CommandDateTimeProgram final : public DateTimeProgram {
 public:
  static constexpr std::uint32_t kPollMilliseconds = 100;

  CommandDateTimeProgram(std::string command, Clock& clock, std::function<void()> repaint = {})
      : command_(std::move(command)), clock_(clock), repaint_(std::move(repaint)) {}

  bool Run() override;

 private:
  std::string command_;
  Clock& clock_;
  std::function<void()> repaint_;
};

}  // namespace cellprobe
