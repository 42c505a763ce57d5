#include "tools/cellprobe-cli/DecodeCommand.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "battery/Decode.h"
#include "platform/Clock.h"
#include "tools/cellprobe-cli/CheckOutput.h"
#include "tools/cellprobe-cli/ValuesOutput.h"

namespace cellprobe {
namespace {

constexpr int kUsageError = 2;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reads exactly one image; *error says why not.
bool ReadImageFile(const std::string& path, BatteryImage* image, std::string* error) {
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    *error = std::strerror(errno);
    return false;
  }
  // One byte more than an image tells a longer file from an exact one.
  unsigned char buffer[kImageSize + 1];
  const std::size_t size = std::fread(buffer, 1, sizeof buffer, file.get());
  if (std::ferror(file.get())) {
    *error = std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  if (size != kImageSize) {
    *error = size > kImageSize
                 ? "not a battery image (larger than 584 bytes)"
                 : "not a battery image (" + std::to_string(size) + " bytes, expected 584)";
    return false;
  }
  std::memcpy(image->data(), buffer, kImageSize);
  return true;
}

}  // namespace

CLI::App* AddDecodeCommand(CLI::App& app, DecodeOptions& options) {
  CLI::App* command = app.add_subcommand("decode", "Decode a 584-byte battery image");
  command->add_option("--now", options.now,
                      "Local date and time to use as now (YYYY-MM-DDTHH:MM:SS; default: the "
                      "computer's clock)");
  command->add_option("--format", options.format, "Output format")
      ->check(CLI::IsMember({"json", "text"}));
  command->add_flag("--check", options.check,
                    "Also run the checks of a reading (no writes) and show their result");
  command->add_option("IMAGE", options.imagePath, "Battery image file (584 bytes)")->required();
  return command;
}

int RunDecode(const DecodeOptions& options, std::ostream& out, std::ostream& err) {
  ManualClock givenClock;
  SystemClock systemClock;
  const Clock* clock = &systemClock;
  if (!options.now.empty()) {
    LocalDateTime now;
    if (!ParseLocalDateTime(options.now.c_str(), &now)) {
      err << "cellprobe-cli: invalid --now '" << options.now
          << "' (expected YYYY-MM-DDTHH:MM:SS)\n";
      return kUsageError;
    }
    givenClock.SetLocalNow(now);
    clock = &givenClock;
  }

  BatteryValues values;
  std::string error;
  if (!ReadImageFile(options.imagePath, &values.image, &error)) {
    err << "cellprobe-cli: " << options.imagePath << ": " << error << "\n";
    return kUsageError;
  }
  Decode(values, *clock);
  std::optional<ReadingCheck> check;
  if (options.check) check = RunDecodeChecks(values, *clock);

  nlohmann::ordered_json json = ValuesToJson(values);
  if (options.format == "text") {
    out << JsonToListing(json);
    if (check) out << CheckListing(values, *check);
  } else {
    if (check) AddCheckJson(json, values, *check);
    out << json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  }
  return out.good() ? 0 : 1;
}

}  // namespace cellprobe
