#include "sim/usb/FirmwareSerialStream.h"

#include "comdriver/kernel/KernelApi.h"

namespace sim {

FirmwareSerialStream::FirmwareSerialStream(cellprobe::sim::VoruruFirmware& firmware)
    : firmware_(firmware) {
  kernel::KeInitializeTimer(&timer_);
  kernel::KeInitializeDpc(&dpc_, Due, this);
}

FirmwareSerialStream::~FirmwareSerialStream() {
  kernel::KeCancelTimer(&timer_);
  kernel::KeRemoveQueueDpc(&dpc_);
}

void FirmwareSerialStream::FromHost(std::span<const std::uint8_t> bytes) {
  firmware_.ReceiveFromHost(bytes.data(), bytes.size());
  Schedule();
}

std::vector<std::uint8_t> FirmwareSerialStream::TakeToHost() {
  std::vector<std::uint8_t> bytes = firmware_.TakeBytesForHost();
  Schedule();
  return bytes;
}

void FirmwareSerialStream::Poke() {
  Schedule();
}

void FirmwareSerialStream::Schedule() {
  std::optional<std::uint32_t> due = firmware_.MillisecondsUntilDue();
  if (!due) return;
  kernel::LARGE_INTEGER when;
  when.QuadPart = -static_cast<kernel::LONGLONG>(*due == 0 ? 1 : *due) * 10'000;
  kernel::KeSetTimer(&timer_, when, &dpc_);
}

void FirmwareSerialStream::Due(kernel::KDPC*, void* context, void*, void*) {
  auto* self = static_cast<FirmwareSerialStream*>(context);
  if (self->onBytesForHost) self->onBytesForHost();
}

}  // namespace sim
