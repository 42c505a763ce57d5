// The Voruru's serial side served by the simulated firmware: host bytes go to it, and a kernel
// timer brings out its bytes when they fall due on virtual time.
#pragma once

#include "comdriver/kernel/Objects.h"
#include "sim/usb/SerialStream.h"
#include "sim/voruru/VoruruFirmware.h"

namespace sim {

class FirmwareSerialStream final : public SerialStream {
 public:
  explicit FirmwareSerialStream(cellprobe::sim::VoruruFirmware& firmware);
  ~FirmwareSerialStream() override;
  FirmwareSerialStream(const FirmwareSerialStream&) = delete;
  FirmwareSerialStream& operator=(const FirmwareSerialStream&) = delete;

  void FromHost(std::span<const std::uint8_t> bytes) override;
  std::vector<std::uint8_t> TakeToHost() override;
  // Call after changing the firmware from outside (a battery inserted), so that its bytes come.
  void Poke();

 private:
  static void Due(kernel::KDPC* dpc, void* context, void*, void*);
  void Schedule();

  cellprobe::sim::VoruruFirmware& firmware_;
  kernel::KTIMER timer_{};
  kernel::KDPC dpc_{};
};

}  // namespace sim
