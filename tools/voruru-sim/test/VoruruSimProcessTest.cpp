// The voruru-sim program end to end: started as its own process, found through the registry,
// driven over its control socket, and read by the link in real time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/ScriptedUserPrompts.h"
#include "platform/SimulatedPortRegistry.h"
#include "reader/voruru/PocketLink.h"
#include "sim/onewire/OneWireDevice.h"

namespace cellprobe {
namespace {

BatteryImage SampleImage() {
  BatteryImage image;
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 3 + 1);
  const sim::RegistrationNumber number = sim::MakeRegistrationNumber(0x23, {6, 5, 4, 3, 2, 1});
  std::copy(number.begin(), number.end(), image.begin());
  return image;
}

class VoruruSimProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/cellprobe-voruru-sim-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    registry_ = root_ + "/ports";
    imagePath_ = root_ + "/battery.bin";
    const BatteryImage image = SampleImage();
    std::ofstream(imagePath_, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), image.size());

    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::execl(VORURU_SIM_PATH, VORURU_SIM_PATH, "--registry", registry_.c_str(), "--no-stdin",
              "--port-name", "COM9", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && SimulatedPortRegistry(registry_).List().empty(); ++i) {
      clock_.Sleep(20);
    }
    ASSERT_FALSE(SimulatedPortRegistry(registry_).List().empty()) << "voruru-sim did not start";
  }

  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGTERM);
      ::waitpid(child_, nullptr, 0);
    }
    std::filesystem::remove_all(root_);
  }

  // Sends one control command and returns the answer line.
  std::string Command(const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = registry_ + "/voruru.ctl";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return "connect failed";
    }
    const std::string request = line + "\n";
    std::string answer;
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[256];
      pollfd p{fd, POLLIN, 0};
      while (answer.find('\n') == std::string::npos && ::poll(&p, 1, 5000) > 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return answer.substr(0, answer.find('\n'));
  }

  SystemClock clock_;
  std::string root_;
  std::string registry_;
  std::string imagePath_;
  pid_t child_ = -1;
};

TEST_F(VoruruSimProcessTest, ProgramFindsReadsAndLosesTheSimulatedVoruru) {
  SystemSerialPorts ports(registry_, /*includeUsbPorts=*/false);
  ScriptedUserPrompts prompts;
  PocketLink link(clock_, ports, prompts);
  ASSERT_TRUE(link.Open());
  EXPECT_EQ(link.VersionDisplayText(), "Voruru SW V1.10 [ZELVAR - Cell Data Probe]");
  EXPECT_EQ(link.linkStatus(), kLinkNothingNew);

  EXPECT_EQ(Command("insert " + imagePath_), "ok battery inserted");
  int status = kLinkNothingNew;
  for (int tick = 0; tick < 50 && status == kLinkNothingNew; ++tick) {
    clock_.Sleep(100);
    status = link.Poll();
  }
  EXPECT_EQ(status, kLinkBatteryPresent);

  BatteryImage image{};
  ASSERT_TRUE(link.ReadBattery(&image));
  const BatteryImage expected = SampleImage();
  // Registration number and EEPROM as stored; the monitor's meters run on in real time.
  EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + kMonitorOffset, image.begin()));

  const std::uint8_t cycles[] = {0x12, 0x34};
  ASSERT_TRUE(link.WriteBattery(0, 0x40, 2, cycles));
  ASSERT_TRUE(link.ReadBattery(&image));
  EXPECT_EQ(image[EepromImageOffset(0x41)], 0x34);

  EXPECT_EQ(Command("bogus"),
            "error: unknown command bogus (commands: insert FILE | remove | "
            "error | vanish | return | fault NAME [BYTE] | state N|normal | "
            "status | help | quit)");
  EXPECT_EQ(Command("quit"), "ok bye");
  int exitStatus = -1;
  ASSERT_EQ(::waitpid(child_, &exitStatus, 0), child_);
  child_ = -1;
  EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
  EXPECT_TRUE(SimulatedPortRegistry(registry_).List().empty());
}

}  // namespace
}  // namespace cellprobe
