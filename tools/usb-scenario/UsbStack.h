// A device stack on the simulated bus: the device model's physical device, usbpipes above it,
// and the PnP manager's part in bringing it up. Needs a current kernel::Kernel.
#pragma once

#include <memory>
#include <string>

#include "comdriver/kernel/PnpManager.h"
#include "sim/usb/SimulatedUsbBus.h"

namespace usbscenario {

class UsbStack {
 public:
  explicit UsbStack(sim::UsbDeviceModel& model);

  // A value in the device's registry key, read by AddDevice and start.
  void SetRegistryDword(const std::u16string& name, kernel::ULONG value);
  kernel::NTSTATUS AddDevice();
  kernel::NTSTATUS Start();
  // AddDevice and start, for tests that only need a working device.
  bool BringUp();

  kernel::DEVICE_OBJECT* pdo() const { return bus_.pdo(); }
  kernel::DEVICE_OBJECT* top() const;
  sim::SimulatedUsbBus& bus() { return bus_; }
  sim::UsbDeviceModel& model() { return model_; }
  bool removed() const { return removed_; }
  void MarkRemoved() { removed_ = true; }

 private:
  sim::UsbDeviceModel& model_;
  sim::SimulatedUsbBus bus_;
  std::unique_ptr<kernel::LoadedDriver> usbpipes_;
  bool removed_ = false;
};

}  // namespace usbscenario
