#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "battery/BatteryValues.h"
#include "battery/Checks.h"
#include "platform/Clock.h"

namespace cellprobe {

// The checks of one reading as `decode --check` runs them: nothing is written to a battery and
// nobody is asked, so the clock question counts as asked already (a failing clock test is a
// detected clock error). A destroyed vector table is rebuilt in values.image, with the agency
// kit list looked up in the current directory.
ReadingCheck RunDecodeChecks(BatteryValues& values, const Clock& clock);

// Adds "result" (the reading's states and flags), "recommendations" (with no write problem) and
// "eeprom" (the 512 EEPROM bytes after the checks, upper-case hex) to the decode JSON.
void AddCheckJson(nlohmann::ordered_json& json, const BatteryValues& values,
                  const ReadingCheck& check);

// The same for people: an aligned listing with the error states as "NO", "YES" and "CORRECTED".
std::string CheckListing(const BatteryValues& values, const ReadingCheck& check);

}  // namespace cellprobe
