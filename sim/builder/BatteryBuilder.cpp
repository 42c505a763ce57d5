#include "sim/builder/BatteryBuilder.h"

#include <vector>

#include "sim/builder/DescriptionParser.h"
#include "sim/builder/ImageEncoder.h"

namespace cellprobe::sim {

bool BuildBatteryImage(std::string_view json, BatteryImage* image, std::string* error) {
  BatteryDescription description;
  std::vector<Damage> damage;
  if (!ParseDescription(json, &description, &damage, error)) return false;
  BatteryImage built;
  if (!EncodeImage(description, &built, error)) return false;
  for (const Damage& harm : damage) {
    if (!ApplyDamage(harm, &built, error)) return false;
  }
  *image = built;
  return true;
}

}  // namespace cellprobe::sim
