#include "tools/usb-scenario/UsbStack.h"

#include "comdriver/kernel/Kernel.h"
#include "comdriver/kernel/KernelApi.h"
#include "comdriver/usb/UsbPipes.h"

namespace usbscenario {

using namespace kernel;

UsbStack::UsbStack(sim::UsbDeviceModel& model) : model_(model) {
  bus_.Plug(model_);
  usbpipes_ = LoadDriver("usbpipes", usbpipes::DriverEntry);
}

void UsbStack::SetRegistryDword(const std::u16string& name, ULONG value) {
  Kernel::Current().registry().SetDword(Registry::DeviceKeyPath(pdo()->serial), name, value);
}

NTSTATUS UsbStack::AddDevice() {
  return PnpAddDevice(*usbpipes_, pdo());
}

NTSTATUS UsbStack::Start() {
  return PnpSendRequest(pdo(), IRP_MN_START_DEVICE);
}

bool UsbStack::BringUp() {
  return NT_SUCCESS(AddDevice()) && NT_SUCCESS(Start());
}

DEVICE_OBJECT* UsbStack::top() const {
  return IoGetAttachedDevice(pdo());
}

}  // namespace usbscenario
