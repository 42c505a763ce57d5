#pragma once

#include <CLI/CLI.hpp>
#include <ostream>
#include <string>

namespace cellprobe {

// `kits encrypt [--output FILE] LIST` and `kits decrypt FILE`: prepare and inspect the agency
// kit list file with its fixed password.
struct KitsOptions {
  std::string listPath;    // encrypt: text file, one kit number per line
  std::string outputPath;  // encrypt: where the encrypted list goes
  std::string filePath;    // decrypt: the encrypted list
};

struct KitsCommand {
  CLI::App* encrypt = nullptr;
  CLI::App* decrypt = nullptr;
};

// Registers `kits` with its two subcommands; their options land in options.
KitsCommand AddKitsCommand(CLI::App& app, KitsOptions& options);

// Reads the kit numbers of LIST (one per line; blank lines and lines starting with '#' skipped,
// spaces around a number ignored) and writes them encrypted. Exit 0; 2 with a one-line error
// when LIST cannot be read or holds no usable kit number; 1 when the output cannot be written.
int RunKitsEncrypt(const KitsOptions& options, std::ostream& out, std::ostream& err);

// Prints the kit numbers the encrypted list names, one per line. Exit 0; 2 with a one-line error
// when the file cannot be read as a list (missing, empty or not a regular file).
int RunKitsDecrypt(const KitsOptions& options, std::ostream& out, std::ostream& err);

}  // namespace cellprobe
