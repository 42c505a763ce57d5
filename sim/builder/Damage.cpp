#include "sim/builder/Damage.h"

#include <array>

#include "battery/ImageAccess.h"

namespace cellprobe::sim {

namespace {

struct KindName {
  Damage::Kind kind;
  const char* name;
};

constexpr std::array<KindName, 9> kKindNames{{
    {Damage::Kind::kBreakChecksum, "break-checksum"},
    {Damage::Kind::kDropBlock, "drop-block"},
    {Damage::Kind::kSetCount, "set-count"},
    {Damage::Kind::kGrowStatusBlock, "grow-status-block"},
    {Damage::Kind::kDestroyVectorTable, "destroy-vector-table"},
    {Damage::Kind::kMergeTail, "merge-tail"},
    {Damage::Kind::kZeroSenseResistor, "zero-sense-resistor"},
    {Damage::Kind::kBreakHeader, "break-header"},
    {Damage::Kind::kSetEepromByte, "set-eeprom-byte"},
}};

constexpr std::size_t kDestroyedEntries = 17;
constexpr std::uint8_t kDestroyedCount = 0x13;
constexpr std::size_t kTailStart = 501;
constexpr std::size_t kTailAgency = 509;
constexpr std::uint8_t kMergedTailLength = 11;

std::uint8_t& EepromByte(BatteryImage* image, std::size_t address) {
  return (*image)[EepromImageOffset(address)];
}

}  // namespace

const char* DamageKindName(Damage::Kind kind) {
  for (const KindName& entry : kKindNames) {
    if (entry.kind == kind) return entry.name;
  }
  return "";
}

bool DamageKindFromName(const std::string& name, Damage::Kind* kind) {
  for (const KindName& entry : kKindNames) {
    if (name == entry.name) {
      *kind = entry.kind;
      return true;
    }
  }
  return false;
}

bool ApplyDamage(const Damage& damage, BatteryImage* image, std::string* error) {
  switch (damage.kind) {
    case Damage::Kind::kBreakChecksum: {
      const std::optional<std::size_t> offset = FindBlock(*image, damage.block);
      if (!offset) {
        *error = damage.name + ": the block is not in the vector table";
        return false;
      }
      const std::uint8_t length = EepromByte(image, *offset);
      if (damage.block == BlockId::kBatteryStatus || length < 2 || *offset + length > kEepromSize) {
        *error = damage.name + ": the block has no checksum byte to break";
        return false;
      }
      ++EepromByte(image, *offset + length - 1u);
      return true;
    }
    case Damage::Kind::kDropBlock: {
      const std::size_t entry = VectorEntryAddress(static_cast<unsigned>(damage.block));
      EepromByte(image, entry) = 0xFF;
      EepromByte(image, entry + 1) = 0xFF;
      return true;
    }
    case Damage::Kind::kSetCount:
      EepromByte(image, kVectorCountAddress) = static_cast<std::uint8_t>(damage.value);
      return true;
    case Damage::Kind::kGrowStatusBlock: {
      const std::optional<std::size_t> offset = FindBlock(*image, BlockId::kBatteryStatus);
      if (!offset) {
        *error = damage.name + ": there is no Battery Status Block";
        return false;
      }
      EepromByte(image, *offset) = static_cast<std::uint8_t>(damage.value);
      return true;
    }
    case Damage::Kind::kDestroyVectorTable:
      EepromByte(image, kVectorCountAddress) = kDestroyedCount;
      for (unsigned k = 1; k <= kDestroyedEntries; ++k) {
        EepromByte(image, VectorEntryAddress(k)) = 0xFF;
        EepromByte(image, VectorEntryAddress(k) + 1) = 0xFF;
      }
      return true;
    case Damage::Kind::kMergeTail:
      if (FindBlock(*image, BlockId::kInitialDateInformation) != kTailStart ||
          FindBlock(*image, BlockId::kAgency) != kTailAgency) {
        *error = damage.name +
                 ": needs the Initial Date Information Block at 501 and the Agency Block at 509 "
                 "(apply it before damage to the vector table)";
        return false;
      }
      EepromByte(image, kTailStart) = kMergedTailLength;
      return true;
    case Damage::Kind::kZeroSenseResistor:
      (*image)[MonitorImageOffset(7, 0)] = 0;
      (*image)[MonitorImageOffset(7, 1)] = 0;
      return true;
    case Damage::Kind::kBreakHeader:
      // A byte that nothing reads, so only the region's sum changes.
      ++EepromByte(image, damage.value == 0 ? 26 : 55);
      return true;
    case Damage::Kind::kSetEepromByte:
      EepromByte(image, damage.address) = static_cast<std::uint8_t>(damage.value);
      return true;
  }
  return false;
}

}  // namespace cellprobe::sim
