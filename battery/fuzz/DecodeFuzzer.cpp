// Decodes arbitrary images: the first 584 input bytes are the image (erased bytes fill a short
// input), the next 8 set the clock. Decode must neither fail nor read outside the image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "battery/BlockMap.h"
#include "battery/Decode.h"
#include "battery/Recommendations.h"
#include "battery/ValueFormulas.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cellprobe;
  BatteryValues values;
  const std::size_t imageBytes = size < kImageSize ? size : kImageSize;
  std::memcpy(values.image.data(), data, imageBytes);

  std::int64_t milliseconds = 1615809600000;  // 2021-03-15
  if (size >= kImageSize + sizeof milliseconds) {
    std::memcpy(&milliseconds, data + kImageSize, sizeof milliseconds);
    milliseconds %= 253402300799000;  // up to the year 9999
  }
  const ManualClock clock(milliseconds);
  const BatteryImage before = values.image;
  Decode(values, clock);
  Require(values.image == before);

  // Every error line is ended by CR LF.
  Require(values.blockErrorText.empty() ||
          values.blockErrorText.compare(values.blockErrorText.size() - 2, 2, "\r\n") == 0);

  const bool recommended = ReconditionRecommended(values, ErrorState::kNone);
  ReadingResult result;
  result.reconditionRecommended = recommended;
  const TemperatureFlagsResult flags = TemperatureFlags(values);
  result.tooHot = flags.tooHot;
  result.tooCold = flags.tooCold;
  const ReconditioningEstimate estimate = EstimateDaysUntilReconditioning(values, recommended);
  Require(estimate.days <= 30);
  Require(!RecommendationsText(values, result, false).empty());
  (void)PercentOf(values.presentCharge, values.potentialCapacity);

  // A repaired block is sound.
  for (unsigned k = 1; k <= kBlockCount; ++k) {
    const auto offset = FindBlock(values.image, k);
    if (offset && RepairBlockChecksum(values.image, *offset)) {
      Require(IsBlockSound(values.image, *offset));
    }
  }
  return 0;
}
