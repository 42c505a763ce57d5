#include "tools/cellprobe-cli/KitsCommand.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "battery/AgencyKits.h"
#include "battery/EncryptedFile.h"

namespace cellprobe {
namespace {

constexpr int kFailure = 1;
constexpr int kUsageError = 2;

std::string Trimmed(const std::string& line) {
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1);
}

}  // namespace

KitsCommand AddKitsCommand(CLI::App& app, KitsOptions& options) {
  CLI::App* kits = app.add_subcommand("kits", "Prepare and inspect the agency kit list file");
  kits->require_subcommand(1);
  KitsCommand command;
  command.encrypt = kits->add_subcommand("encrypt", "Encrypt a list of kit numbers");
  options.outputPath = kAgencyKitFile;
  command.encrypt->add_option("-o,--output", options.outputPath, "Encrypted list file to write")
      ->capture_default_str();
  command.encrypt
      ->add_option("LIST", options.listPath, "Text file with one agency kit number per line")
      ->required();
  command.decrypt = kits->add_subcommand("decrypt", "List the kit numbers of an encrypted list");
  command.decrypt->add_option("FILE", options.filePath, "Encrypted agency kit list")->required();
  return command;
}

int RunKitsEncrypt(const KitsOptions& options, std::ostream& out, std::ostream& err) {
  std::ifstream list(options.listPath, std::ios::binary);
  if (!list) {
    err << "cellprobe-cli: " << options.listPath << ": cannot be read\n";
    return kUsageError;
  }
  std::vector<std::string> kits;
  std::string line;
  while (std::getline(list, line)) {
    const std::string kit = Trimmed(line);
    if (!kit.empty() && kit.front() != '#') kits.push_back(kit);
  }
  if (list.bad()) {
    err << "cellprobe-cli: " << options.listPath << ": cannot be read\n";
    return kUsageError;
  }

  std::string text;
  std::string error;
  if (!MakeAgencyListText(kits, &text, &error)) {
    err << "cellprobe-cli: " << options.listPath << ": " << error << "\n";
    return kUsageError;
  }
  const std::vector<std::uint8_t> plaintext(text.begin(), text.end());
  if (!WriteEncryptedFile(options.outputPath, AgencyKitPasswordBytes(), plaintext)) {
    err << "cellprobe-cli: " << options.outputPath << ": cannot be written\n";
    return kFailure;
  }
  out << "Wrote " << kits.size() << " agency kit number" << (kits.size() == 1 ? "" : "s") << " to "
      << options.outputPath << "\n";
  return out.good() ? 0 : kFailure;
}

int RunKitsDecrypt(const KitsOptions& options, std::ostream& out, std::ostream& err) {
  std::vector<std::uint8_t> plaintext;
  if (!ReadEncryptedFile(options.filePath, AgencyKitPasswordBytes(), &plaintext)) {
    err << "cellprobe-cli: " << options.filePath
        << ": cannot be read as an agency kit list (missing, empty or not a file)\n";
    return kUsageError;
  }
  const std::vector<std::string> kits = ListedAgencyKits(plaintext);
  for (const std::string& kit : kits) out << kit << "\n";

  // The lookup ignores everything after a zero byte; say so rather than hide it.
  const auto zero = std::find(plaintext.begin(), plaintext.end(), std::uint8_t{0});
  if (zero != plaintext.end()) {
    err << "cellprobe-cli: " << options.filePath << ": note: the " << (plaintext.end() - zero)
        << " bytes from the first zero byte on are ignored\n";
  }
  if (kits.empty()) {
    err << "cellprobe-cli: " << options.filePath
        << ": note: names no kit number (wrong password or not a list?)\n";
  }
  return out.good() ? 0 : kFailure;
}

}  // namespace cellprobe
