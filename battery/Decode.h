#pragma once

#include "battery/BatteryValues.h"
#include "platform/Clock.h"

namespace cellprobe {

// Decodes values.image into values: every field, the unavailable and invalid marks and the error
// text (correctedFields carries over). The image is not changed; no image can make it fail or
// read outside the image. "Now" (calendar age, days in service) comes from clock.
void Decode(BatteryValues& values, const Clock& clock);

}  // namespace cellprobe
