#include "sim/usb/VoruruUsbFunction.h"

namespace sim {

namespace {

UsbDeviceConfig VoruruConfig(const VoruruOptions& options) {
  UsbDeviceConfig config;
  config.vendorId = kVoruruVendorId;
  config.productId = kVoruruProductId;
  config.remoteWake = options.remoteWake;
  InterfaceConfig interface;
  interface.endpoints = {{kVoruruTxEndpoint, EndpointType::Bulk, options.packetSize, 0},
                         {kVoruruRxEndpoint, EndpointType::Bulk, options.packetSize, 0}};
  if (options.statusPipe) {
    interface.endpoints.push_back(
        {kVoruruStatusEndpoint, EndpointType::Bulk, options.packetSize, 0});
  }
  config.interfaces = {interface};
  return config;
}

}  // namespace

VoruruUsbFunction::VoruruUsbFunction(SerialStream& stream, VoruruOptions options)
    : UsbDeviceModel(VoruruConfig(options)), stream_(stream) {
  stream_.onBytesForHost = [this] { PullFromStream(); };
}

void VoruruUsbFunction::PullFromStream() {
  Bytes bytes = stream_.TakeToHost();
  if (!bytes.empty()) QueueIn(kVoruruRxEndpoint, bytes, true);
}

std::optional<Bytes> VoruruUsbFunction::NextInPacket(std::uint8_t endpoint) {
  if (endpoint == kVoruruStatusEndpoint) return Bytes{modemStatus_};
  return UsbDeviceModel::NextInPacket(endpoint);
}

void VoruruUsbFunction::ReceiveOut(std::uint8_t endpoint, std::span<const std::uint8_t> data) {
  UsbDeviceModel::ReceiveOut(endpoint, data);
  if (endpoint != kVoruruTxEndpoint) return;
  TakeOut(endpoint);  // the bytes belong to the serial stream, not to the endpoint log
  stream_.FromHost(data);
  PullFromStream();
}

ControlResult VoruruUsbFunction::Control(const SetupPacket& setup,
                                         std::span<const std::uint8_t> data) {
  UsbDeviceModel::Control(setup, data);
  bool vendorDeviceOut = setup.requestType == 0x40;
  if (!vendorDeviceOut || setup.request != kVoruruCommandRequest) return {true, {}};
  commandRecords_.emplace_back(data.begin(), data.end());
  return {};
}

}  // namespace sim
