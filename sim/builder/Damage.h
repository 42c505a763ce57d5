#pragma once

#include <cstdint>
#include <string>

#include "battery/BatteryImage.h"
#include "battery/BlockMap.h"

namespace cellprobe::sim {

// A named harm done to a built image, as batteries in the field are found damaged.
struct Damage {
  enum class Kind {
    kBreakChecksum,       // block: its checksum byte no longer adds up
    kDropBlock,           // block: its vector table entry erased
    kSetCount,            // value: the vector table count byte
    kGrowStatusBlock,     // value: the Battery Status Block's length byte
    kDestroyVectorTable,  // count 0x13 and entries 1 to 17 erased
    kMergeTail,           // the blocks at 501 and 509 merged into one 11-byte run
    kZeroSenseResistor,   // monitor page 7 bytes 0 and 1 cleared
    kBreakHeader,         // value: region 0 (bytes 1 to 26) or 1 (bytes 33 to 55) off balance
    kSetEepromByte,       // address, value
  };
  Kind kind = Kind::kBreakChecksum;
  BlockId block = BlockId::kKey;
  std::size_t address = 0;
  unsigned value = 0;
  std::string name;  // where it stands in the description, for error messages
};

// The names of the damage kinds in descriptions ("break-checksum", ...).
const char* DamageKindName(Damage::Kind kind);
bool DamageKindFromName(const std::string& name, Damage::Kind* kind);

// Applies one damage to the image; false (with the reason) when the image cannot take it, for
// example a block that is not in the vector table.
bool ApplyDamage(const Damage& damage, BatteryImage* image, std::string* error);

}  // namespace cellprobe::sim
