// PnP: start with configuration, the stop and remove handshakes drained by the outstanding
// I/O count, surprise removal and capabilities.
#include "comdriver/usb/DeviceRecord.h"

namespace usbpipes {

namespace {

void SetState(DEVICE_RECORD* record, bool DEVICE_RECORD::*flag, bool value) {
  KIRQL irql;
  KeAcquireSpinLock(&record->StateLock, &irql);
  record->*flag = value;
  KeReleaseSpinLock(&record->StateLock, irql);
}

void SetReadyState(DEVICE_RECORD* record, LONG state) {
  KIRQL irql;
  KeAcquireSpinLock(&record->StateLock, &irql);
  record->ReadyState = state;
  KeReleaseSpinLock(&record->StateLock, irql);
}

NTSTATUS Start(DEVICE_RECORD* record, IRP* irp) {
  NTSTATUS status = ForwardAndWait(record, irp);
  // A start of a started device keeps its configuration: transfers in flight use it.
  if (NT_SUCCESS(status) && !record->Started) status = ConfigureDevice(record);
  if (NT_SUCCESS(status)) {
    SetState(record, &DEVICE_RECORD::Started, true);
    SetReadyState(record, kWorking);
    InterlockedExchange(&record->WaitWakeCancel, 0);
    InterlockedExchange(&record->WaitWakeCompletion, 0);
    if (record->RemoteWakeCapable) ArmWaitWake(record);
  }
  CompleteRequest(irp, status, irp->IoStatus.Information);
  IoDecrement(record);
  return status;
}

NTSTATUS Remove(DEVICE_RECORD* record, IRP* irp) {
  if (!record->SurpriseRemoved) {
    SetReadyState(record, kRemoving);
    if (record->RemoteWakeCapable) CancelWaitWake(record);
    IoSetDeviceInterfaceState(&record->InterfaceLinkName, false);
  }
  SetState(record, &DEVICE_RECORD::Removed, true);
  AbortPipes(record, true);
  IoDecrement(record);  // this request's reference
  IoDecrement(record);  // the base reference
  KeWaitForSingleObject(&record->RemoveEvent, Executive, KernelMode, false, nullptr);
  KeWaitForSingleObject(&record->NoWaitWakeEvent, Executive, KernelMode, false, nullptr);
  FreeConfiguration(record);
  irp->IoStatus.Status = STATUS_SUCCESS;
  NTSTATUS status = PassDown(record, irp);
  IoDetachDevice(record->LowerDevice);
  RtlFreeUnicodeString(&record->InterfaceLinkName);
  IoDeleteDevice(record->OwnDevice);
  return status;
}

NTSTATUS Stop(DEVICE_RECORD* record, IRP* irp) {
  if (record->RemoteWakeCapable) CancelWaitWake(record);
  SetState(record, &DEVICE_RECORD::StopPending, false);
  NTSTATUS status = DeconfigureDevice(record);
  FreeConfiguration(record);
  if (!NT_SUCCESS(status)) {
    CompleteRequest(irp, status, 0);
  } else {
    SetState(record, &DEVICE_RECORD::Started, false);
    irp->IoStatus.Status = STATUS_SUCCESS;
    status = PassDown(record, irp);
  }
  IoDecrement(record);
  return status;
}

NTSTATUS QueryCapabilities(DEVICE_RECORD* record, IRP* irp) {
  DEVICE_CAPABILITIES* capabilities =
      IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
  NTSTATUS status;
  if (capabilities->Version < 1 || capabilities->Size < sizeof(DEVICE_CAPABILITIES)) {
    status = STATUS_UNSUCCESSFUL;
  } else {
    capabilities->SurpriseRemovalOK = 1;
    status = ForwardAndWait(record, irp);
    if (NT_SUCCESS(status)) {
      record->Capabilities = *capabilities;
      record->Capabilities.SurpriseRemovalOK = 1;
    }
  }
  CompleteRequest(irp, status, irp->IoStatus.Information);
  IoDecrement(record);
  return status;
}

}  // namespace

NTSTATUS DispatchPnp(DEVICE_OBJECT* device, IRP* irp) {
  DEVICE_RECORD* record = RecordOf(device);
  IoIncrement(record);
  NTSTATUS status;
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: return Start(record, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
      if (record->Started) {
        SetState(record, &DEVICE_RECORD::RemovePending, true);
        IoDecrement(record);
        KeWaitForSingleObject(&record->StopEvent, Executive, KernelMode, false, nullptr);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(record, irp);
      }
      break;
    case IRP_MN_REMOVE_DEVICE: return Remove(record, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      if (record->Started) SetState(record, &DEVICE_RECORD::RemovePending, false);
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    case IRP_MN_STOP_DEVICE: return Stop(record, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
      if (record->Started) SetState(record, &DEVICE_RECORD::StopPending, true);
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    case IRP_MN_CANCEL_STOP_DEVICE:
      if (record->Started) {
        status = ForwardAndWait(record, irp);
        if (NT_SUCCESS(status)) {
          SetState(record, &DEVICE_RECORD::StopPending, false);
          SetReadyState(record, kWorking);
        }
        CompleteRequest(irp, status, irp->IoStatus.Information);
        IoDecrement(record);
        return status;
      }
      break;
    case IRP_MN_QUERY_CAPABILITIES: return QueryCapabilities(record, irp);
    case IRP_MN_SURPRISE_REMOVAL:
      if (record->RemoteWakeCapable) CancelWaitWake(record);
      SetState(record, &DEVICE_RECORD::Removed, true);
      SetState(record, &DEVICE_RECORD::SurpriseRemoved, true);
      IoSetDeviceInterfaceState(&record->InterfaceLinkName, false);
      AbortPipes(record, true);
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    default: break;
  }
  status = PassDown(record, irp);
  IoDecrement(record);
  return status;
}

}  // namespace usbpipes
