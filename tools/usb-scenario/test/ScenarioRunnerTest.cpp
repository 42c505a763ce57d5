#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tools/usb-scenario/ScenarioRunner.h"
#include "tools/usb-scenario/ScriptValues.h"

namespace usbscenario {
namespace {

using ::testing::HasSubstr;

std::string RunScript(const std::string& text, bool* passed) {
  std::istringstream script(text);
  std::ostringstream report;
  ScenarioRunner runner;
  *passed = runner.Run(script, report);
  return report.str();
}

constexpr const char* kStarted =
    "device voruru\n"
    "add-device -> SUCCESS\n"
    "start -> SUCCESS\n"
    "open rx \\PIPE01 -> SUCCESS\n";

TEST(ScenarioRunner, PassesWhenEveryExpectationHolds) {
  bool passed = false;
  std::string report = RunScript(std::string(kStarted) +
                                     "device-packet 82 AA BB\n"
                                     "read rx 64 -> SUCCESS 2 data AA BB\n"
                                     "device-packet 82 CC DD EE\n"
                                     "read rx 64 -> SUCCESS data CC DD ...\n",
                                 &passed);
  EXPECT_TRUE(passed) << report;
  EXPECT_THAT(report, HasSubstr("PASS"));
}

TEST(ScenarioRunner, ReportsEachFailedExpectationWithItsLine) {
  bool passed = true;
  std::string report = RunScript(std::string(kStarted) +
                                     "device-packet 82 AA\n"
                                     "read rx 64 -> SUCCESS 1 data AB\n"
                                     "open again \\PIPE01 -> SUCCESS\n",
                                 &passed);
  EXPECT_FALSE(passed);
  EXPECT_THAT(report, HasSubstr("line 6: read rx: expected data AB, got AA"));
  EXPECT_THAT(report, HasSubstr("line 7: open again: expected SUCCESS, got INVALID_HANDLE"));
}

TEST(ScenarioRunner, RejectsLinesItCannotUnderstandAndGoesOn) {
  bool passed = true;
  std::string report = RunScript(
      "read rx 64\n"
      "device voruru\n"
      "frobnicate\n"
      "registry MaximumTransferSize 0x1G\n",
      &passed);
  EXPECT_FALSE(passed);
  EXPECT_THAT(report, HasSubstr("line 1: no file named rx"));
  EXPECT_THAT(report, HasSubstr("line 3: unknown command: frobnicate"));
  EXPECT_THAT(report, HasSubstr("line 4: not a number: 0x1G"));
}

TEST(ScriptValues, NumbersBytesAndStatuses) {
  EXPECT_EQ(ParseNumber("0x23000C"), 0x23000Cu);
  EXPECT_EQ(ParseNumber("42"), 42u);
  EXPECT_FALSE(ParseNumber("0x100000000"));
  EXPECT_FALSE(ParseNumber("4x"));
  EXPECT_EQ(ParseBytes({"0102", "ff"}), (std::vector<kernel::UCHAR>{1, 2, 0xFF}));
  EXPECT_FALSE(ParseBytes({"123"}));
  EXPECT_EQ(ParseStatus("DELETE_PENDING"), kernel::STATUS_DELETE_PENDING);
  EXPECT_EQ(StatusName(kernel::Status(0xC0001234)), "0xC0001234");
}

}  // namespace
}  // namespace usbscenario
