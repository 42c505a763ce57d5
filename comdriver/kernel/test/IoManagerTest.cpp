#include <vector>

#include "comdriver/kernel/KernelApi.h"
#include "comdriver/kernel/UserIo.h"
#include "comdriver/kernel/test/StrictKernel.h"
#include "comdriver/kernel/test/TestDrivers.h"

namespace kernel::testing {
namespace {

using IoManagerTest = StrictKernelTest;

NTSTATUS PendAndCompleteLater(IRP* irp, NTSTATUS status, ULONG_PTR information) {
  IoMarkIrpPending(irp);
  Kernel::Current().QueueDeviceCompletion(
      [irp, status, information] { CompleteWith(irp, status, information); });
  return STATUS_PENDING;
}

struct RoutineLog {
  std::vector<std::string> calls;
};

NTSTATUS PropagatingRoutine(DEVICE_OBJECT*, IRP* irp, void* context) {
  static_cast<RoutineLog*>(context)->calls.push_back("routine");
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

TEST_F(IoManagerTest, ApplicationReadCompletesThroughAPendingLowerDriver) {
  TwoDeviceStack stack;
  RoutineLog log;
  stack.Upper() = [&](DEVICE_OBJECT*, IRP* irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, PropagatingRoutine, &log, true, true, true);
    return IoCallDriver(stack.lower, irp);
  };
  stack.Lower() = [&](DEVICE_OBJECT*, IRP* irp) {
    return PendAndCompleteLater(irp, STATUS_SUCCESS, 7);
  };
  auto file = MakeUserFile(stack.lower, u"");
  auto read = SubmitRead(*file, 16);
  EXPECT_EQ(read->dispatchStatus, STATUS_PENDING);
  EXPECT_FALSE(read->done);
  EXPECT_EQ(WaitUserRequest(*read), STATUS_SUCCESS);
  EXPECT_EQ(read->information, 7u);
  EXPECT_EQ(log.calls.size(), 1u);
}

struct InvokeCase {
  NTSTATUS status;
  bool cancel;
  bool onSuccess, onError, onCancel;
  bool expectCalled;
};

class CompletionRoutineInvocation : public IoManagerTest,
                                    public ::testing::WithParamInterface<InvokeCase> {};

NTSTATUS CountingRoutine(DEVICE_OBJECT*, IRP* irp, void* context) {
  ++*static_cast<int*>(context);
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

TEST_P(CompletionRoutineInvocation, FollowsTheFlagsItWasSetWith) {
  const InvokeCase& c = GetParam();
  TwoDeviceStack stack;
  int called = 0;
  stack.Upper() = [&](DEVICE_OBJECT*, IRP* irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, CountingRoutine, &called, c.onSuccess, c.onError, c.onCancel);
    return IoCallDriver(stack.lower, irp);
  };
  stack.Lower() = [&](DEVICE_OBJECT*, IRP* irp) {
    irp->Cancel = c.cancel;
    return CompleteWith(irp, c.status);
  };
  auto file = MakeUserFile(stack.lower, u"");
  auto request = SubmitCreate(*file);
  EXPECT_TRUE(request->done);
  EXPECT_EQ(request->status, c.status);
  EXPECT_EQ(called, c.expectCalled ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, CompletionRoutineInvocation,
    ::testing::Values(InvokeCase{STATUS_SUCCESS, false, true, false, false, true},
                      InvokeCase{STATUS_SUCCESS, false, false, true, true, false},
                      InvokeCase{STATUS_UNSUCCESSFUL, false, false, true, false, true},
                      InvokeCase{STATUS_UNSUCCESSFUL, false, true, false, false, false},
                      InvokeCase{STATUS_CANCELLED, true, false, false, true, true},
                      InvokeCase{STATUS_CANCELLED, false, false, false, true, false}));

NTSTATUS KeepRequest(DEVICE_OBJECT*, IRP*, void* context) {
  KeSetEvent(static_cast<KEVENT*>(context), 0, false);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IoManagerTest, MoreProcessingRequiredHandsTheRequestBackToItsAllocator) {
  TwoDeviceStack stack;
  stack.Lower() = [&](DEVICE_OBJECT*, IRP* irp) {
    return PendAndCompleteLater(irp, STATUS_SUCCESS, 3);
  };
  IRP* irp = IoAllocateIrp(stack.lower->StackSize, false);
  ASSERT_NE(irp, nullptr);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, false);
  IoSetCompletionRoutine(irp, KeepRequest, &done, true, true, true);
  EXPECT_EQ(IoCallDriver(stack.lower, irp), STATUS_PENDING);
  KeWaitForSingleObject(&done, Executive, KernelMode, false, nullptr);
  EXPECT_EQ(irp->IoStatus.Information, 3u);
  IoFreeIrp(irp);
}

IRP* g_queued = nullptr;

void CancelQueued(DEVICE_OBJECT*, IRP* irp) {
  g_queued = nullptr;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  CompleteWith(irp, STATUS_CANCELLED);
}

TEST_F(IoManagerTest, CancelRunsTheCancelRoutineOnlyWhileItIsSet) {
  TwoDeviceStack stack;
  stack.Lower() = [&](DEVICE_OBJECT*, IRP* irp) {
    IoMarkIrpPending(irp);
    g_queued = irp;
    IoSetCancelRoutine(irp, CancelQueued);
    return STATUS_PENDING;
  };
  auto file = MakeUserFile(stack.lower, u"");
  auto first = SubmitRead(*file, 4);
  EXPECT_TRUE(CancelUserRequest(*first));
  EXPECT_TRUE(first->done);
  EXPECT_EQ(first->status, STATUS_CANCELLED);

  // Completed before the cancel: the cancel finds no routine and changes nothing.
  auto second = SubmitRead(*file, 4);
  IRP* irp = g_queued;
  ASSERT_NE(IoSetCancelRoutine(irp, nullptr), nullptr);
  CompleteWith(irp, STATUS_SUCCESS, 4);
  EXPECT_FALSE(CancelUserRequest(*second));
  EXPECT_EQ(second->status, STATUS_SUCCESS);
}

TEST_F(IoManagerTest, DeviceControlBuiltSynchronouslyCopiesTheOutputBack) {
  TwoDeviceStack stack;
  stack.Lower() = [&](DEVICE_OBJECT*, IRP* irp) {
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    buffer[0] = static_cast<UCHAR>(buffer[0] + 1);
    return PendAndCompleteLater(irp, STATUS_SUCCESS, 1);
  };
  UCHAR data[1] = {41};
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IO_STATUS_BLOCK ioStatus{};
  IRP* irp = IoBuildDeviceIoControlRequest(0x220000, stack.lower, data, 1, data, 1, false, &event,
                                           &ioStatus);
  ASSERT_EQ(IoCallDriver(stack.lower, irp), STATUS_PENDING);
  KeWaitForSingleObject(&event, Executive, KernelMode, false, nullptr);
  EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
  EXPECT_EQ(data[0], 42);
}

}  // namespace
}  // namespace kernel::testing
