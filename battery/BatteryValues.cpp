#include "battery/BatteryValues.h"

#include <algorithm>

namespace cellprobe {
namespace {

constexpr std::array<std::string_view, kFieldCount> kFieldNames{
    "vectorTableMark",
    "blockErrorText",
    "serialNumber",
    "kitNumber",
    "manufactureDate",
    "chemistry",
    "lowChargeTemperature",
    "highChargeTemperature",
    "ratedCapacity",
    "firstUseDate",
    "dayOfInitialUse",
    "dayOfInitialCharge",
    "daysInService",
    "dayOfLastCharge",
    "daysSinceRemoval",
    "daysSinceReconditioning",
    "dayOfLastReconditioning",
    "fullChargeCycles",
    "reconditionings",
    "batteryStatusLength",
    "chargeStatusText",
    "ledStateText",
    "hostId",
    "hostSoftwareVersion",
    "chargeAddedHistogram",
    "chargeRemainingHistogram",
    "lastKnownDay",
    "lastKnownSeconds",
    "temperature",
    "voltage",
    "etmDays",
    "calendarDays",
    "etmSeconds",
    "presentCharge",
    "chargeAccumulatorMah",
    "dischargeAccumulatorMah",
    "initialCapacity",
    "potentialCapacity",
    "reconditioningTrigger",
    "reconditioningWeights",
    "firstDaySelfDischarge",
    "selfDischargePerDay",
    "approxNonSmartCycles",
    "initialUseNonSmartCycles",
    "lastKnownChargeMah",
    "lastKnownDischargeMah",
    "dayOfEndOfService",
    "senseResistor",
};

}  // namespace

std::string_view FieldName(Field field) {
  const auto index = static_cast<std::size_t>(field);
  return index < kFieldNames.size() ? kFieldNames[index] : std::string_view{};
}

bool Contains(const FieldList& list, Field field) {
  return std::find(list.begin(), list.end(), field) != list.end();
}

BatteryValues::BatteryValues() {
  image.fill(0xFF);
}

void BatteryValues::Reset() {
  vectorTableMark = false;
  blockErrorText.clear();
  serialNumber.clear();
  kitNumber.clear();
  manufactureDate = BatteryDate{};
  chemistry.clear();
  lowChargeTemperature = 0;
  highChargeTemperature = 0;
  ratedCapacity = 0;
  firstUseDate = BatteryDate{};
  dayOfInitialUse = 0;
  dayOfInitialCharge = 0;
  daysInService = 0;
  dayOfLastCharge = 0;
  daysSinceRemoval = 0;
  daysSinceReconditioning = 0;
  dayOfLastReconditioning = 0;
  fullChargeCycles = 0;
  reconditionings = 0;
  batteryStatusLength = 0;
  chargeStatusText.clear();
  ledStateText.clear();
  hostId = 0;
  hostSoftwareVersion.clear();
  chargeAddedHistogram.fill(0);
  chargeRemainingHistogram.fill(0);
  lastKnownDay = 0;
  lastKnownSeconds = 0;
  temperature = 0;
  voltage = 0;
  etmDays = 0;
  calendarDays = 0;
  etmSeconds = 0;
  presentCharge = 0;
  chargeAccumulatorMah = 0;
  dischargeAccumulatorMah = 0;
  initialCapacity = 0;
  potentialCapacity = 0;
  reconditioningTrigger = 0;
  reconditioningWeights.fill(0);
  firstDaySelfDischarge = 0;
  selfDischargePerDay = 0;
  approxNonSmartCycles = 0;
  initialUseNonSmartCycles = 0;
  lastKnownChargeMah = 0;
  lastKnownDischargeMah = 0;
  dayOfEndOfService = 0;
  unavailableFields.clear();
  invalidFields.clear();
  correctedFields.clear();
  image.fill(0xFF);
  senseResistor = 0;
}

}  // namespace cellprobe
