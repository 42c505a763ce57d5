#include <new>

#include "comdriver/kernel/KernelApi.h"
#include "comdriver/kernel/Usb.h"

namespace kernel {

namespace {
// The fixed part of an interface information record on the wire, before its pipe records.
constexpr size_t kInterfaceHeaderSize = 24;
}  // namespace

URB* UsbAllocateUrb(USHORT function) {
  void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), 0);
  if (block == nullptr) return nullptr;
  URB* urb = new (block) URB{};
  urb->UrbHeader.Length = static_cast<USHORT>(sizeof(URB));
  urb->UrbHeader.Function = function;
  return urb;
}

void UsbFreeUrb(URB* urb) {
  if (urb == nullptr) return;
  urb->~URB();
  ExFreePool(urb);
}

USB_INTERFACE_DESCRIPTOR* USBD_ParseConfigurationDescriptorEx(
    USB_CONFIGURATION_DESCRIPTOR* configuration, void* start, LONG interfaceNumber,
    LONG alternateSetting, LONG interfaceClass, LONG interfaceSubClass, LONG interfaceProtocol) {
  auto* base = reinterpret_cast<UCHAR*>(configuration);
  UCHAR* end = base + configuration->wTotalLength;
  auto* at = static_cast<UCHAR*>(start);
  while (at + 2 <= end) {
    UCHAR length = at[0];
    if (length < 2 || at + length > end) return nullptr;
    if (at[1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      auto* found = reinterpret_cast<USB_INTERFACE_DESCRIPTOR*>(at);
      if ((interfaceNumber == -1 || found->bInterfaceNumber == interfaceNumber) &&
          (alternateSetting == -1 || found->bAlternateSetting == alternateSetting) &&
          (interfaceClass == -1 || found->bInterfaceClass == interfaceClass) &&
          (interfaceSubClass == -1 || found->bInterfaceSubClass == interfaceSubClass) &&
          (interfaceProtocol == -1 || found->bInterfaceProtocol == interfaceProtocol)) {
        return found;
      }
    }
    at += length;
  }
  return nullptr;
}

URB* USBD_CreateConfigurationRequestEx(USB_CONFIGURATION_DESCRIPTOR* configuration,
                                       USBD_INTERFACE_LIST_ENTRY* interfaceList) {
  URB* urb = UsbAllocateUrb(URB_FUNCTION_SELECT_CONFIGURATION);
  if (urb == nullptr) return nullptr;
  auto& select = urb->UrbSelectConfiguration;
  select.ConfigurationDescriptor = configuration;
  size_t count = 0;
  while (interfaceList[count].InterfaceDescriptor != nullptr) ++count;
  select.Interfaces.resize(count);
  for (size_t i = 0; i < count; ++i) {
    USB_INTERFACE_DESCRIPTOR* descriptor = interfaceList[i].InterfaceDescriptor;
    USBD_INTERFACE_INFORMATION& info = select.Interfaces[i];
    info.InterfaceNumber = descriptor->bInterfaceNumber;
    info.AlternateSetting = descriptor->bAlternateSetting;
    info.NumberOfPipes = descriptor->bNumEndpoints;
    info.Pipes.resize(descriptor->bNumEndpoints);
    info.Length = static_cast<USHORT>(kInterfaceHeaderSize +
                                      info.Pipes.size() * sizeof(USBD_PIPE_INFORMATION));
    interfaceList[i].Interface = &info;
  }
  return urb;
}

}  // namespace kernel
