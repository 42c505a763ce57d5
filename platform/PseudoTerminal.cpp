#include "platform/PseudoTerminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace cellprobe {
namespace {

bool MakeRaw(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return false;
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, B115200);
  ::cfsetospeed(&tio, B115200);
  return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

}  // namespace

bool PseudoTerminal::Create(std::string* error) {
  Close();
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    Close();
    return false;
  }
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) {
    *error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
    Close();
    return false;
  }
  slavePath_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // Raw at once: a cooked slave would echo the device's bytes back to it.
  if (slave_ < 0 || !MakeRaw(slave_) || !MakeRaw(master_)) {
    *error = std::string("cannot set up ") + name + ": " + std::strerror(errno);
    Close();
    return false;
  }
  const int flags = ::fcntl(master_, F_GETFL);
  ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
  return true;
}

void PseudoTerminal::Close() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = -1;
  slave_ = -1;
}

std::size_t PseudoTerminal::ReadFromProgram(std::uint8_t* buffer, std::size_t size,
                                            int waitMilliseconds) {
  if (master_ < 0) return 0;
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, waitMilliseconds) <= 0 || (p.revents & POLLIN) == 0) return 0;
  const ssize_t n = ::read(master_, buffer, size);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool PseudoTerminal::WriteToProgram(const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (master_ >= 0 && done < size) {
    const ssize_t n = ::write(master_, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return done == size;
}

std::size_t PseudoTerminal::PendingForProgram() const {
  int count = 0;
  if (slave_ < 0 || ::ioctl(slave_, FIONREAD, &count) != 0 || count < 0) return 0;
  return static_cast<std::size_t>(count);
}

}  // namespace cellprobe

namespace cellprobe {

bool PseudoTerminal::AwaitPendingForProgram(std::size_t count, int maxMilliseconds) const {
  for (int waited = 0; slave_ >= 0; ++waited) {
    if (PendingForProgram() >= count) return true;
    if (waited >= maxMilliseconds * 100) return false;
    ::sched_yield();
    if (waited % 100 == 99) {
      pollfd p{slave_, POLLIN, 0};
      ::poll(&p, 1, 1);
    }
  }
  return false;
}

}  // namespace cellprobe
