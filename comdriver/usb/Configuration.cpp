// Start-time configuration: descriptors, interface selection by the registry's Target values,
// the pipe table and each pipe's segment size; the registry values that steer it.
#include <cstring>
#include <string>

#include "comdriver/kernel/Pool.h"
#include "comdriver/kernel/Registry.h"
#include "comdriver/usb/DeviceRecord.h"

namespace usbpipes {

namespace {

constexpr ULONG kInitialConfigurationBufferSize = 521;

NTSTATUS ReadDescriptor(DEVICE_RECORD* record, UCHAR type, void* buffer, ULONG length,
                        ULONG* returned) {
  URB* urb = UsbAllocateUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto& request = urb->UrbControlDescriptorRequest;
  request.DescriptorType = type;
  request.Index = 0;
  request.LanguageId = 0;
  request.TransferBuffer = buffer;
  request.TransferBufferLength = length;
  NTSTATUS status = SubmitUrbSynchronously(record, urb);
  *returned = request.TransferBufferLength;
  UsbFreeUrb(urb);
  return status;
}

// Reads the configuration descriptor, again with its full length when it is longer.
NTSTATUS ReadConfigurationDescriptor(DEVICE_RECORD* record, USB_CONFIGURATION_DESCRIPTOR** out) {
  ULONG size = kInitialConfigurationBufferSize;
  for (;;) {
    auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, size, 0));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(buffer, 0, size);
    ULONG returned = 0;
    NTSTATUS status =
        ReadDescriptor(record, USB_CONFIGURATION_DESCRIPTOR_TYPE, buffer, size, &returned);
    if (!NT_SUCCESS(status)) {
      ExFreePool(buffer);
      return status;
    }
    auto* descriptor = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(buffer);
    if (returned < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
      // Too short to be a configuration descriptor: nothing in it can be trusted.
      ExFreePool(buffer);
      return STATUS_UNSUCCESSFUL;
    }
    if (descriptor->wTotalLength > size) {
      size = descriptor->wTotalLength;
      ExFreePool(buffer);
      continue;
    }
    if (descriptor->wTotalLength > returned)
      descriptor->wTotalLength = static_cast<USHORT>(returned);
    *out = descriptor;
    return STATUS_SUCCESS;
  }
}

NTSTATUS SelectInterfaces(DEVICE_RECORD* record, CONFIGURATION_CONTEXT* configuration) {
  ULONG alternate = 0xFFFFFFFF, cls = 0xFFFFFFFF, subClass = 0xFFFFFFFF, protocol = 0xFFFFFFFF;
  ReadRegistryValue(record->PhysicalDevice, u"TargetAlternateSetting", &alternate);
  ReadRegistryValue(record->PhysicalDevice, u"TargetInterfaceClass", &cls);
  ReadRegistryValue(record->PhysicalDevice, u"TargetInterfaceSubClass", &subClass);
  ReadRegistryValue(record->PhysicalDevice, u"TargetInterfaceProtocol", &protocol);

  USB_CONFIGURATION_DESCRIPTOR* descriptor = configuration->ConfigurationDescriptor;
  ULONG wanted = descriptor->bNumInterfaces;
  if (wanted == 0) return STATUS_UNSUCCESSFUL;
  auto* list = static_cast<USBD_INTERFACE_LIST_ENTRY*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(USBD_INTERFACE_LIST_ENTRY) * (wanted + 1), 0));
  if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG found = 0;
  for (LONG number = 0; number <= 255 && found < wanted; ++number) {
    USB_INTERFACE_DESCRIPTOR* match = USBD_ParseConfigurationDescriptorEx(
        descriptor, descriptor, number, static_cast<LONG>(alternate), static_cast<LONG>(cls),
        static_cast<LONG>(subClass), static_cast<LONG>(protocol));
    if (match != nullptr) list[found++] = {match, nullptr};
  }
  list[found] = {nullptr, nullptr};
  if (found == 0) {
    ExFreePool(list);
    return STATUS_UNSUCCESSFUL;
  }
  URB* urb = USBD_CreateConfigurationRequestEx(descriptor, list);
  if (urb == nullptr) {
    ExFreePool(list);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  USBD_INTERFACE_INFORMATION* first = list[0].Interface;
  for (USBD_PIPE_INFORMATION& pipe : first->Pipes) {
    pipe.MaximumTransferSize = record->MaximumTransferSize;
    pipe.PipeFlags = 0;
  }
  NTSTATUS status = SubmitUrbSynchronously(record, urb);
  if (NT_SUCCESS(status)) {
    configuration->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    configuration->Interface = *first;
    ULONG count = static_cast<ULONG>(configuration->Interface.Pipes.size());
    configuration->Pipes = static_cast<PIPE_CONTEXT*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PIPE_CONTEXT) * (count == 0 ? 1 : count), 0));
    if (configuration->Pipes == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      configuration->PipeCount = count;
      for (ULONG i = 0; i < count; ++i) {
        configuration->Pipes[i] = {&configuration->Interface.Pipes[i], 0};
      }
    }
  }
  UsbFreeUrb(urb);
  ExFreePool(list);
  return status;
}

void SetSegmentSizes(DEVICE_RECORD* record, CONFIGURATION_CONTEXT* configuration) {
  for (ULONG i = 0; i < configuration->PipeCount; ++i) {
    PIPE_CONTEXT& pipe = configuration->Pipes[i];
    const USBD_PIPE_INFORMATION& info = *pipe.PipeInformation;
    if (info.PipeType != UsbdPipeTypeBulk && info.PipeType != UsbdPipeTypeInterrupt) continue;
    std::u16string name =
        u"EP" + ToU16(std::to_string(info.EndpointAddress & 0x7F)) + u"_SegmentSize";
    // An absent value leaves the default in place; every stored value, 0xFFFFFFFF included,
    // overrides it.
    bool in = (info.EndpointAddress & 0x80) != 0;
    ULONG value = in ? info.MaximumPacketSize : info.MaximumTransferSize;
    ReadRegistryValue(record->PhysicalDevice, name.c_str(), &value);
    pipe.SegmentSize = ComputeSegmentSize(info, true, value);
  }
}

}  // namespace

ULONG ComputeSegmentSize(const USBD_PIPE_INFORMATION& pipe, bool registryValuePresent,
                         ULONG registryValue) {
  ULONG packet = pipe.MaximumPacketSize;
  bool in = (pipe.EndpointAddress & 0x80) != 0;
  ULONGLONG value = in ? packet : pipe.MaximumTransferSize;
  if (registryValuePresent) value = registryValue;
  if (packet != 0) {
    value = value != 0 ? ((value + packet - 1) / packet) * packet : packet;
  }
  if (value > pipe.MaximumTransferSize) value = pipe.MaximumTransferSize;
  return static_cast<ULONG>(value);
}

void ReadRegistryValue(DEVICE_OBJECT* pdo, const WCHAR* name, ULONG* target) {
  HANDLE key;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key))) {
    return;
  }
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, name);
  ULONG needed = 0;
  NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValueFullInformation, nullptr, 0, &needed);
  if (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW) {
    auto* info = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, needed, 0));
    if (info != nullptr) {
      if (NT_SUCCESS(
              ZwQueryValueKey(key, &valueName, KeyValueFullInformation, info, needed, &needed))) {
        KEY_VALUE_FULL_INFORMATION header;
        std::memcpy(&header, info, offsetof(KEY_VALUE_FULL_INFORMATION, Name));
        // Shorter data is zero-extended rather than read past its end.
        ULONG value = 0;
        std::memcpy(&value, info + header.DataOffset,
                    header.DataLength < 4 ? header.DataLength : 4);
        *target = value;
      }
      ExFreePool(info);
    }
  }
  ZwClose(key);
}

NTSTATUS ConfigureDevice(DEVICE_RECORD* record) {
  auto* configuration = ExNewObject<CONFIGURATION_CONTEXT>();
  if (configuration == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG returned = 0;
  NTSTATUS status =
      ReadDescriptor(record, USB_DEVICE_DESCRIPTOR_TYPE, &configuration->DeviceDescriptor,
                     sizeof(USB_DEVICE_DESCRIPTOR), &returned);
  if (NT_SUCCESS(status)) {
    status = ReadConfigurationDescriptor(record, &configuration->ConfigurationDescriptor);
  }
  if (NT_SUCCESS(status)) {
    record->RemoteWakeCapable =
        (configuration->ConfigurationDescriptor->bmAttributes & USB_CONFIG_REMOTE_WAKEUP) != 0;
    status = SelectInterfaces(record, configuration);
  }
  record->Configuration = configuration;
  if (!NT_SUCCESS(status)) {
    FreeConfiguration(record);
    return status;
  }
  SetSegmentSizes(record, configuration);
  return STATUS_SUCCESS;
}

NTSTATUS DeconfigureDevice(DEVICE_RECORD* record) {
  URB* urb = UsbAllocateUrb(URB_FUNCTION_SELECT_CONFIGURATION);
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  urb->UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
  NTSTATUS status = SubmitUrbSynchronously(record, urb);
  UsbFreeUrb(urb);
  return status;
}

void FreeConfiguration(DEVICE_RECORD* record) {
  CONFIGURATION_CONTEXT* configuration = record->Configuration;
  if (configuration == nullptr) return;
  record->Configuration = nullptr;
  if (configuration->ConfigurationDescriptor != nullptr) {
    ExFreePool(configuration->ConfigurationDescriptor);
  }
  if (configuration->Pipes != nullptr) ExFreePool(configuration->Pipes);
  ExDeleteObject(configuration);
}

int FindPipeByName(const UNICODE_STRING& name, const CONFIGURATION_CONTEXT& configuration) {
  size_t length = name.Length / sizeof(WCHAR);
  if (length == 0) return -2;
  auto startsWith = [&](const char16_t* prefix) {
    for (size_t i = 0; prefix[i] != 0; ++i) {
      if (i >= length) return false;
      char16_t c = name.Buffer[i];
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
      if (c != prefix[i]) return false;
    }
    return true;
  };
  auto number = [&]() {
    UNICODE_STRING suffix{4, 4, name.Buffer + length - 2};
    ULONG value = 0;
    RtlUnicodeStringToInteger(&suffix, 16, &value);
    return value;
  };
  const std::vector<USBD_PIPE_INFORMATION>& pipes = configuration.Interface.Pipes;
  if (length == 5 && startsWith(u"\\EP")) {
    auto wanted = static_cast<UCHAR>(number() & 0xFF);
    for (ULONG i = 0; i < configuration.PipeCount; ++i) {
      if ((pipes[i].EndpointAddress & 0x7F) == wanted) return static_cast<int>(i);
    }
    return -1;
  }
  if (length == 5 && startsWith(u"\\EA")) {
    auto wanted = static_cast<UCHAR>(number() & 0xFF);
    for (ULONG i = 0; i < configuration.PipeCount; ++i) {
      if (pipes[i].EndpointAddress == wanted) return static_cast<int>(i);
    }
    return -1;
  }
  if (length == 7 && startsWith(u"\\PIPE")) {
    ULONG index = number();
    return index < configuration.PipeCount ? static_cast<int>(index) : -1;
  }
  return -1;
}

// ---- synchronous requests to the device below ----

NTSTATUS CallLowerSynchronously(DEVICE_RECORD* record, ULONG internalCode, void* argument) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK ioStatus{};
  IRP* irp = IoBuildDeviceIoControlRequest(internalCode, record->LowerDevice, nullptr, 0, nullptr,
                                           0, true, &event, &ioStatus);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument;
  NTSTATUS status = IoCallDriver(record->LowerDevice, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, false, nullptr);
    status = ioStatus.Status;
  }
  return status;
}

NTSTATUS SubmitUrbSynchronously(DEVICE_RECORD* record, URB* urb) {
  return CallLowerSynchronously(record, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
}

namespace {
NTSTATUS PipeRequest(DEVICE_RECORD* record, PIPE_CONTEXT* pipe, USHORT function) {
  URB* urb = UsbAllocateUrb(function);
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  urb->UrbPipeRequest.PipeHandle = pipe->PipeInformation->PipeHandle;
  NTSTATUS status = SubmitUrbSynchronously(record, urb);
  UsbFreeUrb(urb);
  return status;
}
}  // namespace

NTSTATUS ResetPipe(DEVICE_RECORD* record, PIPE_CONTEXT* pipe) {
  return PipeRequest(record, pipe, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
}

NTSTATUS AbortPipe(DEVICE_RECORD* record, PIPE_CONTEXT* pipe) {
  return PipeRequest(record, pipe, URB_FUNCTION_ABORT_PIPE);
}

void AbortPipes(DEVICE_RECORD* record, bool openOnly) {
  CONFIGURATION_CONTEXT* configuration = record->Configuration;
  if (configuration == nullptr) return;
  for (ULONG i = 0; i < configuration->PipeCount; ++i) {
    PIPE_CONTEXT* pipe = &configuration->Pipes[i];
    if (!openOnly || pipe->PipeInformation->PipeFlags != 0) AbortPipe(record, pipe);
  }
}

}  // namespace usbpipes
