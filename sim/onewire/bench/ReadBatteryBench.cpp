// What a whole battery reading costs over the simulated bus (DS2433 read memory, then the eight
// DS2438 pages with recall, read scratchpad and CRC), against taking the image straight from the
// chip models.
#include <benchmark/benchmark.h>

#include "sim/onewire/SimBattery.h"

namespace cellprobe::sim {
namespace {

BatteryImage SampleImage() {
  BatteryImage image{};
  const RegistrationNumber number = MakeRegistrationNumber(0x23, {1, 2, 3, 4, 5, 6});
  std::copy(number.begin(), number.end(), image.begin());
  for (std::size_t i = kEepromOffset; i < kImageSize; ++i) image[i] = static_cast<std::uint8_t>(i);
  image[MonitorImageOffset(0, 0)] = 0x0F;
  return image;
}

void BM_DumpImage(benchmark::State& state) {
  ManualClock clock;
  const SimBattery battery(clock, SampleImage());
  for (auto _ : state) benchmark::DoNotOptimize(battery.Dump());
}
BENCHMARK(BM_DumpImage);

void BM_ReadImageOverBus(benchmark::State& state) {
  ManualClock clock;
  SimBattery battery(clock, SampleImage());
  OneWireBus bus(clock);
  battery.AttachTo(bus);
  std::uint8_t memory[515];
  for (auto _ : state) {
    bus.Reset();
    bus.WriteByte(0xCC);
    std::fill(std::begin(memory), std::end(memory), 0xFF);
    memory[0] = 0xF0;
    memory[1] = 0x00;
    memory[2] = 0x00;
    bus.TouchBlock(memory, sizeof memory);
    for (std::uint8_t page = 0; page < 8; ++page) {
      bus.Reset();
      bus.WriteByte(0xCC);
      bus.WriteByte(0xB8);
      bus.WriteByte(page);
      bus.Reset();
      bus.WriteByte(0xCC);
      bus.WriteByte(0xBE);
      bus.WriteByte(page);
      std::uint8_t data[9];
      for (std::uint8_t& byte : data) byte = bus.ReadByte();
      benchmark::DoNotOptimize(OneWireCrc8(data, 9));
    }
    benchmark::DoNotOptimize(memory);
  }
}
BENCHMARK(BM_ReadImageOverBus);

}  // namespace
}  // namespace cellprobe::sim
