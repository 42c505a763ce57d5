#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/SerialPortDiscovery.h"
#include "platform/SimulatedPortRegistry.h"

namespace cellprobe {
namespace {

TEST(PortNameTest, OnlyComFollowedByDigitsIsAccepted) {
  struct Case {
    const char* name;
    bool accepted;
    int number;
  };
  const Case cases[] = {
      {"COM12", true, 12},          {"COM7", true, 7},   {"COM007", true, 7}, {"COM", false, 0},
      {"COMX1", false, 0},          {"com3", false, 0},  {"Com3", false, 0},  {"COM1a", false, 0},
      {"COM-1", false, 0},          {" COM1", false, 0}, {"COM 1", false, 0}, {"", false, 0},
      {"COM99999999999", false, 0},  // does not fit
  };
  for (const Case& c : cases) {
    int number = -1;
    EXPECT_EQ(ParsePortName(c.name, &number), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(number, c.number) << c.name;
    }
  }
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/cellprobe-registry-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = root_ + "/ports";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void Announce(const std::string& id, const std::string& portName, const std::string& description,
                long pid = ::getpid()) {
    std::string error;
    ASSERT_TRUE(SimulatedPortRegistry(dir_).Announce(
        id, {portName, description, "/dev/pts/" + id, pid}, &error))
        << error;
  }

  std::string root_;
  std::string dir_;
};

long EndedProcessId() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST_F(RegistryTest, ListsAnnouncedPortsInIdOrderAndForgetsWithdrawnOnes) {
  Announce("b", "COM9", "Second");
  Announce("a", "COM7", "Quendra ZELVAR Cell Data Probe");
  SimulatedPortRegistry registry(dir_);
  auto entries = registry.List();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].portName, "COM7");
  EXPECT_EQ(entries[0].description, "Quendra ZELVAR Cell Data Probe");
  EXPECT_EQ(entries[0].path, "/dev/pts/a");
  EXPECT_EQ(entries[1].portName, "COM9");

  EXPECT_TRUE(registry.Withdraw("a"));
  entries = registry.List();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].portName, "COM9");
}

TEST_F(RegistryTest, SkipsEntriesOfEndedSimulatorsAndMalformedFiles) {
  Announce("gone", "COM3", "Quendra ZELVAR Cell Data Probe", EndedProcessId());
  Announce("live", "COM4", "Quendra ZELVAR Cell Data Probe");
  std::ofstream(dir_ + "/broken.port") << "PortName=COM5\nno path here\n";
  const auto entries = SimulatedPortRegistry(dir_).List();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].portName, "COM4");
}

TEST_F(RegistryTest, RefusesIdsAndFieldsThatWouldBreakTheFile) {
  SimulatedPortRegistry registry(dir_);
  std::string error;
  EXPECT_FALSE(registry.Announce("../evil", {"COM1", "x", "/dev/pts/1", 1}, &error));
  EXPECT_FALSE(registry.Announce("ok", {"COM1", "two\nlines", "/dev/pts/1", 1}, &error));
  EXPECT_FALSE(registry.Announce("ok", {"COM1", "x", "", 1}, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(registry.List().empty());
}

TEST_F(RegistryTest, MissingDirectoryListsNothing) {
  EXPECT_TRUE(SimulatedPortRegistry(root_ + "/nothing").List().empty());
}

TEST_F(RegistryTest, DiscoveryKeepsValidPortNamesWithTheirDescriptions) {
  Announce("1", "com3", "Quendra ZELVAR Cell Data Probe");
  Announce("2", "COM12", "Quendra ZELVAR Cell Data Probe");
  Announce("3", "COMX1", "Quendra ZELVAR Cell Data Probe");
  Announce("4", "COM5", "");
  SystemSerialPorts ports(dir_, /*includeUsbPorts=*/false);
  std::vector<SerialPortInfo> found;
  ASSERT_TRUE(ports.DiscoverPorts(&found));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].number, 12);
  EXPECT_EQ(found[0].description, "Quendra ZELVAR Cell Data Probe");
  EXPECT_EQ(found[0].path, "/dev/pts/2");
  EXPECT_EQ(found[1].number, 5);
  EXPECT_EQ(found[1].description, "");
}

TEST(DefaultRegistryTest, UsesTheRuntimeDirectoryOrAPerUserFallback) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string restore = saved != nullptr ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
  EXPECT_EQ(DefaultPortRegistryDirectory(), "/run/user/1234/cellprobe/ports");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(DefaultPortRegistryDirectory(),
            "/tmp/cellprobe-" + std::to_string(::getuid()) + "/ports");
  if (saved != nullptr) ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
}

TEST(UsbDiscoveryTest, EnumeratesWithoutFailing) {
  // No USB serial device is plugged in here; the call must still work and list only real nodes.
  std::vector<SerialPortInfo> ports;
  ASSERT_TRUE(DiscoverUsbSerialPorts(&ports));
  for (const SerialPortInfo& port : ports) {
    EXPECT_GT(port.number, 0);
    EXPECT_EQ(port.path.rfind("/dev/", 0), 0u);
  }
}

}  // namespace
}  // namespace cellprobe
