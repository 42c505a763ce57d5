#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <array>

#include "platform/PseudoTerminal.h"
#include "platform/SerialPort.h"

namespace cellprobe {
namespace {

class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pty_.Create(&error)) << error;
    unsigned code = 99;
    port_ = OpenTtySerialPort(pty_.slavePath(), &code);
    ASSERT_NE(port_, nullptr);
    EXPECT_EQ(code, kSerialOk);
  }

  // Waits (really) until the port has count bytes to read, as the line delivers asynchronously.
  void AwaitPending(std::size_t count) { ASSERT_TRUE(pty_.AwaitPendingForProgram(count, 2000)); }

  PseudoTerminal pty_;
  std::unique_ptr<SerialPort> port_;
};

TEST_F(SerialPortTest, ReadReturnsAtOnceWithWhatIsBuffered) {
  std::array<std::uint8_t, 16> buffer{};
  std::size_t count = 99;
  ASSERT_TRUE(port_->Read(buffer.data(), buffer.size(), &count));
  EXPECT_EQ(count, 0u);

  const std::uint8_t reply[] = {0x01, 0x0D, 0x0A, 0x11, 0x13, 0x00, 0xFF};  // no translation
  ASSERT_TRUE(pty_.WriteToProgram(reply, sizeof reply));
  AwaitPending(sizeof reply);
  ASSERT_TRUE(port_->Read(buffer.data(), buffer.size(), &count));
  ASSERT_EQ(count, sizeof reply);
  EXPECT_TRUE(std::equal(reply, reply + sizeof reply, buffer.begin()));
}

TEST_F(SerialPortTest, WriteReachesTheDeviceUnchanged) {
  const std::uint8_t frame[] = {0x06, 0x00, 0x0A, 0x00, 0x02, 0x00, 0x0A, 0x0D};
  std::size_t written = 0;
  ASSERT_TRUE(port_->Write(frame, sizeof frame, &written));
  EXPECT_EQ(written, sizeof frame);
  std::array<std::uint8_t, 16> got{};
  std::size_t total = 0;
  for (int i = 0; i < 100 && total < sizeof frame; ++i) {
    total += pty_.ReadFromProgram(got.data() + total, got.size() - total, 10);
  }
  ASSERT_EQ(total, sizeof frame);
  EXPECT_TRUE(std::equal(frame, frame + sizeof frame, got.begin()));
}

TEST_F(SerialPortTest, LineSettingsAre115200EightNoneOne) {
  termios tio{};
  const int fd = ::open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY);
  // As root TIOCEXCL does not stop this second open; otherwise the check is not possible.
  if (fd < 0) GTEST_SKIP() << "port opened exclusively";
  ASSERT_EQ(::tcgetattr(fd, &tio), 0);
  ::close(fd);
  EXPECT_EQ(::cfgetispeed(&tio), B115200);
  EXPECT_EQ(::cfgetospeed(&tio), B115200);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
}

TEST_F(SerialPortTest, HungUpLineFailsReadAndWriteWithInvalidHandle) {
  pty_.Close();
  std::array<std::uint8_t, 4> buffer{};
  std::size_t count = 0;
  EXPECT_FALSE(port_->Read(buffer.data(), buffer.size(), &count));
  EXPECT_EQ(port_->LastError(), kSerialInvalidHandle);
  EXPECT_TRUE(IsDeviceGoneError(port_->LastError()));
  const std::uint8_t frame[] = {0x01};
  std::size_t written = 0;
  EXPECT_FALSE(port_->Write(frame, 1, &written));
  EXPECT_TRUE(IsDeviceGoneError(port_->LastError()));
  EXPECT_TRUE(port_->Close());
}

TEST_F(SerialPortTest, ClosedPortFailsEveryCall) {
  ASSERT_TRUE(port_->Close());
  std::array<std::uint8_t, 4> buffer{};
  std::size_t count = 0;
  EXPECT_FALSE(port_->Read(buffer.data(), buffer.size(), &count));
  EXPECT_EQ(port_->LastError(), kSerialInvalidHandle);
  EXPECT_FALSE(port_->Purge(kPurgeRxClear));
  EXPECT_FALSE(port_->Close());
}

TEST(SerialPortOpenTest, MissingDeviceNodeIsFileNotFound) {
  unsigned code = 0;
  EXPECT_EQ(OpenTtySerialPort("/dev/pts/no-such-port", &code), nullptr);
  EXPECT_EQ(code, kSerialFileNotFound);
  EXPECT_EQ(OpenTtySerialPort("/dev/null", &code), nullptr);  // not a tty
  EXPECT_FALSE(IsDeviceGoneError(code));
}

TEST(SerialErrorTest, ErrnoMapsToTheCodesTheLinkClassifies) {
  struct Case {
    int err;
    unsigned code;
  };
  const Case cases[] = {{ENOENT, 2}, {ENODEV, 3}, {ENXIO, 3},  {EIO, 6},
                        {EBADF, 6},  {EACCES, 5}, {EBUSY, 32}, {EINVAL, 31}};
  for (const Case& c : cases) EXPECT_EQ(SerialErrorFromErrno(c.err), c.code) << c.err;
}

}  // namespace
}  // namespace cellprobe
