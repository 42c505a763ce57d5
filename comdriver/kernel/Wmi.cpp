#include "comdriver/kernel/Wmi.h"

#include <cstring>

#include "comdriver/kernel/Kernel.h"
#include "comdriver/kernel/KernelApi.h"

namespace kernel {

namespace {

// What the data path of a WMI request points at: the block's GUID and, for a set item or a
// method, the item or method id.
struct WmiRequestBlock {
  const GUID* guid;
  ULONG item;
};

}  // namespace

NTSTATUS IoWMIRegistrationControl(DEVICE_OBJECT* device, ULONG action) {
  Kernel& k = Kernel::Current();
  if (action == WMIREG_ACTION_REGISTER) {
    if (!k.wmiProviders.insert(device).second) return STATUS_OBJECT_NAME_COLLISION;
    return STATUS_SUCCESS;
  }
  if (action == WMIREG_ACTION_DEREGISTER) {
    return k.wmiProviders.erase(device) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS WmiCompleteRequest(DEVICE_OBJECT*, IRP* irp, NTSTATUS status, ULONG bufferUsed,
                            CCHAR priorityBoost) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information =
      NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL ? bufferUsed : 0;
  IoCompleteRequest(irp, priorityBoost);
  return status;
}

NTSTATUS WmiSystemControl(WMILIB_CONTEXT* context, DEVICE_OBJECT* device, IRP* irp,
                          SYSCTL_IRP_DISPOSITION* disposition) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  UCHAR minor = stack->MinorFunction;
  if (stack->MajorFunction != IRP_MJ_SYSTEM_CONTROL || minor > IRP_MN_EXECUTE_METHOD) {
    *disposition = IrpNotWmi;
    return irp->IoStatus.Status;
  }
  if (reinterpret_cast<DEVICE_OBJECT*>(stack->Parameters.WMI.ProviderId) != device) {
    *disposition = IrpForward;
    return irp->IoStatus.Status;
  }
  *disposition = IrpProcessed;
  auto* block = static_cast<WmiRequestBlock*>(stack->Parameters.WMI.DataPath);
  auto* buffer = static_cast<UCHAR*>(stack->Parameters.WMI.Buffer);
  ULONG size = stack->Parameters.WMI.BufferSize;
  auto complete = [&](NTSTATUS status) {
    return WmiCompleteRequest(device, irp, status, 0, IO_NO_INCREMENT);
  };
  if (minor == IRP_MN_REGINFO) {
    if (context->QueryWmiRegInfo == nullptr) return complete(STATUS_INVALID_DEVICE_REQUEST);
    ULONG flags = 0;
    UNICODE_STRING instanceName{};
    UNICODE_STRING* registryPath = nullptr;
    UNICODE_STRING mofResource{};
    DEVICE_OBJECT* pdo = nullptr;
    NTSTATUS status =
        context->QueryWmiRegInfo(device, &flags, &instanceName, &registryPath, &mofResource, &pdo);
    return complete(status);
  }
  ULONG index = 0;
  while (index < context->GuidCount && !(*context->GuidList[index].Guid == *block->guid)) ++index;
  if (index == context->GuidCount) return complete(STATUS_WMI_GUID_NOT_FOUND);
  switch (minor) {
    case IRP_MN_QUERY_ALL_DATA:
    case IRP_MN_QUERY_SINGLE_INSTANCE: {
      if (context->QueryWmiDataBlock == nullptr) return complete(STATUS_INVALID_DEVICE_REQUEST);
      ULONG instanceLength = 0;
      return context->QueryWmiDataBlock(device, irp, index, 0, 1, &instanceLength, size, buffer);
    }
    case IRP_MN_CHANGE_SINGLE_INSTANCE:
      if (context->SetWmiDataBlock == nullptr) return complete(STATUS_INVALID_DEVICE_REQUEST);
      return context->SetWmiDataBlock(device, irp, index, 0, size, buffer);
    case IRP_MN_CHANGE_SINGLE_ITEM:
      if (context->SetWmiDataItem == nullptr) return complete(STATUS_INVALID_DEVICE_REQUEST);
      return context->SetWmiDataItem(device, irp, index, 0, block->item, size, buffer);
    case IRP_MN_EXECUTE_METHOD:
      if (context->ExecuteWmiMethod == nullptr) return complete(STATUS_INVALID_DEVICE_REQUEST);
      return context->ExecuteWmiMethod(device, irp, index, 0, block->item, size, size, buffer);
    default:
      if (context->WmiFunctionControl == nullptr) return complete(STATUS_SUCCESS);
      return context->WmiFunctionControl(
          device, irp, index, minor <= IRP_MN_DISABLE_EVENTS ? 0 : 1,
          minor == IRP_MN_ENABLE_EVENTS || minor == IRP_MN_ENABLE_COLLECTION);
  }
}

NTSTATUS WmiSendRequest(DEVICE_OBJECT* provider, UCHAR minor, const GUID* guid, ULONG item,
                        std::vector<UCHAR>& buffer, ULONG_PTR* information) {
  Kernel& k = Kernel::Current();
  if (k.wmiProviders.count(provider) == 0) return STATUS_WMI_GUID_NOT_FOUND;
  DEVICE_OBJECT* top = IoGetAttachedDevice(provider);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK ioStatus{};
  IRP* irp = IoBuildSynchronousFsdRequest(IRP_MJ_SYSTEM_CONTROL, top, nullptr, 0, nullptr, &event,
                                          &ioStatus);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  WmiRequestBlock block{guid, item};
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MinorFunction = minor;
  next->Parameters.WMI.ProviderId = reinterpret_cast<ULONG_PTR>(provider);
  next->Parameters.WMI.DataPath = &block;
  next->Parameters.WMI.BufferSize = static_cast<ULONG>(buffer.size());
  next->Parameters.WMI.Buffer = buffer.data();
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  NTSTATUS status = IoCallDriver(top, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, false, nullptr);
  }
  status = ioStatus.Status;
  if (information != nullptr) *information = ioStatus.Information;
  return status;
}

}  // namespace kernel
