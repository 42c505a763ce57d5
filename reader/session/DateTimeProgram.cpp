#include "reader/session/DateTimeProgram.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace cellprobe {

bool CommandDateTimeProgram::Run() {
  if (command_.empty()) return false;
  char shell[] = "/bin/sh";
  char flag[] = "-c";
  const char* argv[] = {shell, flag, command_.c_str(), nullptr};
  pid_t child = 0;
  if (::posix_spawn(&child, shell, nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
      0) {
    return false;
  }
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    // Ended, or its exit status can no longer be asked for.
    if (done == child || (done < 0 && errno != EINTR)) break;
    if (repaint_) repaint_();
    clock_.Sleep(kPollMilliseconds);
  }
  return true;
}

}  // namespace cellprobe
