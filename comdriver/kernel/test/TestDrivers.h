// Two-device stacks whose dispatch routines a test supplies, to exercise the I/O manager.
#pragma once

#include <functional>
#include <memory>

#include "comdriver/kernel/KernelApi.h"
#include "comdriver/kernel/PnpManager.h"

namespace kernel::testing {

using Dispatch = std::function<NTSTATUS(DEVICE_OBJECT*, IRP*)>;

// Every major function of each driver goes to the test's lambda.
class TwoDeviceStack {
 public:
  TwoDeviceStack() {
    lowerDriver_ = LoadDriver("lower", [](DRIVER_OBJECT* d, UNICODE_STRING*) {
      for (auto& f : d->MajorFunction) f = LowerDispatch;
      return STATUS_SUCCESS;
    });
    upperDriver_ = LoadDriver("upper", [](DRIVER_OBJECT* d, UNICODE_STRING*) {
      for (auto& f : d->MajorFunction) f = UpperDispatch;
      return STATUS_SUCCESS;
    });
    IoCreateDevice(&lowerDriver_->object, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, false, &lower);
    IoCreateDevice(&upperDriver_->object, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, false, &upper);
    lower->Flags &= ~DO_DEVICE_INITIALIZING;
    IoAttachDeviceToDeviceStack(upper, lower);
    upper->Flags &= ~DO_DEVICE_INITIALIZING;
    Lower() = nullptr;
    Upper() = nullptr;
  }

  static Dispatch& Lower() {
    static Dispatch dispatch;
    return dispatch;
  }
  static Dispatch& Upper() {
    static Dispatch dispatch;
    return dispatch;
  }

  DEVICE_OBJECT* lower = nullptr;
  DEVICE_OBJECT* upper = nullptr;

 private:
  static NTSTATUS LowerDispatch(DEVICE_OBJECT* d, IRP* irp) { return Lower()(d, irp); }
  // Without a test routine the upper device passes everything down untouched.
  static NTSTATUS UpperDispatch(DEVICE_OBJECT* d, IRP* irp) {
    if (Upper()) return Upper()(d, irp);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(d->attachedTo, irp);
  }
  std::unique_ptr<LoadedDriver> lowerDriver_;
  std::unique_ptr<LoadedDriver> upperDriver_;
};

inline NTSTATUS CompleteWith(IRP* irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

inline NTSTATUS PassDown(DEVICE_OBJECT* lower, IRP* irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

}  // namespace kernel::testing
