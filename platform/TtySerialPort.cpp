#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/SerialPort.h"

namespace cellprobe {

unsigned SerialErrorFromErrno(int errnoValue) {
  switch (errnoValue) {
    case ENOENT: return kSerialFileNotFound;
    case ENOTDIR:
    case ENODEV:
    case ENXIO: return kSerialPathNotFound;
    case EIO:
    case EBADF:
    case EPIPE: return kSerialInvalidHandle;
    case EACCES:
    case EPERM: return kSerialAccessDenied;
    case EBUSY: return kSerialSharingViolation;
    default: return kSerialGeneralFailure;
  }
}

namespace {

// The fd stays blocking for writes (writes are synchronous); reads never wait because VMIN and
// VTIME are 0, and a poll first tells an empty buffer from a hung-up device, which both read 0.
class TtySerialPort final : public SerialPort {
 public:
  explicit TtySerialPort(int fd) : fd_(fd) {}
  ~TtySerialPort() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Read(std::uint8_t* buffer, std::size_t size, std::size_t* count) override {
    *count = 0;
    if (fd_ < 0) return Fail(kSerialInvalidHandle);
    if (size == 0) return true;
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return Fail(SerialErrorFromErrno(errno));
    if (ready == 0) return true;
    if ((p.revents & POLLIN) == 0) return Fail(kSerialInvalidHandle);  // POLLHUP/ERR/NVAL alone
    ssize_t n;
    do {
      n = ::read(fd_, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN) return true;
      return Fail(SerialErrorFromErrno(errno));
    }
    if (n == 0) return Fail(kSerialInvalidHandle);  // readable but end of file: hung up
    *count = static_cast<std::size_t>(n);
    return true;
  }

  bool Write(const std::uint8_t* data, std::size_t size, std::size_t* written) override {
    *written = 0;
    if (fd_ < 0) return Fail(kSerialInvalidHandle);
    while (*written < size) {
      const ssize_t n = ::write(fd_, data + *written, size - *written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SerialErrorFromErrno(errno));
      }
      if (n == 0) return Fail(kSerialInvalidHandle);
      *written += static_cast<std::size_t>(n);
    }
    // Synchronous: the bytes are on the line when the call returns.
    if (::tcdrain(fd_) != 0 && errno != EINTR) return Fail(SerialErrorFromErrno(errno));
    return true;
  }

  // Writes have drained before they return, so the transmit side never holds anything to
  // purge; flushing it anyway would, on a pseudo-terminal, throw away bytes the device has not
  // read yet although they already crossed the line.
  bool Purge(unsigned flags) override {
    if (fd_ < 0) return Fail(kSerialInvalidHandle);
    if ((flags & (kPurgeRxAbort | kPurgeRxClear)) == 0) return true;
    if (::tcflush(fd_, TCIFLUSH) != 0) return Fail(SerialErrorFromErrno(errno));
    return true;
  }

  // Every operation completes before it returns, so nothing is ever pending.
  bool CancelIo() override { return fd_ >= 0 ? true : Fail(kSerialInvalidHandle); }

  bool Close() override {
    if (fd_ < 0) return Fail(kSerialInvalidHandle);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return Fail(SerialErrorFromErrno(errno));
    return true;
  }

  unsigned LastError() const override { return lastError_; }

 private:
  bool Fail(unsigned error) {
    lastError_ = error;
    return false;
  }

  int fd_;
  unsigned lastError_ = kSerialOk;
};

bool ConfigureRaw(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return false;
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, B115200) != 0 || ::cfsetospeed(&tio, B115200) != 0) return false;
  return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

}  // namespace

std::unique_ptr<SerialPort> OpenTtySerialPort(const std::string& path, unsigned* error) {
  // Non-blocking only for the open itself, so that a port without carrier does not hang it.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = SerialErrorFromErrno(errno);
    return nullptr;
  }
  const auto fail = [&](int err) -> std::unique_ptr<SerialPort> {
    ::close(fd);
    *error = SerialErrorFromErrno(err);
    return nullptr;
  };
  if (!::isatty(fd)) return fail(ENOTTY);
  if (::ioctl(fd, TIOCEXCL) != 0) return fail(errno);
  if (!ConfigureRaw(fd)) return fail(errno);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  *error = kSerialOk;
  return std::make_unique<TtySerialPort>(fd);
}

}  // namespace cellprobe
