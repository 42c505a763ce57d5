// Arbitrary host traffic into the simulated Voruru's firmware, with the clock moving between
// pieces and the battery, faults and updates changing underneath: no frame may make it read or
// write outside its buffers or program memory.
#include <fuzzer/FuzzedDataProvider.h>

#include "sim/voruru/OneWireBatterySlot.h"
#include "sim/voruru/VoruruFirmware.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace cellprobe;
  FuzzedDataProvider data(bytes, size);
  ManualClock clock;
  sim::MemoryBatterySlot memorySlot;
  sim::OneWireBatterySlot busSlot(clock);
  sim::BatterySlot& slot =
      data.ConsumeBool() ? static_cast<sim::BatterySlot&>(busSlot) : memorySlot;
  sim::VoruruFirmware device(clock, slot);
  BatteryImage image{};
  image.fill(0x11);
  while (data.remaining_bytes() > 0) {
    switch (data.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: device.InsertBattery(image); break;
      case 1: device.RemoveBattery(); break;
      case 2:
        device.InjectFault(static_cast<sim::ReplyFault>(data.ConsumeIntegralInRange<int>(0, 5)),
                           data.ConsumeIntegral<std::uint8_t>());
        break;
      case 3: clock.Advance(data.ConsumeIntegralInRange<int>(0, 3000)); break;
      default: {
        const auto piece =
            data.ConsumeBytes<std::uint8_t>(data.ConsumeIntegralInRange<std::size_t>(0, 300));
        device.ReceiveFromHost(piece.data(), piece.size());
        break;
      }
    }
    (void)device.TakeBytesForHost();
    (void)device.MillisecondsUntilDue();
  }
  return 0;
}
