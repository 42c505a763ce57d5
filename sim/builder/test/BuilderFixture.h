#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "battery/BatteryImage.h"
#include "sim/builder/BatteryBuilder.h"

namespace cellprobe::sim::testing {

// A complete description whose serial number gives non-zero keys (dayKey 9, dateKey 14).
inline nlohmann::json FullDescription() {
  return nlohmann::json::parse(R"({
    "serialNumber": "7A0011E5C3B9",
    "manufactureDate": "2024-03-18",
    "ratedCapacityMah": 2000,
    "lowChargeTemperatureC": 0,
    "highChargeTemperatureC": 45,
    "pageOneValues": [1, 2],
    "keyBlock": "A53C0F71",
    "agencyId": 5,
    "dayOfInitialUse": 21,
    "dayOfInitialCharge": 20,
    "chemistry": "Li-Ion",
    "chargeParameters": [5, 10, 150, 190, 3, 1, 44, 8, 4],
    "batteryStatus": {"ledStatus": 4, "chargeStatus": 128},
    "hostId": 37,
    "hostSoftwareVersion": "2.4",
    "chargeCycles": {"fullChargeCycles": 212, "fullTopOffs": 57, "dayOfLastCharge": 997,
                     "revertsToRapids": 3},
    "reconditioning": {"count": 9, "dayOfLast": 987, "initialCapacityMah": 2100,
                       "potentialCapacityMah": 1950, "trigger": -3, "topOffCapacityMah": 150},
    "reconditioningWeights": [10, 9, 8, 7, 6, 5, 4, 3, 2, 1],
    "chargeAddedHistogram": [212, 14, 22, 25, 28, 31, 26, 18, 12, 9],
    "chargeRemainingHistogram": [12, 18, 27, 33, 35, 30, 22, 16, 11, 8],
    "endOfServiceLife": {"day": 1234, "percentageThreshold": 60},
    "nonSmartCycles": {"lastKnownChargeAccumulator": 435, "lastKnownDischargeAccumulator": 418,
                       "approxCycles": 18, "initialUseCycles": 2},
    "errorTracking": {"etm": 1, "dischargeAccumulator": 2},
    "kitNumber": "QRT2210A",
    "chargeRetention": {"firstDaySelfDischargePercent": 7.0, "selfDischargePerDayPercent": 0.5},
    "calibration": {"minimumEoslCapacityPercent": 60, "attemptCounter": 1},
    "monitor": {
      "temperatureC": -4.75,
      "voltageV": 8.12,
      "elapsedTimeMeter": {"asOf": "2026-12-12T09:30:00", "driftDays": -1.5},
      "presentChargeMah": 1500,
      "lastKnown": {"day": 997, "hour": 7, "minute": 42},
      "senseResistorOhms": 0.02,
      "chargeAccumulator": 435,
      "dischargeAccumulator": 418
    }
  })");
}

inline bool Build(const nlohmann::json& description, BatteryImage* image, std::string* error) {
  return BuildBatteryImage(description.dump(), image, error);
}

inline std::uint8_t EepromAt(const BatteryImage& image, std::size_t address) {
  return image[EepromImageOffset(address)];
}

inline std::uint16_t EepromWord(const BatteryImage& image, std::size_t address) {
  return static_cast<std::uint16_t>(EepromAt(image, address) << 8 | EepromAt(image, address + 1));
}

}  // namespace cellprobe::sim::testing
