#include <benchmark/benchmark.h>

#include <numeric>

#include "battery/Decode.h"
#include "battery/test/ImageBuilder.h"

namespace cellprobe {
namespace {

ManualClock FixedClock() {
  ManualClock clock;
  LocalDateTime now;
  now.year = 2021;
  now.month = 3;
  now.day = 15;
  now.hour = 12;
  clock.SetLocalNow(now);
  return clock;
}

// Baseline: one pass over the image's 584 bytes.
void BM_SumImageBytes(benchmark::State& state) {
  const BatteryImage image = test::HealthyBattery().Build();
  for (auto _ : state) {
    benchmark::DoNotOptimize(image.data());
    unsigned sum = std::accumulate(image.begin(), image.end(), 0u);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_SumImageBytes);

void DecodeImage(benchmark::State& state, const BatteryImage& image) {
  const ManualClock clock = FixedClock();
  BatteryValues values;
  values.image = image;
  for (auto _ : state) {
    Decode(values, clock);
    benchmark::DoNotOptimize(values.presentCharge);
  }
}

void BM_DecodeHealthy(benchmark::State& state) {
  DecodeImage(state, test::HealthyBattery().Build());
}
BENCHMARK(BM_DecodeHealthy);

void BM_DecodeErased(benchmark::State& state) {
  BatteryImage erased;
  erased.fill(0xFF);
  DecodeImage(state, erased);
}
BENCHMARK(BM_DecodeErased);

}  // namespace
}  // namespace cellprobe
