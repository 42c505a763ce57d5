#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "battery/BlockMap.h"

namespace cellprobe::sim {

// Everything the battery image builder writes into a battery, in the units a person thinks in
// (mAh, °C, volts, day numbers). Every value is plain here; the encoder applies the battery's
// codes and checksums.

struct BlockPlacement {
  BlockId block = BlockId::kKey;
  std::optional<std::size_t> offset;  // none: right after the block before it
};

struct MonitorDescription {
  std::uint8_t status = 0x0F;  // IAD, CA, EE, AD
  double temperatureCelsius = 22.0;
  double volts = 7.2;
  std::int16_t currentRegister = 0;
  std::uint8_t threshold = 0;
  std::uint32_t elapsedTimeMeterSeconds = 0;
  std::uint32_t presentChargeMah = 0;
  std::int16_t offsetRegister = 0;
  std::array<std::array<std::uint8_t, 8>, 4> pages2to5{};  // not interpreted by the system
  std::uint16_t lastKnownDay = 0;
  std::uint8_t lastKnownHour = 0;
  std::uint8_t lastKnownMinute = 0;
  double senseResistorOhms = 0.02;
  std::uint16_t chargeAccumulator = 0;     // CCA, in accumulator units
  std::uint16_t dischargeAccumulator = 0;  // DCA, in accumulator units
};

struct BatteryDescription {
  std::uint8_t familyCode = 0x23;
  std::array<std::uint8_t, 6> serial{};  // registration bytes 1 to 6 (least significant first)

  // EEPROM header.
  std::uint8_t lowChargeTemperatureCode = 0;
  std::uint8_t highChargeTemperatureCode = 0;
  std::uint32_t ratedCapacityMah = 0;
  std::array<std::uint8_t, 2> pageOneValues{};

  // Block contents.
  std::array<std::uint8_t, 4> keyBlock{};
  std::uint8_t agencyId = 0;
  int manufactureYear = 2020;
  int manufactureMonth = 1;
  int manufactureDay = 1;
  std::uint16_t dayOfInitialUse = 0;
  std::uint16_t dayOfInitialCharge = 0;
  std::uint8_t chemistryId = 2;
  std::array<std::uint8_t, 9> chargeParameters{};  // block 4 bytes 2 to 10
  std::uint8_t ledStatus = 0;
  std::uint8_t chargeStatus = 0;
  std::uint8_t hostId = 0;
  std::uint8_t hostSoftwareVersion = 0;  // high nibble major, low nibble minor
  std::uint16_t fullChargeCycles = 0;
  std::uint16_t fullTopOffs = 0;
  std::uint16_t dayOfLastCharge = 0;
  std::uint16_t revertsToRapids = 0;
  std::uint16_t reconditionings = 0;
  std::uint16_t dayOfLastReconditioning = 0;
  std::uint32_t initialCapacityMah = 0;
  std::uint32_t potentialCapacityMah = 0;
  std::int16_t reconditioningTrigger = 0;
  std::uint32_t topOffCapacityMah = 0;
  std::array<std::uint8_t, 10> reconditioningWeights{};
  std::array<std::uint16_t, 10> chargeAddedHistogram{};
  std::array<std::uint16_t, 10> chargeRemainingHistogram{};
  std::array<std::uint16_t, 5> endOfServiceCounts{};  // full cycles, approx cycles,
                                                      // reconditionings, insertions, trickles
  std::uint16_t dayOfEndOfService = 0;
  std::uint8_t endOfServicePercentage = 0;
  std::uint16_t nonSmartChargeAccumulator = 0;
  std::uint16_t lastKnownChargeAccumulator = 0;
  std::uint16_t lastKnownDischargeAccumulator = 0;
  std::uint16_t approxNonSmartCycles = 0;
  std::uint8_t initialUseNonSmartCycles = 0;
  std::uint8_t initialChargeNonSmartCycles = 0;
  std::uint8_t nonSmartPercentage = 0;
  std::array<std::uint8_t, 5> errorCounters{};
  std::array<std::uint8_t, 21> dischargeCharacterization{};
  std::string kitNumber;
  std::uint8_t firstDaySelfDischargeTenths = 0;
  std::uint8_t selfDischargePerDayTenths = 0;
  std::uint8_t minimumEoslCapacityHalfPercent = 0;
  std::uint8_t calibrationAttempts = 0;
  std::array<std::uint8_t, 9> chargeRecovery{};

  MonitorDescription monitor;

  std::uint8_t vectorCount = 19;
  std::vector<BlockPlacement> blocks;  // the blocks that exist, in EEPROM order
};

// Named block identifiers of descriptions ("reconditioning", "kitNumber", ...).
const char* BlockKeyName(BlockId block);
std::optional<BlockId> BlockFromKeyName(const std::string& name);

// The usual layout: blocks 19 down to 4 and the Key Block packed from the start of the block
// area, the Initial Date Information Block at 501 and the Agency Block at 509. In descending
// order, of two blocks with the same length the later one has the lower entry, which is how a
// vector table rebuild assigns them.
std::vector<BlockPlacement> UsualLayout();

}  // namespace cellprobe::sim
