// The driver's own device-control requests.
#include <cstring>

#include "comdriver/usb/DeviceRecord.h"
#include "comdriver/usb/UsbPipes.h"

namespace usbpipes {

namespace {

constexpr UCHAR kVendorCommandRequest = 0x0B;

bool IsBulkOrInterrupt(PIPE_CONTEXT* pipe) {
  return pipe != nullptr && (pipe->PipeInformation->PipeType == UsbdPipeTypeBulk ||
                             pipe->PipeInformation->PipeType == UsbdPipeTypeInterrupt);
}

NTSTATUS CheckPort(DEVICE_RECORD* record) {
  ULONG portStatus = 0;
  NTSTATUS status = CallLowerSynchronously(record, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus);
  if (NT_SUCCESS(status) && (portStatus & USBD_PORT_CONNECTED) &&
      !(portStatus & USBD_PORT_ENABLED)) {
    status = CallLowerSynchronously(record, IOCTL_INTERNAL_USB_ENABLE_PORT, nullptr);
    if (!NT_SUCCESS(status)) {
      status = CallLowerSynchronously(record, IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
    }
  }
  return status;
}

NTSTATUS VendorCommand(DEVICE_RECORD* record, IRP* irp, ULONG inputLength) {
  URB* urb = UsbAllocateUrb(URB_FUNCTION_VENDOR_DEVICE);
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto& request = urb->UrbControlVendorClassRequest;
  request.TransferFlags = 0;
  request.Request = kVendorCommandRequest;
  request.Value = 0;
  request.Index = 0;
  if (inputLength > 0 && irp->AssociatedIrp.SystemBuffer != nullptr) {
    request.TransferBuffer = irp->AssociatedIrp.SystemBuffer;
    request.TransferBufferLength = inputLength;
  }
  NTSTATUS status = SubmitUrbSynchronously(record, urb);
  UsbFreeUrb(urb);
  return status;
}

// While the device powers, this request's reference is given back: the power-down drains
// the outstanding requests and would otherwise wait for this one.
NTSTATUS PowerRequest(DEVICE_RECORD* record, DEVICE_POWER_STATE state) {
  IoDecrement(record);
  RequestDevicePowerAndWait(record, state);
  IoIncrement(record);
  return STATUS_SUCCESS;
}

}  // namespace

void WritePipeInformation(const USBD_PIPE_INFORMATION& pipe, UCHAR* out, bool narrowHandle) {
  auto put = [&out](ULONGLONG value, int bytes) {
    for (int i = 0; i < bytes; ++i) *out++ = static_cast<UCHAR>(value >> (8 * i));
  };
  auto handle = static_cast<ULONGLONG>(reinterpret_cast<ULONG_PTR>(pipe.PipeHandle));
  put(pipe.MaximumPacketSize, 2);
  put(pipe.EndpointAddress, 1);
  put(pipe.Interval, 1);
  put(static_cast<ULONG>(pipe.PipeType), 4);
  put(narrowHandle ? (handle & 0xFFFFFFFF) : handle, narrowHandle ? 4 : 8);
  put(pipe.MaximumTransferSize, 4);
  put(pipe.PipeFlags, 4);
}

NTSTATUS DispatchDeviceControl(DEVICE_OBJECT* device, IRP* irp) {
  DEVICE_RECORD* record = RecordOf(device);
  IoIncrement(record);
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  PIPE_CONTEXT* pipe = PipeOfFile(record, stack->FileObject);
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  ULONG_PTR information = 0;

  auto pending = [&](NTSTATUS started) {
    IoDecrement(record);
    return started;
  };
  if (!IsUsable(record)) {
    status = STATUS_DELETE_PENDING;
  } else {
    switch (code) {
      case IOCTL_USBPIPES_GET_CONFIG_DESCRIPTOR: {
        // A failed deconfiguration leaves the device started without a configuration.
        if (record->Configuration == nullptr) {
          status = STATUS_INVALID_DEVICE_STATE;
          break;
        }
        USB_CONFIGURATION_DESCRIPTOR* descriptor = record->Configuration->ConfigurationDescriptor;
        if (outputLength < descriptor->wTotalLength) {
          status = STATUS_INVALID_BUFFER_SIZE;
        } else {
          std::memcpy(buffer, descriptor, descriptor->wTotalLength);
          information = descriptor->wTotalLength;
          status = STATUS_SUCCESS;
        }
        break;
      }
      case IOCTL_USBPIPES_CHECK_PORT: status = CheckPort(record); break;
      case IOCTL_USBPIPES_RESET_PIPE:
        status = pipe != nullptr ? ResetPipe(record, pipe) : STATUS_INVALID_PARAMETER;
        break;
      case IOCTL_USBPIPES_GET_PIPE_INFO:
        if (pipe == nullptr) {
          status = STATUS_INVALID_HANDLE;
        } else if (outputLength < kPipeInfoRecordSize) {
          status = STATUS_INVALID_BUFFER_SIZE;
        } else {
          WritePipeInformation(*pipe->PipeInformation, buffer, kPipeInfoRecordSize == 20);
          information = kPipeInfoRecordSize;
          status = STATUS_SUCCESS;
        }
        break;
      case IOCTL_USBPIPES_VENDOR_COMMAND: status = VendorCommand(record, irp, inputLength); break;
      case IOCTL_USBPIPES_ABORT_PIPE:
        status = pipe != nullptr ? AbortPipe(record, pipe) : STATUS_INVALID_PARAMETER;
        break;
      case IOCTL_USBPIPES_CONTROL_TRANSFER:
        status = BufferedControlTransfer(record, irp);
        information = irp->IoStatus.Information;
        break;
      case IOCTL_USBPIPES_GET_MAX_PACKET_SIZE:
        if (pipe != nullptr && outputLength >= 4) {
          ULONG size = pipe->PipeInformation->MaximumPacketSize;
          std::memcpy(buffer, &size, 4);
          information = 4;
          status = STATUS_SUCCESS;
        }
        break;
      case IOCTL_USBPIPES_RESET_PORT:
        status = CallLowerSynchronously(record, IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
        break;
      case IOCTL_USBPIPES_CYCLE_PORT:
        status = KeGetCurrentIrql() == PASSIVE_LEVEL
                     ? CallLowerSynchronously(record, IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr)
                     : STATUS_UNSUCCESSFUL;
        break;
      case IOCTL_USBPIPES_POWER_DOWN:
        status = PowerRequest(record, record->Capabilities.DeviceWake);
        break;
      case IOCTL_USBPIPES_POWER_UP: status = PowerRequest(record, PowerDeviceD0); break;
      case IOCTL_USBPIPES_READ_PIPE:
      case IOCTL_USBPIPES_WRITE_PIPE:
      case IOCTL_USBPIPES_READ_PIPE_DIRECT:
      case IOCTL_USBPIPES_WRITE_PIPE_DIRECT:
        if (!IsBulkOrInterrupt(pipe)) {
          status = STATUS_INVALID_HANDLE;
        } else if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
          status = STATUS_INVALID_PARAMETER;
        } else if (record->ReadyState == kNotReady) {
          status = STATUS_INVALID_DEVICE_STATE;
        } else if (code == IOCTL_USBPIPES_READ_PIPE) {
          if (outputLength == 0) break;
          return pending(StartSegmentedTransfer(record, irp, pipe, TransferKind::IoctlRead));
        } else if (code == IOCTL_USBPIPES_WRITE_PIPE) {
          return pending(StartSegmentedTransfer(record, irp, pipe, TransferKind::IoctlWrite));
        } else if (code == IOCTL_USBPIPES_READ_PIPE_DIRECT) {
          if (irp->MdlAddress == nullptr || outputLength == 0) break;
          return pending(StartSegmentedTransfer(record, irp, pipe, TransferKind::IoctlReadDirect));
        } else {
          return pending(StartSegmentedTransfer(record, irp, pipe, TransferKind::IoctlWriteDirect));
        }
        break;
      case IOCTL_USBPIPES_CONTROL_OUT_DIRECT:
      case IOCTL_USBPIPES_CONTROL_IN_DIRECT:
        return pending(
            DirectControlTransfer(record, irp, code == IOCTL_USBPIPES_CONTROL_IN_DIRECT));
      default: break;
    }
  }
  CompleteRequest(irp, status, NT_SUCCESS(status) ? information : 0);
  IoDecrement(record);
  return status;
}

}  // namespace usbpipes
