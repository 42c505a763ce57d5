#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "battery/BatteryValues.h"

namespace cellprobe {

// The decoded values as one JSON object, keys in the record's order except that firstUseDate
// follows manufactureDate: dates as "YYYY-MM-DD" or null, mark lists as field names, and the two
// percentages of the General page at the end.
nlohmann::ordered_json ValuesToJson(const BatteryValues& values);

// The same object as an aligned "name  value" listing for people.
std::string JsonToListing(const nlohmann::ordered_json& object);

}  // namespace cellprobe
