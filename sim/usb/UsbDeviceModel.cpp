#include "sim/usb/UsbDeviceModel.h"

#include <algorithm>

namespace sim {

namespace {
void Put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
}  // namespace

UsbDeviceModel::UsbDeviceModel(UsbDeviceConfig config) : config_(std::move(config)) {
  BuildDescriptors();
}

void UsbDeviceModel::BuildDescriptors() {
  deviceDescriptor_ = {18, 1};
  Put16(deviceDescriptor_, 0x0200);
  deviceDescriptor_.insert(deviceDescriptor_.end(), {0, 0, 0, config_.maxPacketSize0});
  Put16(deviceDescriptor_, config_.vendorId);
  Put16(deviceDescriptor_, config_.productId);
  Put16(deviceDescriptor_, 0x0100);
  deviceDescriptor_.insert(deviceDescriptor_.end(), {1, 2, 0, 1});

  Bytes body;
  std::uint8_t interfaceCount = 0;
  std::uint8_t lastNumber = 0xFF;
  for (const InterfaceConfig& interface : config_.interfaces) {
    if (interface.number != lastNumber) ++interfaceCount;
    lastNumber = interface.number;
    body.insert(body.end(),
                {9, 4, interface.number, interface.alternateSetting,
                 static_cast<std::uint8_t>(interface.endpoints.size()), interface.interfaceClass,
                 interface.interfaceSubClass, interface.interfaceProtocol, 0});
    for (const EndpointConfig& endpoint : interface.endpoints) {
      body.insert(body.end(), {7, 5, endpoint.address, static_cast<std::uint8_t>(endpoint.type)});
      Put16(body, endpoint.maxPacketSize);
      body.push_back(endpoint.interval);
    }
  }
  std::size_t padding = config_.paddingBytes;
  while (padding >= 2) {
    std::size_t piece = std::min<std::size_t>(padding, 255);
    if (padding - piece == 1) --piece;  // never leave a one-byte remainder
    body.push_back(static_cast<std::uint8_t>(piece));
    body.push_back(0xFF);  // vendor-specific
    body.insert(body.end(), piece - 2, 0);
    padding -= piece;
  }
  configurationDescriptor_ = {9, 2};
  Put16(configurationDescriptor_, static_cast<std::uint16_t>(9 + body.size()));
  std::uint8_t attributes = 0x80 | (config_.remoteWake ? 0x20 : 0);
  configurationDescriptor_.insert(configurationDescriptor_.end(),
                                  {interfaceCount, 1, 0, attributes, 50});
  configurationDescriptor_.insert(configurationDescriptor_.end(), body.begin(), body.end());
}

const EndpointConfig* UsbDeviceModel::FindEndpoint(std::uint8_t address) const {
  for (const InterfaceConfig& interface : config_.interfaces) {
    for (const EndpointConfig& endpoint : interface.endpoints) {
      if (endpoint.address == address) return &endpoint;
    }
  }
  return nullptr;
}

void UsbDeviceModel::QueueIn(std::uint8_t endpoint, const Bytes& data, bool endWithShort) {
  const EndpointConfig* config = FindEndpoint(endpoint);
  std::size_t size = config != nullptr ? config->maxPacketSize : 64;
  auto& queue = inPackets_[endpoint];
  for (std::size_t at = 0; at < data.size(); at += size) {
    std::size_t n = std::min(size, data.size() - at);
    queue.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                       data.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  if (endWithShort && data.size() % size == 0) queue.emplace_back();
  NotifyInData();
}

void UsbDeviceModel::QueueInPacket(std::uint8_t endpoint, const Bytes& packet) {
  inPackets_[endpoint].push_back(packet);
  NotifyInData();
}

void UsbDeviceModel::NotifyInData() {
  if (onInData) onInData();
}

void UsbDeviceModel::SetStalled(std::uint8_t endpoint, bool stalled) {
  stalled_[endpoint] = stalled;
  if (!stalled) NotifyInData();
}

bool UsbDeviceModel::Stalled(std::uint8_t endpoint) const {
  auto found = stalled_.find(endpoint);
  return found != stalled_.end() && found->second;
}

Bytes UsbDeviceModel::TakeOut(std::uint8_t endpoint) {
  Bytes out = std::move(outData_[endpoint]);
  outData_[endpoint].clear();
  return out;
}

std::size_t UsbDeviceModel::ZeroLengthPacketsReceived(std::uint8_t endpoint) const {
  auto found = zeroLengthPackets_.find(endpoint);
  return found == zeroLengthPackets_.end() ? 0 : found->second;
}

std::optional<Bytes> UsbDeviceModel::NextInPacket(std::uint8_t endpoint) {
  auto& queue = inPackets_[endpoint];
  if (queue.empty()) return std::nullopt;
  Bytes packet = std::move(queue.front());
  queue.pop_front();
  return packet;
}

void UsbDeviceModel::ReceiveOut(std::uint8_t endpoint, std::span<const std::uint8_t> data) {
  if (data.empty()) ++zeroLengthPackets_[endpoint];
  Bytes& sink = outData_[endpoint];
  sink.insert(sink.end(), data.begin(), data.end());
}

ControlResult UsbDeviceModel::Control(const SetupPacket& setup,
                                      std::span<const std::uint8_t> data) {
  controlLog_.push_back({setup, Bytes(data.begin(), data.end())});
  ControlResult result;
  result.stall = stallControl_;
  if (!result.stall && (setup.requestType & 0x80)) result.data.assign(setup.length, 0);
  return result;
}

}  // namespace sim
