// The power manager: power requests travel with PoCallDriver; PoRequestPowerIrp sends a new one
// to the top of a device's stack and reports its outcome to a callback.
#include "comdriver/kernel/Kernel.h"
#include "comdriver/kernel/KernelApi.h"

namespace kernel {

namespace {

struct PowerRequest {
  DEVICE_OBJECT* target;
  UCHAR minor;
  POWER_STATE state;
  PREQUEST_POWER_COMPLETE completion;
  void* context;
};

NTSTATUS PowerRequestDone(DEVICE_OBJECT*, IRP* irp, void* context) {
  auto* request = static_cast<PowerRequest*>(context);
  IO_STATUS_BLOCK status = irp->IoStatus;
  IoFreeIrp(irp);
  if (request->completion != nullptr) {
    request->completion(request->target, request->minor, request->state, request->context, &status);
  }
  delete request;
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS PoCallDriver(DEVICE_OBJECT* device, IRP* irp) {
  return IoCallDriver(device, irp);
}

void PoStartNextPowerIrp(IRP*) {}

NTSTATUS PoRequestPowerIrp(DEVICE_OBJECT* device, UCHAR minor, POWER_STATE state,
                           PREQUEST_POWER_COMPLETE completion, void* context, IRP** outIrp) {
  if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER && minor != IRP_MN_WAIT_WAKE) {
    return STATUS_INVALID_PARAMETER;
  }
  DEVICE_OBJECT* top = IoGetAttachedDevice(device);
  IRP* irp =
      Kernel::Current().AllocateIrp(static_cast<CCHAR>(top->StackSize + 1), IrpOrigin::Driver);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IoSetNextIrpStackLocation(irp);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minor;
  if (minor == IRP_MN_WAIT_WAKE) {
    next->Parameters.WaitWake.PowerState = state.SystemState;
  } else {
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State = state;
  }
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  auto* request = new PowerRequest{device, minor, state, completion, context};
  IoSetCompletionRoutine(irp, PowerRequestDone, request, true, true, true);
  if (outIrp != nullptr) *outIrp = irp;
  PoCallDriver(top, irp);
  return STATUS_PENDING;
}

POWER_STATE PoSetPowerState(DEVICE_OBJECT* device, POWER_STATE_TYPE type, POWER_STATE state) {
  Kernel& k = Kernel::Current();
  POWER_STATE previous{};
  if (type == DevicePowerState) {
    previous.DeviceState = k.powerStates.count(device) ? k.powerStates[device] : PowerDeviceD0;
    k.powerStates[device] = state.DeviceState;
  }
  return previous;
}

}  // namespace kernel
