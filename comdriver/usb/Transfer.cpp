// Reads and writes on bulk, interrupt and isochronous pipes: segmented transfers sent from
// completion routines, and the pipe reset after a failed transfer, deferred to a work item.
#include <algorithm>

#include "comdriver/usb/DeviceRecord.h"

namespace usbpipes {

namespace {

struct TRANSFER_CONTEXT {
  URB* Urb;
  DEVICE_OBJECT* Device;
  MDL* PartialMdl;
  ULONG Remaining;
  ULONG Transferred;
  UCHAR* NextAddress;
  ULONG SegmentSize;
  PIPE_CONTEXT* Pipe;
  IRP* Irp;
  IO_WORKITEM* WorkItem;
};

bool IsRead(TransferKind kind) {
  return kind == TransferKind::Read || kind == TransferKind::IoctlRead ||
         kind == TransferKind::IoctlReadDirect;
}

bool IsDirect(TransferKind kind) {
  return kind == TransferKind::Read || kind == TransferKind::Write ||
         kind == TransferKind::IoctlReadDirect || kind == TransferKind::IoctlWriteDirect;
}

NTSTATUS TransferComplete(DEVICE_OBJECT* device, IRP* irp, void* context);

void SendSegment(DEVICE_RECORD* record, IRP* irp, TRANSFER_CONTEXT* transfer) {
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = transfer->Urb;
  IoSetCompletionRoutine(irp, TransferComplete, transfer, true, true, true);
  IoCallDriver(record->LowerDevice, irp);
}

void FreeTransfer(TRANSFER_CONTEXT* transfer) {
  if (transfer->PartialMdl != nullptr) {
    if (transfer->PartialMdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) {
      MmUnmapLockedPages(transfer->PartialMdl->MappedSystemVa, transfer->PartialMdl);
    }
    IoFreeMdl(transfer->PartialMdl);
  }
  UsbFreeUrb(transfer->Urb);
  ExFreePool(transfer);
}

// Work item: the pipe is reset at passive level before the failed request completes.
void ResetAfterError(DEVICE_OBJECT* device, void* context) {
  auto* transfer = static_cast<TRANSFER_CONTEXT*>(context);
  DEVICE_RECORD* record = RecordOf(device);
  ResetPipe(record, transfer->Pipe);
  IoFreeWorkItem(transfer->WorkItem);
  IRP* irp = transfer->Irp;
  FreeTransfer(transfer);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  IoDecrement(record);
}

NTSTATUS TransferComplete(DEVICE_OBJECT*, IRP* irp, void* context) {
  auto* transfer = static_cast<TRANSFER_CONTEXT*>(context);
  DEVICE_RECORD* record = RecordOf(transfer->Device);
  NTSTATUS status = irp->IoStatus.Status;
  ULONG reported = transfer->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
  if (NT_SUCCESS(status) || status == STATUS_CANCELLED) {
    transfer->Transferred += reported;
    irp->IoStatus.Information = transfer->Transferred;
  }
  if (!NT_SUCCESS(status)) {
    transfer->WorkItem = IoAllocateWorkItem(transfer->Device);
    if (transfer->WorkItem != nullptr) {
      IoQueueWorkItem(transfer->WorkItem, ResetAfterError, DelayedWorkQueue, transfer);
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
  } else if (transfer->Remaining > 0 && reported == transfer->SegmentSize) {
    ULONG n = std::min(transfer->Remaining, transfer->SegmentSize);
    auto& urb = transfer->Urb->UrbBulkOrInterruptTransfer;
    if (transfer->PartialMdl != nullptr) {
      if (transfer->PartialMdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) {
        MmUnmapLockedPages(transfer->PartialMdl->MappedSystemVa, transfer->PartialMdl);
      }
      IoBuildPartialMdl(irp->MdlAddress, transfer->PartialMdl, transfer->NextAddress, n);
    } else {
      urb.TransferBuffer = transfer->NextAddress;
    }
    urb.TransferBufferLength = n;
    transfer->Urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    transfer->Remaining -= n;
    transfer->NextAddress += n;
    SendSegment(record, irp, transfer);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  FreeTransfer(transfer);
  IoDecrement(record);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS StartSegmentedTransfer(DEVICE_RECORD* record, IRP* irp, PIPE_CONTEXT* pipe,
                                TransferKind kind) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  bool fromDeviceControl = kind != TransferKind::Read && kind != TransferKind::Write;
  if (fromDeviceControl) IoIncrement(record);  // the transfer's own reference
  ULONG total = 0;
  switch (kind) {
    case TransferKind::Read:
    case TransferKind::Write:
      total = irp->MdlAddress != nullptr ? MmGetMdlByteCount(irp->MdlAddress) : 0;
      break;
    case TransferKind::IoctlRead:
    case TransferKind::IoctlReadDirect:
    case TransferKind::IoctlWriteDirect:
      total = stack->Parameters.DeviceIoControl.OutputBufferLength;
      break;
    case TransferKind::IoctlWrite:
      total = stack->Parameters.DeviceIoControl.InputBufferLength;
      break;
  }
  auto fail = [&](NTSTATUS status, ULONG_PTR information) {
    CompleteRequest(irp, status, information);
    IoDecrement(record);
    return status;
  };
  if (IsRead(kind) && total == 0) return fail(STATUS_SUCCESS, 0);
  ULONG segment = pipe->SegmentSize;
  // A zero segment would send empty segments for ever.
  if (segment == 0 && total > 0) return fail(STATUS_INVALID_PARAMETER, 0);
  ULONG first = std::min(total, segment);

  auto* transfer = static_cast<TRANSFER_CONTEXT*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(TRANSFER_CONTEXT), 0));
  if (transfer == nullptr) return fail(STATUS_INSUFFICIENT_RESOURCES, 0);
  *transfer = TRANSFER_CONTEXT{};
  transfer->Urb = UsbAllocateUrb(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
  if (transfer->Urb == nullptr) {
    ExFreePool(transfer);
    return fail(STATUS_INSUFFICIENT_RESOURCES, 0);
  }
  UCHAR* start = nullptr;
  if (IsDirect(kind)) {
    if (irp->MdlAddress != nullptr)
      start = static_cast<UCHAR*>(MmGetMdlVirtualAddress(irp->MdlAddress));
    if (first > 0) {
      ULONG length = total;
      if (kind == TransferKind::IoctlReadDirect || kind == TransferKind::IoctlWriteDirect) {
        ULONG offset = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(start) & (PAGE_SIZE - 1));
        ULONG pages = (offset + segment + PAGE_SIZE - 1) / PAGE_SIZE + 1;
        length = pages * PAGE_SIZE - offset;
      }
      transfer->PartialMdl = IoAllocateMdl(start, length, false, false, nullptr);
      if (transfer->PartialMdl == nullptr) {
        FreeTransfer(transfer);
        return fail(STATUS_INSUFFICIENT_RESOURCES, 0);
      }
      IoBuildPartialMdl(irp->MdlAddress, transfer->PartialMdl, start, first);
    }
  } else {
    start = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  }
  auto& urb = transfer->Urb->UrbBulkOrInterruptTransfer;
  urb.PipeHandle = pipe->PipeInformation->PipeHandle;
  if (IsRead(kind)) {
    urb.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
  } else {
    urb.TransferFlags = kind == TransferKind::Write ? USBD_SHORT_TRANSFER_OK : 0;
  }
  urb.TransferBufferLength = first;
  if (transfer->PartialMdl != nullptr) {
    urb.TransferBufferMDL = transfer->PartialMdl;
  } else if (first > 0) {
    urb.TransferBuffer = start;
  }
  transfer->Device = record->OwnDevice;
  transfer->Remaining = total - first;
  transfer->NextAddress = start != nullptr ? start + first : nullptr;
  transfer->SegmentSize = segment;
  transfer->Pipe = pipe;
  transfer->Irp = irp;
  irp->IoStatus.Information = 0;
  IoMarkIrpPending(irp);
  SendSegment(record, irp, transfer);
  return STATUS_PENDING;
}

// ---- isochronous ----

namespace {

struct ISOCH_CONTEXT {
  URB* Urb;
  DEVICE_RECORD* Record;
};

NTSTATUS IsochronousComplete(DEVICE_OBJECT*, IRP* irp, void* context) {
  auto* isoch = static_cast<ISOCH_CONTEXT*>(context);
  irp->IoStatus.Information = isoch->Urb->UrbIsochronousTransfer.TransferBufferLength;
  DEVICE_RECORD* record = isoch->Record;
  UsbFreeUrb(isoch->Urb);
  ExFreePool(isoch);
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  IoDecrement(record);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS StartIsochronousTransfer(DEVICE_RECORD* record, IRP* irp, PIPE_CONTEXT* pipe, bool read) {
  ResetPipe(record, pipe);
  auto finish = [&](NTSTATUS status) {
    CompleteRequest(irp, status, 0);
    IoDecrement(record);
    return status;
  };
  // Without a buffer there is nothing to schedule: it completes at once with no bytes.
  if (irp->MdlAddress == nullptr) return finish(STATUS_SUCCESS);
  ULONG total = MmGetMdlByteCount(irp->MdlAddress);
  ULONG packetSize = pipe->PipeInformation->MaximumPacketSize;
  if (packetSize == 0) return finish(STATUS_INVALID_PARAMETER);
  ULONG packets = (total + packetSize - 1) / packetSize;
  auto* isoch =
      static_cast<ISOCH_CONTEXT*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ISOCH_CONTEXT), 0));
  if (isoch == nullptr) return finish(STATUS_INSUFFICIENT_RESOURCES);
  isoch->Record = record;
  isoch->Urb = UsbAllocateUrb(URB_FUNCTION_ISOCH_TRANSFER);
  if (isoch->Urb == nullptr) {
    ExFreePool(isoch);
    return finish(STATUS_INSUFFICIENT_RESOURCES);
  }
  auto& urb = isoch->Urb->UrbIsochronousTransfer;
  urb.PipeHandle = pipe->PipeInformation->PipeHandle;
  urb.TransferFlags = read ? USBD_TRANSFER_DIRECTION_IN : 0;
  urb.TransferBufferMDL = irp->MdlAddress;
  urb.TransferBufferLength = total;
  urb.NumberOfPackets = packets;
  urb.IsoPacket.resize(packets);
  for (ULONG i = 0; i < packets; ++i) urb.IsoPacket[i].Offset = i * packetSize;
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  LARGE_INTEGER offset =
      read ? stack->Parameters.Read.ByteOffset : stack->Parameters.Write.ByteOffset;
  if (offset.u.HighPart != 0) {
    URB* frame = UsbAllocateUrb(URB_FUNCTION_GET_CURRENT_FRAME_NUMBER);
    if (frame == nullptr) {
      UsbFreeUrb(isoch->Urb);
      ExFreePool(isoch);
      return finish(STATUS_INSUFFICIENT_RESOURCES);
    }
    SubmitUrbSynchronously(record, frame);  // waited for: the start frame must be current
    urb.StartFrame = frame->UrbGetCurrentFrameNumber.FrameNumber + offset.u.LowPart;
    UsbFreeUrb(frame);
  } else {
    urb.TransferFlags |= USBD_START_ISO_TRANSFER_ASAP;
  }
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = isoch->Urb;
  IoSetCompletionRoutine(irp, IsochronousComplete, isoch, true, true, true);
  IoMarkIrpPending(irp);
  IoCallDriver(record->LowerDevice, irp);
  return STATUS_PENDING;
}

// ---- read and write dispatch ----

NTSTATUS DispatchReadWrite(DEVICE_OBJECT* device, IRP* irp) {
  DEVICE_RECORD* record = RecordOf(device);
  IoIncrement(record);
  auto finish = [&](NTSTATUS status) {
    CompleteRequest(irp, status, 0);
    IoDecrement(record);
    return status;
  };
  if (!IsUsable(record)) return finish(STATUS_DELETE_PENDING);
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  PIPE_CONTEXT* pipe = PipeOfFile(record, stack->FileObject);
  if (pipe == nullptr) return finish(STATUS_INVALID_HANDLE);
  if (record->ReadyState == kNotReady) return finish(STATUS_INVALID_DEVICE_STATE);
  bool read = stack->MajorFunction == IRP_MJ_READ;
  switch (pipe->PipeInformation->PipeType) {
    case UsbdPipeTypeControl: return finish(STATUS_INVALID_PARAMETER);
    case UsbdPipeTypeIsochronous: return StartIsochronousTransfer(record, irp, pipe, read);
    default:
      return StartSegmentedTransfer(record, irp, pipe,
                                    read ? TransferKind::Read : TransferKind::Write);
  }
}

}  // namespace usbpipes
