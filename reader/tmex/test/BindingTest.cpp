// Loading and binding the adapter library, its lifetime, and the session rules.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "reader/tmex/test/AdapterPathFixture.h"

namespace cellprobe::test {
namespace {

bool IsLoaded(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

ShowDetectionModal NoDialog(bool* shown) {
  return [shown](CDetectAdapterDlg&) { *shown = true; };
}

TEST(BindingTest, RefusesALibraryThatLacksAnEntryPoint) {
  CDallas::ForgetAdapter();
  CDallas::SetLibraryName(CELLPROBE_INCOMPLETE_TMEX_LIBRARY);
  ManualClock clock;
  {
    Cds2433 eeprom(clock);
    bool dialogShown = false;
    EXPECT_FALSE(CDallas::BindLibrary());
    EXPECT_FALSE(CDallas::TmexConnect(clock, NoDialog(&dialogShown)));
    EXPECT_FALSE(dialogShown);
    EXPECT_FALSE(CDallas::libraryLoaded());
    EXPECT_FALSE(IsLoaded(CELLPROBE_INCOMPLETE_TMEX_LIBRARY)) << "the refused library stays loaded";
    EXPECT_FALSE(CDallas::StartSession(clock));
  }
  CDallas::SetLibraryName(tmex::kDefaultLibraryName);
}

TEST(BindingTest, AMissingLibraryFailsTheConnection) {
  CDallas::ForgetAdapter();
  CDallas::SetLibraryName("/nonexistent/libibfs32.so");
  ManualClock clock;
  {
    Cds2438 monitor(clock);
    bool dialogShown = false;
    EXPECT_FALSE(CDallas::TmexConnect(clock, NoDialog(&dialogShown)));
    EXPECT_FALSE(dialogShown);
    EXPECT_FALSE(monitor.ReadPages());
  }
  CDallas::SetLibraryName(tmex::kDefaultLibraryName);
}

// The simulator configured the way a user would: by a file named in its environment. Nothing
// else holds the library, so its unloading can be seen.
TEST(BindingTest, UnloadsWithTheLastDeviceObjectAndEndsItsSession) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("sim-tmex-env-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const BatteryImage image = SampleImage();
  std::ofstream(folder / "battery.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  std::ofstream(folder / "sim.json")
      << R"({"adapter": {"port": 3, "type": 1}, "battery": "battery.bin"})";
  ASSERT_EQ(setenv("CELLPROBE_SIM_TMEX_CONFIG", (folder / "sim.json").c_str(), 1), 0);

  CDallas::ForgetAdapter();
  CDallas::SetLibraryName(SimTmex::kLibraryPath);
  ManualClock clock;
  auto eeprom = std::make_unique<Cds2433>(clock);
  auto monitor = std::make_unique<Cds2438>(clock);
  EXPECT_EQ(CDallas::instanceCount(), 2);
  ASSERT_TRUE(CDallas::TmexConnect(
      clock, [&clock](CDetectAdapterDlg& dialog) { RunDetectionOnClock(dialog, clock); }));
  EXPECT_EQ(CDallas::adapterPortNumber(), 3);
  EXPECT_EQ(CDallas::adapterPortType(), 1);
  ASSERT_TRUE(CDallas::StartSession(clock));
  EXPECT_EQ(eeprom->SearchDevices(), 2);

  monitor.reset();
  EXPECT_TRUE(CDallas::libraryLoaded());
  EXPECT_TRUE(IsLoaded(SimTmex::kLibraryPath));
  eeprom.reset();
  EXPECT_EQ(CDallas::instanceCount(), 0);
  EXPECT_FALSE(CDallas::libraryLoaded());
  EXPECT_FALSE(CDallas::hasStateBuffer());
  EXPECT_EQ(CDallas::sessionHandle(), 0);
  EXPECT_FALSE(IsLoaded(SimTmex::kLibraryPath));
  // The adapter found stays known for the rest of the run.
  EXPECT_EQ(CDallas::adapterPortNumber(), 3);

  unsetenv("CELLPROBE_SIM_TMEX_CONFIG");
  CDallas::ForgetAdapter();
  CDallas::SetLibraryName(tmex::kDefaultLibraryName);
  std::filesystem::remove_all(folder);
}

TEST_F(AdapterPathTest, ConnectingAllocatesTheStateBufferAndBindsTheLibrary) {
  EXPECT_FALSE(CDallas::hasStateBuffer());
  ASSERT_TRUE(Connect());
  EXPECT_TRUE(CDallas::hasStateBuffer());
  EXPECT_TRUE(CDallas::libraryLoaded());
  EXPECT_EQ(CDallas::adapterPortNumber(), 1);
  EXPECT_EQ(CDallas::adapterPortType(), 6);
}

struct BusyCase {
  int busyReplies;
  int failReplies;
  bool opens;
  std::uint32_t waitedMs;
};

class SessionStartTest : public AdapterPathTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(SessionStartTest, RetriesABusyPortWithWaitsAndAFailingOneAtOnce) {
  const BusyCase& c = GetParam();
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(sim_.Configure({{"adapter", {{"port", 1}, {"type", 6}}},
                              {"busyReplies", c.busyReplies},
                              {"failReplies", c.failReplies}}));
  const std::uint32_t start = clock_.TickCount();
  EXPECT_EQ(CDallas::StartSession(clock_), c.opens);
  EXPECT_EQ(clock_.TickCount() - start, c.waitedMs);
  EXPECT_EQ(CDallas::sessionHandle() > 0, c.opens);
  CDallas::EndSession();
}

INSTANTIATE_TEST_SUITE_P(Replies, SessionStartTest,
                         ::testing::Values(BusyCase{0, 0, true, 0},
                                           BusyCase{9, 0, true, 9 * 500},  // tenth attempt
                                           BusyCase{10, 0, false, 9 * 500}, BusyCase{0, 9, true, 0},
                                           BusyCase{0, 10, false, 0},
                                           BusyCase{4, 5, true, 4 * 500}));

TEST_F(AdapterPathTest, ASessionLeftOpenBlocksTheNextForTenWaitsAndFailsIt) {
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(CDallas::StartSession(clock_));
  const tmex::SessionHandle open = CDallas::sessionHandle();
  const std::uint32_t start = clock_.TickCount();
  EXPECT_FALSE(CDallas::StartSession(clock_));
  EXPECT_EQ(clock_.TickCount() - start, 10u * 500u);
  EXPECT_EQ(CDallas::sessionHandle(), open);

  CDallas::EndSession();
  EXPECT_EQ(CDallas::sessionHandle(), 0);
  EXPECT_TRUE(CDallas::StartSession(clock_));
  CDallas::EndSession();
}

TEST_F(AdapterPathTest, DeviceOperationsFailWithoutASession) {
  ASSERT_TRUE(Connect());
  EXPECT_FALSE(eeprom_->Select());
  EXPECT_EQ(eeprom_->SearchDevices(), 0);
  EXPECT_FALSE(eeprom_->ReadAll());
  EXPECT_FALSE(monitor_->ConvertTemperature());
}

}  // namespace
}  // namespace cellprobe::test
