#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cellprobe::test {

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string CliTempPath(const std::string& name) {
  return testing::TempDir() + "cli_checks_" + name;
}

inline void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
}

// Runs the built cellprobe-cli with the arguments (each quoted for the shell).
inline CliRun RunCellProbeCli(const std::vector<std::string>& args) {
  std::string command = "'" CELLPROBE_CLI "'";
  for (const auto& arg : args) command += " '" + arg + "'";
  const std::string out = CliTempPath("stdout"), err = CliTempPath("stderr");
  command += " >'" + out + "' 2>'" + err + "'";
  CliRun run;
  const int raw = std::system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = ReadWholeFile(out);
  run.err = ReadWholeFile(err);
  return run;
}

}  // namespace cellprobe::test
