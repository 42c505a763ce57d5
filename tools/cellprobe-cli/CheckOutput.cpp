#include "tools/cellprobe-cli/CheckOutput.h"

#include <algorithm>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "battery/Recommendations.h"
#include "platform/TextTable.h"

namespace cellprobe {
namespace {

int StateNumber(VectorTableState state) {
  return static_cast<int>(state);
}
int StateNumber(ErrorState state) {
  return static_cast<int>(state);
}
int StateNumber(bool error) {
  return error ? 1 : 0;
}

// Reports show states 0, 1 and 2 as "NO", "YES" and "CORRECTED".
std::string StateText(int state) {
  switch (state) {
    case 0: return LoadText(339);
    case 1: return LoadText(338);
    default: return LoadText(340);
  }
}

std::string Hex(const BatteryImage& image, std::size_t first, std::size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(2 * count);
  for (std::size_t i = first; i < first + count; ++i) {
    hex += kDigits[image[i] >> 4];
    hex += kDigits[image[i] & 0x0F];
  }
  return hex;
}

// The six error states of a reading, by name, in report order of the result group.
std::vector<std::pair<const char*, int>> ErrorStates(const ReadingResult& result) {
  return {{"vectorTableState", StateNumber(result.vectorTableState)},
          {"clockErrorState", StateNumber(result.clockErrorState)},
          {"chargeAccumulatorError", StateNumber(result.chargeAccumulatorError)},
          {"dischargeAccumulatorError", StateNumber(result.dischargeAccumulatorError)},
          {"batteryStatusError", StateNumber(result.batteryStatusError)},
          {"blockError", StateNumber(result.blockError)}};
}

std::vector<std::pair<const char*, bool>> Flags(const ReadingCheck& check) {
  const ReadingResult& result = check.result;
  return {{"tooCold", result.tooCold},
          {"tooHot", result.tooHot},
          {"reconditionRecommended", result.reconditionRecommended},
          {"estimateUnavailable", result.estimateUnavailable}};
}

std::string Recommendations(const BatteryValues& values, const ReadingCheck& check) {
  return RecommendationsText(values, check.result, /*writeProblem=*/false);
}

}  // namespace

ReadingCheck RunDecodeChecks(BatteryValues& values, const Clock& clock) {
  AlreadyAskedClockQuestion asked;
  return CheckReading(values, clock, asked);
}

void AddCheckJson(nlohmann::ordered_json& json, const BatteryValues& values,
                  const ReadingCheck& check) {
  nlohmann::ordered_json result;
  for (const auto& [name, state] : ErrorStates(check.result)) result[name] = state;
  for (const auto& [name, flag] : Flags(check)) result[name] = flag;
  result["estimatedDays"] = check.result.estimatedDays;
  result["rebuildAccepted"] = check.rebuildAccepted;
  json["result"] = std::move(result);
  json["recommendations"] = Recommendations(values, check);
  json["eeprom"] = Hex(values.image, kEepromOffset, kEepromSize);
}

std::string CheckListing(const BatteryValues& values, const ReadingCheck& check) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& [name, state] : ErrorStates(check.result))
    rows.emplace_back(name, StateText(state));
  for (const auto& [name, flag] : Flags(check)) rows.emplace_back(name, flag ? "yes" : "no");
  rows.emplace_back("estimatedDays", std::to_string(check.result.estimatedDays));
  rows.emplace_back("rebuildAccepted", check.rebuildAccepted ? "yes" : "no");
  rows.emplace_back("recommendations", Recommendations(values, check));
  // 32 bytes a line, like a memory dump.
  std::string eeprom;
  for (std::size_t line = 0; line < kEepromSize; line += 32) {
    if (!eeprom.empty()) eeprom += "\r\n";
    eeprom += Hex(values.image, kEepromOffset + line, 32);
  }
  rows.emplace_back("eeprom", eeprom);

  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::ostringstream listing;
  for (const auto& [name, value] : rows) {
    listing << name << std::string(width + 2 - name.size(), ' ');
    // Multi-line texts (CR LF between lines) continue under the value column.
    std::string_view rest = value;
    while (rest.ends_with("\r\n")) rest.remove_suffix(2);
    if (rest.empty()) rest = "-";
    for (std::size_t end = rest.find("\r\n"); end != std::string_view::npos;
         end = rest.find("\r\n")) {
      listing << rest.substr(0, end) << '\n' << std::string(width + 2, ' ');
      rest.remove_prefix(end + 2);
    }
    listing << rest << '\n';
  }
  return listing.str();
}

}  // namespace cellprobe
