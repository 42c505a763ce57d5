#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/builder/BatteryDescription.h"
#include "sim/builder/Damage.h"

namespace cellprobe::sim {

// Reads a battery description (JSON). False on any problem, with `error` naming the field
// ("reconditioning.trigger: must be a whole number from -32768 to 32767"); unknown fields are
// problems too, so that a misspelt name does not go unnoticed.
bool ParseDescription(std::string_view json, BatteryDescription* description,
                      std::vector<Damage>* damage, std::string* error);

}  // namespace cellprobe::sim
