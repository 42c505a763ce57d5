// The simulated USB bus driver: it owns the physical device object of one plugged-in device
// model and answers what a function driver sends it (URBs, port requests, PnP and power
// requests including wait-wake). Transfers complete from the scheduler's queue, as device
// completions would; an IN transfer without data waits (NAK) until the model has some.
#pragma once

#include <deque>
#include <map>
#include <memory>

#include "comdriver/kernel/Objects.h"
#include "comdriver/kernel/PnpManager.h"
#include "comdriver/kernel/Usb.h"
#include "sim/usb/UsbDeviceModel.h"

namespace sim {

struct BusCounters {
  std::map<kernel::USHORT, int> urbs;  // by URB function
  int portResets = 0;
  int portCycles = 0;
  int portEnables = 0;
  std::map<std::uint8_t, int> pipeResets;  // by endpoint address
  std::map<std::uint8_t, int> pipeAborts;
};

struct PowerMapping {
  // DeviceState[] of the capabilities, indexed by system state (S0 = 1 .. S5 = 6).
  kernel::DEVICE_POWER_STATE deviceState[kernel::PowerSystemMaximum] = {
      kernel::PowerDeviceUnspecified, kernel::PowerDeviceD0, kernel::PowerDeviceD2,
      kernel::PowerDeviceD2,          kernel::PowerDeviceD2, kernel::PowerDeviceD3,
      kernel::PowerDeviceD3};
  kernel::SYSTEM_POWER_STATE systemWake = kernel::PowerSystemSleeping3;
  kernel::DEVICE_POWER_STATE deviceWake = kernel::PowerDeviceD2;
};

class SimulatedUsbBus {
 public:
  SimulatedUsbBus();
  ~SimulatedUsbBus();

  // Plugs the device in: creates its physical device object.
  kernel::DEVICE_OBJECT* Plug(UsbDeviceModel& model);
  kernel::DEVICE_OBJECT* pdo() const { return pdo_; }
  UsbDeviceModel& model() { return *model_; }

  // The device disappears: its transfers fail and new ones are refused.
  void Unplug();
  // The device signals remote wake: a pending wait-wake request completes with success.
  void SignalRemoteWake();
  bool WaitWakePending() const { return waitWake_ != nullptr; }

  // Transfers complete inside the call instead of from the queue.
  void SetSynchronousCompletion(bool synchronous) { synchronous_ = synchronous; }
  // The next URB of this function fails with the status (before reaching the device).
  void FailNextUrb(kernel::USHORT function, kernel::NTSTATUS status,
                   kernel::USBD_STATUS usbdStatus);
  void SetPortStatus(kernel::ULONG status) { portStatus_ = status; }
  void FailPortEnable(bool fail) { failPortEnable_ = fail; }
  PowerMapping& power() { return power_; }
  kernel::DEVICE_POWER_STATE devicePowerState() const { return devicePower_; }
  const BusCounters& counters() const { return counters_; }
  bool configured() const { return configured_; }
  // Transfers waiting on an endpoint.
  size_t PendingTransfers(std::uint8_t endpoint) const;

  // The bus driver's dispatch (one per major function it serves).
  static kernel::NTSTATUS DispatchInternal(kernel::DEVICE_OBJECT* device, kernel::IRP* irp);
  static kernel::NTSTATUS DispatchPnp(kernel::DEVICE_OBJECT* device, kernel::IRP* irp);
  static kernel::NTSTATUS DispatchPower(kernel::DEVICE_OBJECT* device, kernel::IRP* irp);
  static kernel::NTSTATUS DispatchOther(kernel::DEVICE_OBJECT* device, kernel::IRP* irp);

 private:
  struct Pending {
    kernel::IRP* irp;
    kernel::URB* urb;
    std::uint32_t done = 0;
  };
  struct Endpoint {
    std::deque<Pending> pending;
  };

  static SimulatedUsbBus* From(kernel::DEVICE_OBJECT* device);
  static void CancelTransfer(kernel::DEVICE_OBJECT* device, kernel::IRP* irp);
  static void CancelWaitWake(kernel::DEVICE_OBJECT* device, kernel::IRP* irp);

  kernel::NTSTATUS SubmitUrb(kernel::IRP* irp, kernel::URB* urb);
  kernel::NTSTATUS PortRequest(kernel::IRP* irp, kernel::ULONG code);
  kernel::NTSTATUS Finish(kernel::IRP* irp, kernel::URB* urb, kernel::NTSTATUS status,
                          kernel::USBD_STATUS usbdStatus);
  kernel::NTSTATUS SelectConfiguration(kernel::IRP* irp, kernel::URB* urb);
  kernel::NTSTATUS BulkOrInterrupt(kernel::IRP* irp, kernel::URB* urb);
  kernel::NTSTATUS Isochronous(kernel::IRP* irp, kernel::URB* urb);
  kernel::NTSTATUS ControlTransfer(kernel::IRP* irp, kernel::URB* urb);
  void Serve(std::uint8_t endpoint);
  void ServeAllSoon();
  void CompletePending(std::uint8_t endpoint, size_t index, kernel::NTSTATUS status,
                       kernel::USBD_STATUS usbdStatus);
  void AbortEndpoint(std::uint8_t endpoint);
  const EndpointConfig* EndpointFor(void* pipeHandle) const;

  std::unique_ptr<kernel::LoadedDriver> driver_;
  kernel::DEVICE_OBJECT* pdo_ = nullptr;
  UsbDeviceModel* model_ = nullptr;
  bool present_ = false;
  bool configured_ = false;
  bool synchronous_ = false;
  bool serveQueued_ = false;
  kernel::ULONG portStatus_ = kernel::USBD_PORT_CONNECTED | kernel::USBD_PORT_ENABLED;
  bool failPortEnable_ = false;
  std::map<kernel::USHORT, std::pair<kernel::NTSTATUS, kernel::USBD_STATUS>> failNext_;
  std::map<std::uint8_t, Endpoint> endpoints_;
  kernel::IRP* waitWake_ = nullptr;
  PowerMapping power_;
  kernel::DEVICE_POWER_STATE devicePower_ = kernel::PowerDeviceD0;
  BusCounters counters_;
  int configurationHandle_ = 0;
};

}  // namespace sim
