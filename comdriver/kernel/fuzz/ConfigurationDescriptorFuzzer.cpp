// Configuration descriptors come from the device: parsing any bytes must stay inside them.
#include <cstdint>
#include <cstring>
#include <vector>

#include "comdriver/kernel/Kernel.h"
#include "comdriver/kernel/Usb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(kernel::USB_CONFIGURATION_DESCRIPTOR) || size > 0xFFFF) return 0;
  // Exactly as long as the descriptor says it is, so that reading past it is caught.
  std::vector<std::uint8_t> bytes(data, data + size);
  auto total = static_cast<std::uint16_t>(size);
  std::memcpy(&bytes[2], &total, 2);
  auto* descriptor = reinterpret_cast<kernel::USB_CONFIGURATION_DESCRIPTOR*>(bytes.data());
  kernel::Kernel machine;
  std::vector<kernel::USBD_INTERFACE_LIST_ENTRY> list;
  for (kernel::LONG number = 0; number < 4; ++number) {
    auto* found =
        kernel::USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, number, -1, -1, -1, -1);
    if (found != nullptr) list.push_back({found, nullptr});
  }
  list.push_back({nullptr, nullptr});
  if (list.size() > 1) {
    kernel::URB* urb = kernel::USBD_CreateConfigurationRequestEx(descriptor, list.data());
    kernel::UsbFreeUrb(urb);
  }
  machine.CheckTearDown();
  return 0;
}
