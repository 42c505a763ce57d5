// Power, as the device's power policy owner: system requests become device requests, device
// power-down drains the pipes at passive level, and wait-wake is armed and cancelled with
// interlocked exchanges deciding its races.
#include "comdriver/usb/DeviceRecord.h"

namespace usbpipes {

namespace {

void SetReadyState(DEVICE_RECORD* record, LONG state) {
  KIRQL irql;
  KeAcquireSpinLock(&record->StateLock, &irql);
  record->ReadyState = state;
  KeReleaseSpinLock(&record->StateLock, irql);
}

// ---- device power requests ----

NTSTATUS DevicePowerComplete(DEVICE_OBJECT* device, IRP* irp, void*) {
  DEVICE_RECORD* record = RecordOf(device);
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
  if (stack->MinorFunction == IRP_MN_SET_POWER) {
    if (NT_SUCCESS(irp->IoStatus.Status)) {
      KIRQL irql;
      KeAcquireSpinLock(&record->StateLock, &irql);
      record->DevicePowerState = state;
      if (state == PowerDeviceD0) record->ReadyState = kWorking;
      KeReleaseSpinLock(&record->StateLock, irql);
      POWER_STATE powerState;
      powerState.DeviceState = state;
      PoSetPowerState(device, DevicePowerState, powerState);
    }
  } else if (!NT_SUCCESS(irp->IoStatus.Status) && record->DevicePowerState == PowerDeviceD0) {
    SetReadyState(record, kWorking);  // a refused query leaves the device working
  }
  PoStartNextPowerIrp(irp);
  IoDecrement(record);
  return STATUS_SUCCESS;
}

NTSTATUS PassDownWithCompletion(DEVICE_RECORD* record, IRP* irp) {
  IoMarkIrpPending(irp);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, DevicePowerComplete, nullptr, true, true, true);
  PoCallDriver(record->LowerDevice, irp);
  return STATUS_PENDING;
}

struct POWER_DOWN_CONTEXT {
  IRP* Irp;
  IO_WORKITEM* WorkItem;
};

// Aborts every pipe and waits at passive level until the requests in flight have finished,
// then lets the power request go on down.
void PowerDownWorkItem(DEVICE_OBJECT* device, void* context) {
  auto* powerDown = static_cast<POWER_DOWN_CONTEXT*>(context);
  DEVICE_RECORD* record = RecordOf(device);
  IRP* irp = powerDown->Irp;
  IoFreeWorkItem(powerDown->WorkItem);
  ExFreePool(powerDown);
  LONG systemWaiting = InterlockedExchange(&record->SystemPowerWaiting, 0);
  IoDecrement(record);
  if (systemWaiting) IoDecrement(record);
  AbortPipes(record, false);
  KeWaitForSingleObject(&record->StopEvent, Executive, KernelMode, false, nullptr);
  IoIncrement(record);
  if (systemWaiting) {
    IoIncrement(record);
    InterlockedExchange(&record->SystemPowerWaiting, 1);
  }
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, DevicePowerComplete, nullptr, true, true, true);
  PoCallDriver(record->LowerDevice, irp);
}

NTSTATUS QueuePowerDown(DEVICE_RECORD* record, IRP* irp) {
  SetReadyState(record, kNotReady);
  IoMarkIrpPending(irp);
  auto* powerDown = static_cast<POWER_DOWN_CONTEXT*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(POWER_DOWN_CONTEXT), 0));
  IO_WORKITEM* item = powerDown != nullptr ? IoAllocateWorkItem(record->OwnDevice) : nullptr;
  if (item == nullptr) {
    // Without a work item the drain cannot wait; the request goes on at once.
    if (powerDown != nullptr) ExFreePool(powerDown);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, DevicePowerComplete, nullptr, true, true, true);
    PoCallDriver(record->LowerDevice, irp);
    return STATUS_PENDING;
  }
  powerDown->Irp = irp;
  powerDown->WorkItem = item;
  IoQueueWorkItem(item, PowerDownWorkItem, DelayedWorkQueue, powerDown);
  return STATUS_PENDING;
}

NTSTATUS SetDevicePower(DEVICE_RECORD* record, IRP* irp, DEVICE_POWER_STATE target) {
  DEVICE_POWER_STATE current = record->DevicePowerState;
  if (target < current) return PassDownWithCompletion(record, irp);
  if (current == PowerDeviceD0 && target > PowerDeviceD0) return QueuePowerDown(record, irp);
  if (current == PowerDeviceD0 && target == PowerDeviceD0) SetReadyState(record, kWorking);
  return PassDownWithCompletion(record, irp);
}

NTSTATUS QueryDevicePower(DEVICE_RECORD* record, IRP* irp, DEVICE_POWER_STATE target) {
  if (record->RemoteWakeCapable && target > record->Capabilities.DeviceWake) {
    CancelWaitWake(record);
    AbortPipes(record, true);
  }
  if (target >= record->DevicePowerState) return QueuePowerDown(record, irp);
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  NTSTATUS status = PassDown(record, irp);
  IoDecrement(record);
  return status;
}

// ---- system power requests ----

void DevicePowerRequestDone(DEVICE_OBJECT*, UCHAR, POWER_STATE, void* context,
                            IO_STATUS_BLOCK* ioStatus) {
  auto* systemIrp = static_cast<IRP*>(context);
  DEVICE_RECORD* record = RecordOf(IoGetCurrentIrpStackLocation(systemIrp)->DeviceObject);
  InterlockedExchange(&record->SystemPowerWaiting, 0);
  systemIrp->IoStatus.Status = ioStatus->Status;
  PoStartNextPowerIrp(systemIrp);
  IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
  IoDecrement(record);
}

NTSTATUS SystemPowerComplete(DEVICE_OBJECT* device, IRP* irp, void*) {
  DEVICE_RECORD* record = RecordOf(device);
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  auto finish = [&] {
    PoStartNextPowerIrp(irp);
    IoDecrement(record);
    return STATUS_SUCCESS;
  };
  if (!NT_SUCCESS(irp->IoStatus.Status)) return finish();
  SYSTEM_POWER_STATE target = stack->Parameters.Power.State.SystemState;
  if (stack->MinorFunction == IRP_MN_SET_POWER) record->SystemPowerState = target;
  POWER_STATE deviceState;
  deviceState.DeviceState = target >= 0 && target < PowerSystemMaximum
                                ? record->Capabilities.DeviceState[target]
                                : PowerDeviceD3;
  InterlockedExchange(&record->SystemPowerWaiting, 1);
  NTSTATUS status = PoRequestPowerIrp(record->PhysicalDevice, stack->MinorFunction, deviceState,
                                      DevicePowerRequestDone, irp, nullptr);
  if (status != STATUS_PENDING) {
    InterlockedExchange(&record->SystemPowerWaiting, 0);
    irp->IoStatus.Status = status;
    return finish();
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SystemPower(DEVICE_RECORD* record, IRP* irp, UCHAR minor, SYSTEM_POWER_STATE target) {
  if (minor == IRP_MN_QUERY_POWER && record->RemoteWakeCapable) {
    if (target > record->Capabilities.SystemWake) {
      CancelWaitWake(record);
    } else if (target > record->SystemPowerState) {
      ArmWaitWake(record);
    }
  }
  IoMarkIrpPending(irp);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SystemPowerComplete, nullptr, true, true, true);
  PoCallDriver(record->LowerDevice, irp);
  return STATUS_PENDING;
}

// ---- wait-wake ----

NTSTATUS WaitWakeComplete(DEVICE_OBJECT* device, IRP* irp, void*) {
  DEVICE_RECORD* record = RecordOf(device);
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  if (InterlockedCompareExchangePointer(&record->WaitWakeIrp, static_cast<IRP*>(nullptr), irp) ==
      irp) {
    PoStartNextPowerIrp(irp);
    return STATUS_SUCCESS;
  }
  if (InterlockedExchange(&record->WaitWakeCompletion, 1) == 0) {
    return STATUS_MORE_PROCESSING_REQUIRED;  // the cancel path completes it
  }
  irp->IoStatus.Status = STATUS_CANCELLED;
  PoStartNextPowerIrp(irp);
  return STATUS_SUCCESS;
}

void WaitWakeRequestDone(DEVICE_OBJECT*, UCHAR, POWER_STATE, void* context,
                         IO_STATUS_BLOCK* ioStatus) {
  auto* record = static_cast<DEVICE_RECORD*>(context);
  InterlockedExchange(&record->WaitWakeOutstanding, 0);
  KeSetEvent(&record->NoWaitWakeEvent, 0, false);
  if (record->ReadyState == kRemoving || record->Removed) return;
  if (NT_SUCCESS(ioStatus->Status) && record->DevicePowerState != PowerDeviceD0) {
    IoIncrement(record);
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    if (PoRequestPowerIrp(
            record->PhysicalDevice, IRP_MN_SET_POWER, d0,
            [](DEVICE_OBJECT*, UCHAR, POWER_STATE, void* owner, IO_STATUS_BLOCK*) {
              IoDecrement(static_cast<DEVICE_RECORD*>(owner));
            },
            record, nullptr) != STATUS_PENDING) {
      IoDecrement(record);
    }
    if (record->RemoteWakeCapable) ArmWaitWake(record);
  }
}

}  // namespace

NTSTATUS ArmWaitWake(DEVICE_RECORD* record) {
  if (InterlockedExchange(&record->WaitWakeOutstanding, 1) == 1) return STATUS_DEVICE_BUSY;
  InterlockedExchange(&record->WaitWakeCancel, 0);
  InterlockedExchange(&record->WaitWakeCompletion, 0);
  KeClearEvent(&record->NoWaitWakeEvent);
  POWER_STATE state;
  state.SystemState = record->Capabilities.SystemWake;
  NTSTATUS status = PoRequestPowerIrp(record->PhysicalDevice, IRP_MN_WAIT_WAKE, state,
                                      WaitWakeRequestDone, record, nullptr);
  if (status != STATUS_PENDING) {
    InterlockedExchange(&record->WaitWakeOutstanding, 0);
    KeSetEvent(&record->NoWaitWakeEvent, 0, false);
  }
  return status;
}

void CancelWaitWake(DEVICE_RECORD* record) {
  InterlockedExchange(&record->WaitWakeCancel, 1);
  IRP* irp = InterlockedExchangePointer(&record->WaitWakeIrp, static_cast<IRP*>(nullptr));
  if (irp == nullptr) return;
  IoCancelIrp(irp);
  if (InterlockedExchange(&record->WaitWakeCompletion, 1) == 1) {
    irp->IoStatus.Status = STATUS_CANCELLED;
    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

NTSTATUS HandleWaitWake(DEVICE_RECORD* record, IRP* irp) {
  InterlockedExchangePointer(&record->WaitWakeIrp, irp);
  if (InterlockedExchange(&record->WaitWakeCancel, 1) == 1 &&
      InterlockedCompareExchangePointer(&record->WaitWakeIrp, static_cast<IRP*>(nullptr), irp) ==
          irp) {
    // The cancel came first and the request is still ours: it never goes down.
    PoStartNextPowerIrp(irp);
    CompleteRequest(irp, STATUS_CANCELLED, 0);
    return STATUS_CANCELLED;
  }
  IoMarkIrpPending(irp);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, WaitWakeComplete, nullptr, true, true, true);
  PoCallDriver(record->LowerDevice, irp);
  return STATUS_PENDING;
}

// ---- requested device power, waited for ----

namespace {
void SignalPowerDone(DEVICE_OBJECT*, UCHAR, POWER_STATE, void* context, IO_STATUS_BLOCK*) {
  KeSetEvent(static_cast<KEVENT*>(context), 0, false);
}
}  // namespace

NTSTATUS RequestDevicePowerAndWait(DEVICE_RECORD* record, DEVICE_POWER_STATE state) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, false);
  POWER_STATE powerState;
  powerState.DeviceState = state;
  NTSTATUS status = PoRequestPowerIrp(record->PhysicalDevice, IRP_MN_SET_POWER, powerState,
                                      SignalPowerDone, &done, nullptr);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, false, nullptr);
  }
  return status;
}

NTSTATUS DispatchPower(DEVICE_OBJECT* device, IRP* irp) {
  DEVICE_RECORD* record = RecordOf(device);
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  UCHAR minor = stack->MinorFunction;
  if (minor == IRP_MN_WAIT_WAKE) return HandleWaitWake(record, irp);
  IoIncrement(record);
  if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) {
    if (stack->Parameters.Power.Type == SystemPowerState) {
      return SystemPower(record, irp, minor, stack->Parameters.Power.State.SystemState);
    }
    DEVICE_POWER_STATE target = stack->Parameters.Power.State.DeviceState;
    return minor == IRP_MN_SET_POWER ? SetDevicePower(record, irp, target)
                                     : QueryDevicePower(record, irp, target);
  }
  PoStartNextPowerIrp(irp);
  NTSTATUS status = PassDown(record, irp);
  IoDecrement(record);
  return status;
}

}  // namespace usbpipes
