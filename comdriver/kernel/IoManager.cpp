// Requests: stack locations, calling drivers, completion, cancellation, allocation and the
// build helpers, with the checks the strict checker makes on each.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "comdriver/kernel/Kernel.h"
#include "comdriver/kernel/KernelApi.h"

namespace kernel {

namespace {

std::string DriverName(DEVICE_OBJECT* device) {
  if (device == nullptr || device->DriverObject == nullptr || device->DriverObject->name == nullptr)
    return "?";
  return device->DriverObject->name;
}

NTSTATUS InvalidDeviceRequest(DEVICE_OBJECT*, IRP* irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

void MarkFrames(Kernel& k, IRP* irp, CCHAR location) {
  for (Kernel::DispatchFrame* frame : k.frames) {
    if (frame->irp == irp && frame->location == location) frame->markedPending = true;
  }
}

}  // namespace

void IoSkipCurrentIrpStackLocation(IRP* irp) {
  ++irp->CurrentLocation;
}

void IoSetNextIrpStackLocation(IRP* irp) {
  --irp->CurrentLocation;
}

void IoCopyCurrentIrpStackLocationToNext(IRP* irp) {
  IO_STACK_LOCATION* current = IoGetCurrentIrpStackLocation(irp);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  *next = *current;
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
  next->Control = 0;
}

void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, void* context,
                            bool invokeOnSuccess, bool invokeOnError, bool invokeOnCancel) {
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = 0;
  if (invokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (invokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
  if (invokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

void IoMarkIrpPending(IRP* irp) {
  IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
  MarkFrames(Kernel::Current(), irp, irp->CurrentLocation);
}

NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp) {
  Kernel& k = Kernel::Current();
  Checker& checker = k.checker();
  IrpRecord* record = k.Record(irp);
  if (record == nullptr) {
    checker.Report("IoCallDriver with a request that is not allocated (used after completion?)");
    return STATUS_INVALID_PARAMETER;
  }
  if (irp->CancelRoutine != nullptr) {
    checker.Report("a request passed down to " + DriverName(device) +
                   " with a cancel routine still set");
  }
  if (irp->CurrentLocation <= 1) {
    checker.Report("no stack location left for " + DriverName(device));
    return STATUS_INVALID_PARAMETER;
  }
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  if (!record->sent && (next->MajorFunction == IRP_MJ_PNP || next->MajorFunction == IRP_MJ_POWER) &&
      irp->IoStatus.Status != STATUS_NOT_SUPPORTED) {
    checker.Report("a PnP or power request whose status did not start as STATUS_NOT_SUPPORTED");
  }
  record->sent = true;
  if (device->deleted)
    checker.Report("a request sent to a deleted device of " + DriverName(device));
  --irp->CurrentLocation;
  next->DeviceObject = device;
  record->pendingUnmarked[static_cast<size_t>(irp->CurrentLocation - 1)] = false;
  record->state = IrpState::Dispatched;
  ++record->generation;
  if (record->description.empty()) {
    record->description = "major " + std::to_string(next->MajorFunction) + " minor " +
                          std::to_string(next->MinorFunction) + " first sent to " +
                          DriverName(device);
  }
  PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[next->MajorFunction];
  if (dispatch == nullptr) dispatch = InvalidDeviceRequest;

  Kernel::DispatchFrame frame{irp, irp->CurrentLocation};
  k.frames.push_back(&frame);
  NTSTATUS status = dispatch(device, irp);
  k.frames.pop_back();

  std::string who = DriverName(device);
  if (status == STATUS_PENDING && !frame.markedPending) {
    // Still allowed if its completion routine marks it when the lower completion arrives.
    if (frame.completed || frame.irp == nullptr) {
      checker.Report(who + " returned STATUS_PENDING without IoMarkIrpPending");
    } else {
      k.Record(irp)->pendingUnmarked[static_cast<size_t>(frame.location - 1)] = true;
    }
  } else if (status != STATUS_PENDING && frame.markedPending) {
    checker.Report(who +
                   " marked a request pending and then returned a status other than "
                   "STATUS_PENDING");
  } else if (status != STATUS_PENDING && frame.completed && status != frame.completedStatus) {
    checker.Report(who + " returned a status that differs from the status it completed with");
  }
  return status;
}

void IoCompleteRequest(IRP* irp, CCHAR) {
  Kernel& k = Kernel::Current();
  Checker& checker = k.checker();
  IrpRecord* record = k.Record(irp);
  if (record == nullptr) {
    checker.Report(k.WasFreed(irp) ? "a request completed twice (it was already completed)"
                                   : "completing a request that is not allocated");
    return;
  }
  if (record->state == IrpState::Completed || record->state == IrpState::Completing) {
    checker.Report("a request completed twice: " + record->description);
    return;
  }
  if (irp->IoStatus.Status == STATUS_PENDING) {
    checker.Report("a request completed with STATUS_PENDING as its status");
  }
  if (irp->CancelRoutine != nullptr) {
    checker.Report("a request completed while its cancel routine is still set");
  }
  if (irp->CurrentLocation > irp->StackCount) {
    checker.Report("completing a request that no driver holds");
    return;
  }
  ++record->generation;
  record->state = IrpState::Completing;
  while (irp->CurrentLocation <= irp->StackCount) {
    CCHAR location = irp->CurrentLocation;
    IO_STACK_LOCATION* stack = &irp->stack[location - 1];
    irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
    for (Kernel::DispatchFrame* frame : k.frames) {
      if (frame->irp == irp && frame->location == location && !frame->completed) {
        frame->completed = true;
        frame->completedStatus = irp->IoStatus.Status;
      }
    }
    PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    void* context = stack->Context;
    UCHAR control = stack->Control;
    if (record->pendingUnmarked[static_cast<size_t>(location - 1)] &&
        !(control & SL_PENDING_RETURNED)) {
      checker.Report(DriverName(stack->DeviceObject) +
                     " returned STATUS_PENDING without IoMarkIrpPending");
    }
    record->pendingUnmarked[static_cast<size_t>(location - 1)] = false;
    stack->CompletionRoutine = nullptr;
    stack->Context = nullptr;
    stack->Control = 0;
    ++irp->CurrentLocation;
    IO_STACK_LOCATION* upper =
        irp->CurrentLocation <= irp->StackCount ? &irp->stack[irp->CurrentLocation - 1] : nullptr;
    NTSTATUS status = irp->IoStatus.Status;
    bool invoke = routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                         (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                         (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    if (!invoke) {
      if (irp->PendingReturned && upper != nullptr) {
        upper->Control |= SL_PENDING_RETURNED;
        MarkFrames(k, irp, irp->CurrentLocation);
      }
      continue;
    }
    ULONG generation = record->generation;
    record->state = IrpState::InCompletionRoutine;
    DEVICE_OBJECT* device = upper != nullptr ? upper->DeviceObject : nullptr;
    ++k.completionDepth;
    NTSTATUS result = routine(device, irp, context);
    --k.completionDepth;
    record = k.Record(irp);
    if (record == nullptr) {
      if (result != STATUS_MORE_PROCESSING_REQUIRED) {
        checker.Report("a completion routine freed the request and let completion go on");
      }
      return;
    }
    if (result == STATUS_MORE_PROCESSING_REQUIRED) {
      if (record->generation == generation) record->state = IrpState::Idle;
      return;
    }
    if (record->generation != generation) {
      checker.Report(
          "a completion routine completed or resent the request and let completion "
          "go on");
      return;
    }
    record->state = IrpState::Completing;
    if (irp->PendingReturned && upper != nullptr && !(upper->Control & SL_PENDING_RETURNED)) {
      checker.Report("PendingReturned not propagated by the completion routine of " +
                     DriverName(device));
      record->pendingUnmarked[static_cast<size_t>(irp->CurrentLocation - 1)] = false;
    }
  }
  record->state = IrpState::Completed;
  switch (record->origin) {
    case IrpOrigin::Driver:
      checker.Report(
          "a request allocated by a driver was completed past its top without "
          "STATUS_MORE_PROCESSING_REQUIRED: " +
          record->description);
      break;
    case IrpOrigin::Threaded:
    case IrpOrigin::Application:
      if (record->onTopCompletion) record->onTopCompletion(irp);
      k.FreeIrp(irp);
      break;
  }
}

PDRIVER_CANCEL IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL routine) {
  return std::atomic_ref<PDRIVER_CANCEL>(irp->CancelRoutine).exchange(routine);
}

void IoAcquireCancelSpinLock(KIRQL* irql) {
  KeAcquireSpinLock(&Kernel::Current().cancelSpinLock, irql);
}

void IoReleaseCancelSpinLock(KIRQL irql) {
  KeReleaseSpinLock(&Kernel::Current().cancelSpinLock, irql);
}

bool IoCancelIrp(IRP* irp) {
  Kernel& k = Kernel::Current();
  if (k.Record(irp) == nullptr) {
    k.checker().Report("cancelling a request that is not allocated");
    return false;
  }
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  irp->Cancel = true;
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return false;
  }
  irp->CancelIrql = irql;
  DEVICE_OBJECT* device = irp->CurrentLocation <= irp->StackCount
                              ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                              : nullptr;
  routine(device, irp);
  if (k.cancelSpinLock.held) {
    k.checker().Report("a cancel routine returned without releasing the cancel spin lock");
    IoReleaseCancelSpinLock(irql);
  }
  return true;
}

// ---- allocation ----

IRP* IoAllocateIrp(CCHAR stackSize, bool) {
  return Kernel::Current().AllocateIrp(stackSize, IrpOrigin::Driver);
}

void IoInitializeIrp(IRP* irp, USHORT, CCHAR stackSize) {
  Kernel& k = Kernel::Current();
  IrpRecord* record = k.Record(irp);
  if (record == nullptr || stackSize > irp->StackCount) {
    k.checker().Report("IoInitializeIrp on a request that is not allocated or too small");
    return;
  }
  IO_STACK_LOCATION* stack = irp->stack;
  std::memset(stack, 0, sizeof(IO_STACK_LOCATION) * static_cast<size_t>(irp->StackCount));
  *irp = IRP{};
  irp->stack = stack;
  irp->StackCount = stackSize;
  irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
  record->state = IrpState::Idle;
  record->sent = false;
  record->pendingUnmarked.assign(static_cast<size_t>(stackSize), false);
}

void IoFreeIrp(IRP* irp) {
  Kernel::Current().FreeIrp(irp);
}

namespace {

IRP* BuildThreaded(DEVICE_OBJECT* device, KEVENT* event, IO_STATUS_BLOCK* ioStatus,
                   IrpOrigin origin) {
  IRP* irp = Kernel::Current().AllocateIrp(device->StackSize, origin);
  if (irp == nullptr) return nullptr;
  irp->UserEvent = event;
  irp->UserIosb = ioStatus;
  irp->IoStatus.Status = STATUS_SUCCESS;
  return irp;
}

// Reports the outcome to the caller of a build helper when the completion reaches the top.
void ReportToCaller(IRP* irp) {
  if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
  if (irp->UserEvent != nullptr) KeSetEvent(irp->UserEvent, 0, false);
}

MDL* LockedMdl(void* buffer, ULONG length, IRP* irp) {
  MDL* mdl = IoAllocateMdl(buffer, length, false, false, irp);
  if (mdl != nullptr) MmProbeAndLockPages(mdl, KernelMode, IoModifyAccess);
  return mdl;
}

}  // namespace

IRP* IoBuildDeviceIoControlRequest(ULONG code, DEVICE_OBJECT* device, void* inputBuffer,
                                   ULONG inputLength, void* outputBuffer, ULONG outputLength,
                                   bool internal, KEVENT* event, IO_STATUS_BLOCK* ioStatus) {
  Kernel& k = Kernel::Current();
  IRP* irp = BuildThreaded(device, event, ioStatus, IrpOrigin::Threaded);
  if (irp == nullptr) return nullptr;
  IrpRecord* record = k.Record(irp);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  ULONG method = IoctlMethod(code);
  if (method == METHOD_BUFFERED) {
    size_t size = std::max(inputLength, outputLength);
    if (size > 0) {
      record->systemBuffer = std::make_unique<unsigned char[]>(size);
      if (inputLength > 0) std::memcpy(record->systemBuffer.get(), inputBuffer, inputLength);
      irp->AssociatedIrp.SystemBuffer = record->systemBuffer.get();
    }
  } else if (method == METHOD_NEITHER) {
    next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
    irp->UserBuffer = outputBuffer;
  } else {
    if (inputLength > 0) {
      record->systemBuffer = std::make_unique<unsigned char[]>(inputLength);
      std::memcpy(record->systemBuffer.get(), inputBuffer, inputLength);
      irp->AssociatedIrp.SystemBuffer = record->systemBuffer.get();
    }
    if (outputLength > 0) {
      MDL* mdl = LockedMdl(outputBuffer, outputLength, irp);
      if (mdl == nullptr) {
        k.FreeIrp(irp);
        return nullptr;
      }
      record->ownedMdls.push_back(mdl);
    }
  }
  record->onTopCompletion = [method, outputBuffer, outputLength](IRP* done) {
    if (method == METHOD_BUFFERED && outputLength > 0 && NT_SUCCESS(done->IoStatus.Status)) {
      size_t copy = std::min<size_t>(done->IoStatus.Information, outputLength);
      std::memcpy(outputBuffer, done->AssociatedIrp.SystemBuffer, copy);
    }
    ReportToCaller(done);
  };
  return irp;
}

namespace {

IRP* BuildFsd(UCHAR major, DEVICE_OBJECT* device, void* buffer, ULONG length, LARGE_INTEGER* offset,
              KEVENT* event, IO_STATUS_BLOCK* ioStatus, IrpOrigin origin) {
  Kernel& k = Kernel::Current();
  IRP* irp = BuildThreaded(device, event, ioStatus, origin);
  if (irp == nullptr) return nullptr;
  IrpRecord* record = k.Record(irp);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) {
    next->Parameters.Read.Length = length;
    if (offset != nullptr) next->Parameters.Read.ByteOffset = *offset;
    next->Parameters.Write = {next->Parameters.Read.Length, 0, next->Parameters.Read.ByteOffset};
    if (device->Flags & DO_BUFFERED_IO) {
      if (length > 0) {
        record->systemBuffer = std::make_unique<unsigned char[]>(length);
        if (major == IRP_MJ_WRITE) std::memcpy(record->systemBuffer.get(), buffer, length);
        irp->AssociatedIrp.SystemBuffer = record->systemBuffer.get();
      }
    } else if (device->Flags & DO_DIRECT_IO) {
      if (length > 0 && LockedMdl(buffer, length, irp) == nullptr) {
        k.FreeIrp(irp);
        return nullptr;
      }
      // Synchronous requests give their MDL back at the top; asynchronous ones are freed by
      // their allocator.
      if (origin == IrpOrigin::Threaded && irp->MdlAddress != nullptr) {
        record->ownedMdls.push_back(irp->MdlAddress);
      }
    } else {
      irp->UserBuffer = buffer;
    }
  }
  record->onTopCompletion = [major, buffer, length, device](IRP* done) {
    if (major == IRP_MJ_READ && (device->Flags & DO_BUFFERED_IO) && length > 0) {
      size_t copy = std::min<size_t>(done->IoStatus.Information, length);
      std::memcpy(buffer, done->AssociatedIrp.SystemBuffer, copy);
    }
    ReportToCaller(done);
  };
  return irp;
}

}  // namespace

IRP* IoBuildSynchronousFsdRequest(UCHAR major, DEVICE_OBJECT* device, void* buffer, ULONG length,
                                  LARGE_INTEGER* offset, KEVENT* event, IO_STATUS_BLOCK* ioStatus) {
  return BuildFsd(major, device, buffer, length, offset, event, ioStatus, IrpOrigin::Threaded);
}

IRP* IoBuildAsynchronousFsdRequest(UCHAR major, DEVICE_OBJECT* device, void* buffer, ULONG length,
                                   LARGE_INTEGER* offset, IO_STATUS_BLOCK* ioStatus) {
  // Its completion routine must free it (unlock and free the MDL, free the request).
  return BuildFsd(major, device, buffer, length, offset, nullptr, ioStatus, IrpOrigin::Driver);
}

// ---- devices ----

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, UNICODE_STRING*,
                        ULONG deviceType, ULONG characteristics, bool exclusive,
                        DEVICE_OBJECT** device) {
  *device = Kernel::Current().CreateDevice(driver, extensionSize, deviceType, characteristics);
  if (*device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (exclusive) (*device)->Flags |= DO_EXCLUSIVE;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(DEVICE_OBJECT* device) {
  Kernel::Current().DeleteDevice(device);
}

DEVICE_OBJECT* IoGetAttachedDevice(DEVICE_OBJECT* device) {
  while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
  return device;
}

DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target) {
  DEVICE_OBJECT* top = IoGetAttachedDevice(target);
  if (top->deleted) return nullptr;
  top->AttachedDevice = source;
  source->attachedTo = top;
  source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  return top;
}

void IoDetachDevice(DEVICE_OBJECT* lower) {
  DEVICE_OBJECT* upper = lower->AttachedDevice;
  if (upper == nullptr) {
    Kernel::Current().checker().Report("IoDetachDevice on a device with nothing attached");
    return;
  }
  upper->attachedTo = nullptr;
  lower->AttachedDevice = nullptr;
}

}  // namespace kernel
