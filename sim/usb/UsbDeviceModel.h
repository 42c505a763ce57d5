// A configurable USB device as the simulated bus sees it: its descriptors, what each endpoint
// answers (scripted IN packets, NAK while there are none, stalls), what it received, and its
// answers to class and vendor control requests.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

enum class EndpointType : std::uint8_t { Isochronous = 1, Bulk = 2, Interrupt = 3 };

struct EndpointConfig {
  std::uint8_t address;  // bit 7 set for IN
  EndpointType type = EndpointType::Bulk;
  std::uint16_t maxPacketSize = 64;
  std::uint8_t interval = 0;
};

struct InterfaceConfig {
  std::uint8_t number = 0;
  std::uint8_t alternateSetting = 0;
  std::uint8_t interfaceClass = 0xFF;
  std::uint8_t interfaceSubClass = 0;
  std::uint8_t interfaceProtocol = 0;
  std::vector<EndpointConfig> endpoints;
};

struct UsbDeviceConfig {
  std::uint16_t vendorId = 0x1234;
  std::uint16_t productId = 0x0001;
  std::uint8_t maxPacketSize0 = 64;
  bool remoteWake = false;
  std::vector<InterfaceConfig> interfaces;
  // A vendor-specific descriptor of this many bytes after the interfaces, to make the
  // configuration descriptor as long as a test needs.
  std::size_t paddingBytes = 0;
};

struct SetupPacket {
  std::uint8_t requestType;
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t index;
  std::uint16_t length;
};

struct ControlResult {
  bool stall = false;
  Bytes data;  // device-to-host requests
};

struct ControlRecord {
  SetupPacket setup;
  Bytes data;  // host-to-device data
};

class UsbDeviceModel {
 public:
  explicit UsbDeviceModel(UsbDeviceConfig config);
  virtual ~UsbDeviceModel() = default;

  const UsbDeviceConfig& config() const { return config_; }
  const Bytes& DeviceDescriptor() const { return deviceDescriptor_; }
  const Bytes& ConfigurationDescriptor() const { return configurationDescriptor_; }
  const EndpointConfig* FindEndpoint(std::uint8_t address) const;

  // ---- device-side script ----
  // Data the device will send on an IN endpoint, cut into packets of its size; a length that
  // is a multiple of the packet size ends with a zero-length packet when endWithShort is set.
  void QueueIn(std::uint8_t endpoint, const Bytes& data, bool endWithShort = false);
  void QueueInPacket(std::uint8_t endpoint, const Bytes& packet);
  void SetStalled(std::uint8_t endpoint, bool stalled);
  bool Stalled(std::uint8_t endpoint) const;
  // Everything the host sent on an OUT endpoint so far, taken out.
  Bytes TakeOut(std::uint8_t endpoint);
  std::size_t ZeroLengthPacketsReceived(std::uint8_t endpoint) const;
  const std::vector<ControlRecord>& ControlLog() const { return controlLog_; }
  void SetControlStall(bool stall) { stallControl_ = stall; }

  // ---- what the bus calls ----
  // The next packet an IN endpoint sends, or nothing (NAK).
  virtual std::optional<Bytes> NextInPacket(std::uint8_t endpoint);
  virtual void ReceiveOut(std::uint8_t endpoint, std::span<const std::uint8_t> data);
  virtual ControlResult Control(const SetupPacket& setup, std::span<const std::uint8_t> data);
  void ClearStall(std::uint8_t endpoint) { SetStalled(endpoint, false); }

  // Called when new IN data is queued, so that the bus can serve waiting transfers.
  std::function<void()> onInData;

 protected:
  void NotifyInData();

 private:
  void BuildDescriptors();

  UsbDeviceConfig config_;
  Bytes deviceDescriptor_;
  Bytes configurationDescriptor_;
  std::map<std::uint8_t, std::deque<Bytes>> inPackets_;
  std::map<std::uint8_t, Bytes> outData_;
  std::map<std::uint8_t, std::size_t> zeroLengthPackets_;
  std::map<std::uint8_t, bool> stalled_;
  std::vector<ControlRecord> controlLog_;
  bool stallControl_ = false;
};

}  // namespace sim
