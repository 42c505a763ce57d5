#include "tools/cellprobe-cli/ValuesOutput.h"

#include <algorithm>
#include <cstdio>

#include "battery/ValueFormulas.h"

namespace cellprobe {
namespace {

nlohmann::ordered_json DateJson(const BatteryDate& date) {
  if (!date.valid) return nullptr;
  return IsoDateText(date);
}

nlohmann::ordered_json FieldsJson(const FieldList& fields) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (Field f : fields) list.push_back(std::string(FieldName(f)));
  return list;
}

template <typename Array>
nlohmann::ordered_json NumbersJson(const Array& numbers) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto n : numbers) list.push_back(static_cast<std::uint64_t>(n));
  return list;
}

std::string ScalarText(const nlohmann::ordered_json& value) {
  if (value.is_null()) return "(invalid)";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value.get<double>());
    return text;
  }
  return value.dump();
}

std::string ValueText(const nlohmann::ordered_json& value) {
  if (!value.is_array()) return ScalarText(value);
  if (value.empty()) return "-";
  std::string text;
  for (const auto& item : value) {
    if (!text.empty()) text += item.is_string() ? ", " : " ";
    text += ScalarText(item);
  }
  return text;
}

}  // namespace

nlohmann::ordered_json ValuesToJson(const BatteryValues& v) {
  nlohmann::ordered_json j;
  j["vectorTableMark"] = v.vectorTableMark;
  j["blockErrorText"] = v.blockErrorText;
  j["serialNumber"] = v.serialNumber;
  j["kitNumber"] = v.kitNumber;
  j["manufactureDate"] = DateJson(v.manufactureDate);
  j["firstUseDate"] = DateJson(v.firstUseDate);
  j["chemistry"] = v.chemistry;
  j["lowChargeTemperature"] = v.lowChargeTemperature;
  j["highChargeTemperature"] = v.highChargeTemperature;
  j["ratedCapacity"] = v.ratedCapacity;
  j["dayOfInitialUse"] = v.dayOfInitialUse;
  j["dayOfInitialCharge"] = v.dayOfInitialCharge;
  j["daysInService"] = v.daysInService;
  j["dayOfLastCharge"] = v.dayOfLastCharge;
  j["daysSinceRemoval"] = v.daysSinceRemoval;
  j["daysSinceReconditioning"] = v.daysSinceReconditioning;
  j["dayOfLastReconditioning"] = v.dayOfLastReconditioning;
  j["fullChargeCycles"] = v.fullChargeCycles;
  j["reconditionings"] = v.reconditionings;
  j["batteryStatusLength"] = v.batteryStatusLength;
  j["chargeStatusText"] = v.chargeStatusText;
  j["ledStateText"] = v.ledStateText;
  j["hostId"] = v.hostId;
  j["hostSoftwareVersion"] = v.hostSoftwareVersion;
  j["chargeAddedHistogram"] = NumbersJson(v.chargeAddedHistogram);
  j["chargeRemainingHistogram"] = NumbersJson(v.chargeRemainingHistogram);
  j["lastKnownDay"] = v.lastKnownDay;
  j["lastKnownSeconds"] = v.lastKnownSeconds;
  j["temperature"] = v.temperature;
  j["voltage"] = v.voltage;
  j["etmDays"] = v.etmDays;
  j["calendarDays"] = v.calendarDays;
  j["etmSeconds"] = v.etmSeconds;
  j["presentCharge"] = v.presentCharge;
  j["chargeAccumulatorMah"] = v.chargeAccumulatorMah;
  j["dischargeAccumulatorMah"] = v.dischargeAccumulatorMah;
  j["initialCapacity"] = v.initialCapacity;
  j["potentialCapacity"] = v.potentialCapacity;
  j["reconditioningTrigger"] = v.reconditioningTrigger;
  j["reconditioningWeights"] = NumbersJson(v.reconditioningWeights);
  j["firstDaySelfDischarge"] = v.firstDaySelfDischarge;
  j["selfDischargePerDay"] = v.selfDischargePerDay;
  j["approxNonSmartCycles"] = v.approxNonSmartCycles;
  j["initialUseNonSmartCycles"] = v.initialUseNonSmartCycles;
  j["lastKnownChargeMah"] = v.lastKnownChargeMah;
  j["lastKnownDischargeMah"] = v.lastKnownDischargeMah;
  j["dayOfEndOfService"] = v.dayOfEndOfService;
  j["senseResistor"] = v.senseResistor;
  j["unavailableFields"] = FieldsJson(v.unavailableFields);
  j["invalidFields"] = FieldsJson(v.invalidFields);
  j["correctedFields"] = FieldsJson(v.correctedFields);
  j["percentOfPotential"] = PercentOf(v.presentCharge, v.potentialCapacity);
  j["percentOfRated"] = PercentOf(v.presentCharge, v.ratedCapacity);
  return j;
}

// The error text's lines as a list.
static std::string ErrorLinesText(const std::string& lines) {
  std::string text;
  std::size_t start = 0;
  for (std::size_t end; (end = lines.find("\r\n", start)) != std::string::npos; start = end + 2) {
    if (!text.empty()) text += ", ";
    text.append(lines, start, end - start);
  }
  return text;
}

std::string JsonToListing(const nlohmann::ordered_json& object) {
  std::size_t width = 0;
  for (const auto& item : object.items()) width = std::max(width, item.key().size());
  std::string listing;
  for (const auto& item : object.items()) {
    const std::string value = item.key() == "blockErrorText"
                                  ? ErrorLinesText(item.value().get<std::string>())
                                  : ValueText(item.value());
    listing += item.key();
    listing.append(width + 2 - item.key().size(), ' ');
    listing += value.empty() ? std::string_view("-") : std::string_view(value);
    listing += '\n';
  }
  return listing;
}

}  // namespace cellprobe
