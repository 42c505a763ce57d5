#pragma once

#include <CLI/CLI.hpp>
#include <ostream>
#include <string>

namespace cellprobe {

// `read [--port PATH | --tmex | --sim IMAGE [--save-battery FILE]] [--now YYYY-MM-DDTHH:MM:SS]
//  [--format json|text]`: one whole reading of the battery in a reader, with its write-back.
struct ReadOptions {
  std::string port;         // the Voruru's serial port; empty: discovery
  bool tmex = false;        // the 1-Wire adapter path instead of the Voruru
  std::string simImage;     // a simulated Voruru holding this battery
  std::string saveBattery;  // where the simulated battery's memory goes after the reading
  std::string now;          // empty: the computer's clock
  std::string format = "json";
};

// Registers the subcommand; its options land in options.
CLI::App* AddReadCommand(CLI::App& app, ReadOptions& options);

// Exit statuses besides 0 (read; a failed write-back shows in the output) and 2 (bad arguments or
// files).
inline constexpr int kExitNoReader = 3;
inline constexpr int kExitNoBattery = 4;
inline constexpr int kExitReadFailed = 5;

// Connects to the reader, waits briefly for a battery, reads, checks and corrects it as the
// desktop program does (nobody is asked; the clock question counts as asked) and prints the
// values with the reading's result and recommendations.
int RunRead(const ReadOptions& options, std::ostream& out, std::ostream& err);

}  // namespace cellprobe
