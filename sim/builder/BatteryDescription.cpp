#include "sim/builder/BatteryDescription.h"

#include <array>

namespace cellprobe::sim {

namespace {
constexpr std::array<const char*, kBlockCount> kBlockKeyNames = {
    "key",
    "agency",
    "initialDate",
    "chargeInformation",
    "batteryStatus",
    "hostId",
    "chargeCycles",
    "reconditioning",
    "reconditioningWeights",
    "chargeAddedHistogram",
    "chargeRemainingHistogram",
    "endOfServiceLife",
    "nonSmartCycles",
    "errorTracking",
    "dischargeCharacterization",
    "kitNumber",
    "chargeRetention",
    "calibration",
    "chargeRecovery",
};
}  // namespace

const char* BlockKeyName(BlockId block) {
  return kBlockKeyNames[static_cast<std::size_t>(block) - 1];
}

std::optional<BlockId> BlockFromKeyName(const std::string& name) {
  for (std::size_t i = 0; i < kBlockKeyNames.size(); ++i) {
    if (name == kBlockKeyNames[i]) return static_cast<BlockId>(i + 1);
  }
  return std::nullopt;
}

std::vector<BlockPlacement> UsualLayout() {
  std::vector<BlockPlacement> layout;
  for (unsigned k = kBlockCount; k >= 4; --k) layout.push_back({static_cast<BlockId>(k), {}});
  layout.push_back({BlockId::kKey, {}});
  layout.push_back({BlockId::kInitialDateInformation, 501});
  layout.push_back({BlockId::kAgency, 509});
  return layout;
}

}  // namespace cellprobe::sim
