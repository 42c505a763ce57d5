// The Voruru's USB function: one interface whose pipe 0 (bulk OUT 0x01) carries serial bytes to
// the device, pipe 1 (bulk IN 0x82) serial bytes from it and pipe 2 (bulk IN 0x83) answers
// every read with one modem-status byte; vendor request 0x0B carries the command records.
#pragma once

#include "sim/usb/SerialStream.h"
#include "sim/usb/UsbDeviceModel.h"

namespace sim {

constexpr std::uint16_t kVoruruVendorId = 0x2F4B;
constexpr std::uint16_t kVoruruProductId = 0x7A61;
constexpr std::uint8_t kVoruruTxEndpoint = 0x01;
constexpr std::uint8_t kVoruruRxEndpoint = 0x82;
constexpr std::uint8_t kVoruruStatusEndpoint = 0x83;
constexpr std::uint8_t kVoruruCommandRequest = 0x0B;

struct VoruruOptions {
  bool statusPipe = true;
  bool remoteWake = false;
  std::uint16_t packetSize = 64;
};

class VoruruUsbFunction : public UsbDeviceModel {
 public:
  explicit VoruruUsbFunction(SerialStream& stream, VoruruOptions options = {});

  void SetModemStatus(std::uint8_t status) { modemStatus_ = status; }
  // Every command record the host sent with vendor request 0x0B, in order.
  const std::vector<Bytes>& CommandRecords() const { return commandRecords_; }

  std::optional<Bytes> NextInPacket(std::uint8_t endpoint) override;
  void ReceiveOut(std::uint8_t endpoint, std::span<const std::uint8_t> data) override;
  ControlResult Control(const SetupPacket& setup, std::span<const std::uint8_t> data) override;

 private:
  void PullFromStream();

  SerialStream& stream_;
  std::uint8_t modemStatus_ = 0xB0;
  std::vector<Bytes> commandRecords_;
};

}  // namespace sim
