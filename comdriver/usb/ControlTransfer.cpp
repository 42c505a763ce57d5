// Class and vendor control transfers requested through device control, buffered or direct.
#include <cstring>

#include "comdriver/usb/DeviceRecord.h"

namespace usbpipes {

namespace {

struct SetupPacket {
  UCHAR bmRequestType;
  UCHAR bRequest;
  USHORT wValue;
  USHORT wIndex;
  USHORT wLength;
};

SetupPacket ParseSetup(const UCHAR* bytes) {
  return {bytes[0], bytes[1], static_cast<USHORT>(bytes[2] | bytes[3] << 8),
          static_cast<USHORT>(bytes[4] | bytes[5] << 8),
          static_cast<USHORT>(bytes[6] | bytes[7] << 8)};
}

// The URB function for the packet's type and recipient, 0 when they are not allowed.
USHORT FunctionFor(UCHAR requestType) {
  static const USHORT kClass[4] = {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE,
                                   URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER};
  static const USHORT kVendor[4] = {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE,
                                    URB_FUNCTION_VENDOR_ENDPOINT, URB_FUNCTION_VENDOR_OTHER};
  UCHAR type = requestType & 0x60;
  UCHAR recipient = requestType & 0x1F;
  if (recipient > 3) return 0;
  if (type == 0x20) return kClass[recipient];
  if (type == 0x40) return kVendor[recipient];
  return 0;
}

struct CONTROL_CONTEXT {
  URB* Urb;
  DEVICE_RECORD* Record;
};

NTSTATUS DirectControlComplete(DEVICE_OBJECT*, IRP* irp, void* context) {
  auto* control = static_cast<CONTROL_CONTEXT*>(context);
  irp->IoStatus.Information = control->Urb->UrbControlVendorClassRequest.TransferBufferLength;
  DEVICE_RECORD* record = control->Record;
  UsbFreeUrb(control->Urb);
  ExFreePool(control);
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  IoDecrement(record);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS BufferedControlTransfer(DEVICE_RECORD* record, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  irp->IoStatus.Information = 0;
  if (inputLength < 8 || buffer == nullptr) return STATUS_INVALID_PARAMETER;
  SetupPacket setup = ParseSetup(buffer);
  bool deviceToHost = (setup.bmRequestType & 0x80) != 0;
  UCHAR* data = deviceToHost ? buffer : buffer + 8;
  if (deviceToHost ? outputLength < setup.wLength : inputLength < 8u + setup.wLength) {
    return STATUS_INVALID_PARAMETER;
  }
  USHORT function = FunctionFor(setup.bmRequestType);
  if (function == 0) return STATUS_INVALID_PARAMETER;
  URB* urb = UsbAllocateUrb(function);
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto& request = urb->UrbControlVendorClassRequest;
  request.TransferFlags = deviceToHost ? USBD_TRANSFER_DIRECTION_IN : 0;
  request.TransferBufferLength = setup.wLength;
  request.TransferBuffer = setup.wLength > 0 ? data : nullptr;
  request.Request = setup.bRequest;
  request.Value = setup.wValue;
  request.Index = setup.wIndex;
  NTSTATUS status = SubmitUrbSynchronously(record, urb);
  UsbFreeUrb(urb);
  irp->IoStatus.Information = NT_SUCCESS(status) ? setup.wLength : 0;
  return status;
}

NTSTATUS DirectControlTransfer(DEVICE_RECORD* record, IRP* irp, bool deviceToHost) {
  IoIncrement(record);  // the transfer's own reference
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  auto fail = [&](NTSTATUS status) {
    CompleteRequest(irp, status, 0);
    IoDecrement(record);
    return status;
  };
  if (inputLength < 8 || buffer == nullptr) return fail(STATUS_INVALID_PARAMETER);
  SetupPacket setup = ParseSetup(buffer);
  if (setup.wLength > outputLength) return fail(STATUS_INVALID_PARAMETER);
  if (outputLength > 0 && irp->MdlAddress == nullptr) return fail(STATUS_INVALID_PARAMETER);
  USHORT function = FunctionFor(setup.bmRequestType);
  if (function == 0) return fail(STATUS_INVALID_PARAMETER);
  auto* control = static_cast<CONTROL_CONTEXT*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(CONTROL_CONTEXT), 0));
  if (control == nullptr) return fail(STATUS_INSUFFICIENT_RESOURCES);
  control->Record = record;
  control->Urb = UsbAllocateUrb(function);
  if (control->Urb == nullptr) {
    ExFreePool(control);
    return fail(STATUS_INSUFFICIENT_RESOURCES);
  }
  auto& request = control->Urb->UrbControlVendorClassRequest;
  request.TransferFlags = deviceToHost ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0;
  request.TransferBufferMDL = setup.wLength > 0 ? irp->MdlAddress : nullptr;
  request.TransferBufferLength = setup.wLength;
  request.Request = setup.bRequest;
  request.Value = setup.wValue;
  request.Index = setup.wIndex;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = control->Urb;
  IoSetCompletionRoutine(irp, DirectControlComplete, control, true, true, true);
  IoMarkIrpPending(irp);
  IoCallDriver(record->LowerDevice, irp);
  return STATUS_PENDING;
}

}  // namespace usbpipes
