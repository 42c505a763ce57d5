#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "battery/BatteryDate.h"
#include "battery/BatteryImage.h"

namespace cellprobe {

// The identity of each field of BatteryValues, in the record's order; the mark lists hold these.
enum class Field : std::uint8_t {
  kVectorTableMark,
  kBlockErrorText,
  kSerialNumber,
  kKitNumber,
  kManufactureDate,
  kChemistry,
  kLowChargeTemperature,
  kHighChargeTemperature,
  kRatedCapacity,
  kFirstUseDate,
  kDayOfInitialUse,
  kDayOfInitialCharge,
  kDaysInService,
  kDayOfLastCharge,
  kDaysSinceRemoval,
  kDaysSinceReconditioning,
  kDayOfLastReconditioning,
  kFullChargeCycles,
  kReconditionings,
  kBatteryStatusLength,
  kChargeStatusText,
  kLedStateText,
  kHostId,
  kHostSoftwareVersion,
  kChargeAddedHistogram,
  kChargeRemainingHistogram,
  kLastKnownDay,
  kLastKnownSeconds,
  kTemperature,
  kVoltage,
  kEtmDays,
  kCalendarDays,
  kEtmSeconds,
  kPresentCharge,
  kChargeAccumulatorMah,
  kDischargeAccumulatorMah,
  kInitialCapacity,
  kPotentialCapacity,
  kReconditioningTrigger,
  kReconditioningWeights,
  kFirstDaySelfDischarge,
  kSelfDischargePerDay,
  kApproxNonSmartCycles,
  kInitialUseNonSmartCycles,
  kLastKnownChargeMah,
  kLastKnownDischargeMah,
  kDayOfEndOfService,
  kSenseResistor,
};
inline constexpr std::size_t kFieldCount = static_cast<std::size_t>(Field::kSenseResistor) + 1;

// The field's name as in the record ("presentCharge"); also its key in machine-readable output.
std::string_view FieldName(Field field);

// A list of field references: order of insertion and duplicates are kept.
using FieldList = std::vector<Field>;
bool Contains(const FieldList& list, Field field);

inline constexpr std::size_t kHistogramBins = 10;

// The decoded state of the battery in the reader.
struct BatteryValues {
  BatteryValues();

  // Back to the empty state: erased image, empty texts, zero numbers, invalid dates, no marks.
  void Reset();

  bool IsUnavailable(Field f) const { return Contains(unavailableFields, f); }
  bool IsInvalid(Field f) const { return Contains(invalidFields, f); }
  bool IsCorrected(Field f) const { return Contains(correctedFields, f); }
  // In the unavailable or the invalid list.
  bool IsUnavailableOrInvalid(Field f) const { return IsUnavailable(f) || IsInvalid(f); }

  bool vectorTableMark = false;
  std::string blockErrorText;  // one line per failed source, each ended by "\r\n"
  std::string serialNumber;
  std::string kitNumber;  // UTF-8; each stored byte is one character code
  BatteryDate manufactureDate;
  std::string chemistry;
  float lowChargeTemperature = 0;   // degrees Celsius
  float highChargeTemperature = 0;  // degrees Celsius
  std::uint32_t ratedCapacity = 0;  // mAh
  BatteryDate firstUseDate;
  std::uint32_t dayOfInitialUse = 0;
  std::uint32_t dayOfInitialCharge = 0;
  std::uint32_t daysInService = 0;
  std::uint32_t dayOfLastCharge = 0;
  std::uint32_t daysSinceRemoval = 0;
  std::uint32_t daysSinceReconditioning = 0;
  std::uint32_t dayOfLastReconditioning = 0;
  std::uint32_t fullChargeCycles = 0;
  std::uint32_t reconditionings = 0;
  std::uint8_t batteryStatusLength = 0;
  std::string chargeStatusText;
  std::string ledStateText;
  std::uint32_t hostId = 0;
  std::string hostSoftwareVersion;
  std::array<std::uint32_t, kHistogramBins> chargeAddedHistogram{};
  std::array<std::uint32_t, kHistogramBins> chargeRemainingHistogram{};
  std::uint32_t lastKnownDay = 0;
  // Held in 64 bits: a day number near 65535 in seconds does not fit 32 bits.
  std::uint64_t lastKnownSeconds = 0;
  float temperature = 0;  // degrees Celsius
  float voltage = 0;      // volts
  double etmDays = 0;
  double calendarDays = 0;  // whole days, negative when made after now
  std::uint32_t etmSeconds = 0;
  std::uint32_t presentCharge = 0;  // mAh
  std::uint32_t chargeAccumulatorMah = 0;
  std::uint32_t dischargeAccumulatorMah = 0;
  std::uint32_t initialCapacity = 0;    // mAh
  std::uint32_t potentialCapacity = 0;  // mAh
  std::int16_t reconditioningTrigger = 0;
  std::array<std::uint8_t, kHistogramBins> reconditioningWeights{};
  float firstDaySelfDischarge = 0;  // percent
  float selfDischargePerDay = 0;    // percent
  std::uint32_t approxNonSmartCycles = 0;
  std::uint8_t initialUseNonSmartCycles = 0;
  std::uint32_t lastKnownChargeMah = 0;
  std::uint32_t lastKnownDischargeMah = 0;
  std::uint32_t dayOfEndOfService = 0;
  FieldList unavailableFields;
  FieldList invalidFields;
  FieldList correctedFields;
  BatteryImage image;
  float senseResistor = 0;  // ohms; 0 when none is recorded
};

}  // namespace cellprobe
