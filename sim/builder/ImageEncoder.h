#pragma once

#include <string>

#include "battery/BatteryImage.h"
#include "sim/builder/BatteryDescription.h"

namespace cellprobe::sim {

// Writes a description into a 584-byte image: the registration number with its CRC, the header
// regions balanced, the vector table, every block with the battery's own codes and a correct
// checksum, and the monitor pages. False (with the field at fault named) when a value cannot be
// stored, for example a capacity outside what the capacity code holds.
bool EncodeImage(const BatteryDescription& description, BatteryImage* image, std::string* error);

}  // namespace cellprobe::sim
