#pragma once

#include <string>
#include <string_view>

#include "battery/BatteryImage.h"

namespace cellprobe::sim {

// Builds a battery image from a JSON description and applies the damage it names. False, with a
// message naming the field or the damage at fault, when the description cannot be built.
bool BuildBatteryImage(std::string_view json, BatteryImage* image, std::string* error);

}  // namespace cellprobe::sim
