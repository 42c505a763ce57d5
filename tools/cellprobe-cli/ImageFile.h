#pragma once

#include <string>

#include "battery/BatteryImage.h"

namespace cellprobe {

// Reads exactly one 584-byte battery image; *error says why not.
bool ReadImageFile(const std::string& path, BatteryImage* image, std::string* error);

// Writes the image through a temporary file beside path, so that a failure leaves an older file
// as it was; *error says why not.
bool WriteImageFile(const std::string& path, const BatteryImage& image, std::string* error);

}  // namespace cellprobe
