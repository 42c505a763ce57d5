// Rebuilds the vector table of arbitrary images, decodes and checks them again, and plans the
// clock corrections; the sanitizers catch any read or write outside the image.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "battery/Checks.h"
#include "battery/Corrections.h"
#include "battery/Decode.h"
#include "battery/VectorTableRebuild.h"

namespace {

using namespace cellprobe;

constexpr const char* kNoAgencyList = "/nonexistent/AgencyKits.dat";

void Require(bool condition) {
  if (!condition) std::abort();
}

std::uint16_t Entry(const BatteryImage& image, unsigned k) {
  const std::size_t at = EepromImageOffset(VectorEntryAddress(k));
  return static_cast<std::uint16_t>(image[at] << 8 | image[at + 1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  BatteryValues values;
  values.image.fill(0xFF);
  std::copy_n(data + 1, std::min(size - 1, kImageSize), values.image.begin());
  // Most images need the destroyed table for the rebuild to run at all.
  if (flags & 1) {
    values.image[EepromImageOffset(kVectorCountAddress)] = 0x13;
    std::fill_n(values.image.begin() + EepromImageOffset(kVectorCountAddress + 1), 34, 0xFF);
  }

  ManualClock clock;
  clock.SetLocalNow({2024, 6, 1, 12, 0, 0, 0, 6});
  Decode(values, clock);

  const BatteryImage asRead = values.image;
  bool tail = false;
  const bool accepted = RebuildVectorTable(values, &tail, kNoAgencyList);
  if (accepted) {
    Require(values.image[EepromImageOffset(kVectorCountAddress)] == 0x13);
    for (unsigned k = 1; k <= kBlockCount; ++k) {
      const std::uint16_t offset = Entry(values.image, k);
      Require(offset == kUnassignedEntry || (offset >= kBlockAreaStart && offset < kEepromSize));
    }
  } else {
    Require(values.image == asRead && !tail);
  }
  Decode(values, clock);

  values.image = asRead;
  Decode(values, clock);
  AlreadyAskedClockQuestion asked;
  const ReadingCheck check = CheckReading(values, clock, asked, kNoAgencyList);

  std::vector<BatteryWrite> writes;
  BatteryValues corrected = values;
  if (ApplyClockCorrection(corrected, clock.LocalNow(), &writes)) {
    for (const BatteryWrite& write : writes)
      Require(WriteData(corrected.image, write).size() == write.length);
  }
  if (ApplyClockUpdate(values, clock.LocalNow(), check.result.vectorTableState, &writes)) {
    for (const BatteryWrite& write : writes)
      Require(WriteData(values.image, write).size() == write.length);
  }
  if (ApplyAccumulatorRestore(values.image, flags & 2, flags & 4, &writes)) {
    for (const BatteryWrite& write : writes) {
      Require(WriteData(values.image, write).size() == write.length);
    }
  }
  ApplyNonSmartLimit(values, &writes);
  for (const BatteryWrite& write : writes) {
    Require(WriteData(values.image, write).size() == write.length);
  }
  for (const BatteryWrite& write : VectorTableWrites(values.image, check.tailRewrite)) {
    Require(WriteData(values.image, write).size() == write.length);
  }
  Decode(values, clock);
  return 0;
}
