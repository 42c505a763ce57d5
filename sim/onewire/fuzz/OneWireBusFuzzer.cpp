// Arbitrary master traffic on a bus with a battery (and a second EEPROM): resets, bits, bytes,
// speed changes, time passing and faults. The chip models must keep every address they are given
// inside their memories, whatever arrives.
#include <cstddef>
#include <cstdint>

#include "sim/onewire/SimBattery.h"

namespace {

cellprobe::BatteryImage FuzzImage() {
  cellprobe::BatteryImage image{};
  const auto number = cellprobe::sim::MakeRegistrationNumber(0x23, {1, 2, 3, 4, 5, 6});
  for (std::size_t i = 0; i < number.size(); ++i) image[i] = number[i];
  for (std::size_t i = cellprobe::kEepromOffset; i < image.size(); ++i) {
    image[i] = static_cast<std::uint8_t>(i * 31);
  }
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cellprobe::sim;
  cellprobe::ManualClock clock;
  OneWireBus bus(clock);
  SimBattery battery(clock, FuzzImage());
  battery.AttachTo(bus);
  Ds2433 spare(clock, MakeRegistrationNumber(0x23, {9, 9, 9, 9, 9, 9}));
  bus.Attach(&spare);

  std::size_t i = 0;
  const auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    const std::uint8_t op = next();
    switch (op % 8) {
      case 0: bus.Reset(); break;
      case 1: bus.TouchBit((op & 0x80) != 0); break;
      case 2: bus.TouchByte(next()); break;
      case 3: bus.SetOverdrive(!bus.overdrive()); break;
      case 4: clock.Advance(next()); break;
      case 5: battery.FailNextCrcReads(op >> 4); break;
      case 6: battery.FailNextEepromCopies(op >> 4); break;
      case 7:
        if ((op & 0x10) != 0) {
          battery.PullOutAfterSlots(next());
        } else {
          battery.PutBack();
        }
        break;
    }
  }
  // No traffic changes what is laser-engraved.
  if (battery.Dump()[0] != 0x23 || spare.registrationNumber()[1] != 9) __builtin_trap();
  return 0;
}
