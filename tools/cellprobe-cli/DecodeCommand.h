#pragma once

#include <CLI/CLI.hpp>
#include <ostream>
#include <string>

namespace cellprobe {

// `decode [--now YYYY-MM-DDTHH:MM:SS] [--format json|text] [--check] IMAGE`
struct DecodeOptions {
  std::string imagePath;
  std::string now;  // empty: the computer's clock
  std::string format = "json";
  bool check = false;  // also run the checks of one reading (CheckOutput.h)
};

// Registers the subcommand; its options land in options.
CLI::App* AddDecodeCommand(CLI::App& app, DecodeOptions& options);

// Decodes the image file and prints its values. Exit status 0, or 2 with a one-line error on err
// when the file cannot be read, is not 584 bytes, or --now is malformed.
int RunDecode(const DecodeOptions& options, std::ostream& out, std::ostream& err);

}  // namespace cellprobe
