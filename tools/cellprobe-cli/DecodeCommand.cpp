#include "tools/cellprobe-cli/DecodeCommand.h"

#include <optional>

#include "battery/Decode.h"
#include "platform/Clock.h"
#include "tools/cellprobe-cli/CheckOutput.h"
#include "tools/cellprobe-cli/ImageFile.h"
#include "tools/cellprobe-cli/ValuesOutput.h"

namespace cellprobe {
namespace {

constexpr int kUsageError = 2;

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
