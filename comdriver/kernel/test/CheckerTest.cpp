// Each misbehaviour a driver can commit, provoked once, must be reported by the checker.
#include <functional>
#include <string>

#include "comdriver/kernel/KernelApi.h"
#include "comdriver/kernel/UserIo.h"
#include "comdriver/kernel/test/StrictKernel.h"
#include "comdriver/kernel/test/TestDrivers.h"

namespace kernel::testing {
namespace {

class CheckerTest : public StrictKernelTest {
 protected:
  // Tears down, then expects the violation and nothing else.
  void ExpectOnly(const std::string& text) {
    machine.CheckTearDown();
    EXPECT_TRUE(machine.checker().Consume(text)) << "expected: " << text;
    EXPECT_THAT(machine.checker().Take(), ::testing::IsEmpty());
  }
};

void NoCancel(DEVICE_OBJECT*, IRP* irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
}

struct DispatchCase {
  const char* name;
  std::function<NTSTATUS(IRP*)> dispatch;
  const char* violation;
};

class DispatchViolation : public CheckerTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchViolation, IsReported) {
  TwoDeviceStack stack;
  stack.Lower() = [&](DEVICE_OBJECT*, IRP* irp) { return GetParam().dispatch(irp); };
  auto file = MakeUserFile(stack.lower, u"");
  file->device = stack.lower;  // straight to the misbehaving driver
  auto request = SubmitRead(*file, 1);
  ExpectOnly(GetParam().violation);
}

INSTANTIATE_TEST_SUITE_P(Rules, DispatchViolation,
                         ::testing::Values(DispatchCase{"CompletedTwice",
                                                        [](IRP* irp) {
                                                          irp->IoStatus.Status = STATUS_SUCCESS;
                                                          IoCompleteRequest(irp, 0);
                                                          IoCompleteRequest(irp, 0);
                                                          return STATUS_SUCCESS;
                                                        },
                                                        "completed twice"},
                                           DispatchCase{"CompletedWithCancelRoutine",
                                                        [](IRP* irp) {
                                                          IoSetCancelRoutine(irp, NoCancel);
                                                          irp->IoStatus.Status = STATUS_SUCCESS;
                                                          IoCompleteRequest(irp, 0);
                                                          return STATUS_SUCCESS;
                                                        },
                                                        "cancel routine is still set"},
                                           DispatchCase{"CompletedWithPending",
                                                        [](IRP* irp) {
                                                          irp->IoStatus.Status = STATUS_PENDING;
                                                          IoMarkIrpPending(irp);
                                                          IoCompleteRequest(irp, 0);
                                                          return STATUS_PENDING;
                                                        },
                                                        "completed with STATUS_PENDING"},
                                           DispatchCase{"PendingWithoutMark",
                                                        [](IRP* irp) {
                                                          Kernel::Current().QueueDeviceCompletion(
                                                              [irp] {
                                                                CompleteWith(irp, STATUS_SUCCESS);
                                                              });
                                                          return STATUS_PENDING;
                                                        },
                                                        "without IoMarkIrpPending"},
                                           DispatchCase{"MarkedButNotPending",
                                                        [](IRP* irp) {
                                                          IoMarkIrpPending(irp);
                                                          Kernel::Current().QueueDeviceCompletion(
                                                              [irp] {
                                                                CompleteWith(irp, STATUS_SUCCESS);
                                                              });
                                                          return STATUS_SUCCESS;
                                                        },
                                                        "marked a request pending"},
                                           DispatchCase{"StatusMismatch",
                                                        [](IRP* irp) {
                                                          CompleteWith(irp, STATUS_UNSUCCESSFUL);
                                                          return STATUS_SUCCESS;
                                                        },
                                                        "differs from the status"},
                                           DispatchCase{"LeftUncompleted",
                                                        [](IRP* irp) {
                                                          IoMarkIrpPending(irp);
                                                          return STATUS_PENDING;
                                                        },
                                                        "left uncompleted"}),
                         [](const auto& param) { return std::string(param.param.name); });

NTSTATUS ForgetsPendingReturned(DEVICE_OBJECT*, IRP*, void*) {
  return STATUS_SUCCESS;
}

TEST_F(CheckerTest, CompletionRoutineThatDoesNotPropagatePendingReturned) {
  TwoDeviceStack stack;
  stack.Upper() = [&](DEVICE_OBJECT*, IRP* irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, ForgetsPendingReturned, nullptr, true, true, true);
    return IoCallDriver(stack.lower, irp);
  };
  stack.Lower() = [&](DEVICE_OBJECT*, IRP* irp) {
    IoMarkIrpPending(irp);
    Kernel::Current().QueueDeviceCompletion([irp] { CompleteWith(irp, STATUS_SUCCESS); });
    return STATUS_PENDING;
  };
  auto file = MakeUserFile(stack.lower, u"");
  auto request = SubmitRead(*file, 1);
  WaitUserRequest(*request);
  ExpectOnly("PendingReturned not propagated");
}

TEST_F(CheckerTest, PassedDownWithCancelRoutineSet) {
  TwoDeviceStack stack;
  stack.Upper() = [&](DEVICE_OBJECT*, IRP* irp) {
    IoSetCancelRoutine(irp, NoCancel);
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(stack.lower, irp);
    return status;
  };
  stack.Lower() = [&](DEVICE_OBJECT*, IRP* irp) {
    IoSetCancelRoutine(irp, nullptr);
    return CompleteWith(irp, STATUS_SUCCESS);
  };
  auto file = MakeUserFile(stack.lower, u"");
  SubmitRead(*file, 1);
  ExpectOnly("with a cancel routine still set");
}

TEST_F(CheckerTest, PnpRequestNotStartedAsNotSupported) {
  TwoDeviceStack stack;
  stack.Lower() = [&](DEVICE_OBJECT*, IRP* irp) { return CompleteWith(irp, irp->IoStatus.Status); };
  IRP* irp = IoAllocateIrp(stack.lower->StackSize, false);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
  irp->IoStatus.Status = STATUS_SUCCESS;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  IoSetCompletionRoutine(
      irp, [](DEVICE_OBJECT*, IRP*, void*) { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr,
      true, true, true);
  IoCallDriver(stack.lower, irp);
  IoFreeIrp(irp);
  ExpectOnly("did not start as STATUS_NOT_SUPPORTED");
}

TEST_F(CheckerTest, DriverAllocatedRequestCompletedPastItsTop) {
  TwoDeviceStack stack;
  stack.Lower() = [&](DEVICE_OBJECT*, IRP* irp) { return CompleteWith(irp, STATUS_SUCCESS); };
  IRP* irp = IoAllocateIrp(stack.lower->StackSize, false);
  IoCallDriver(stack.lower, irp);
  IoFreeIrp(irp);
  ExpectOnly("completed past its top");
}

TEST_F(CheckerTest, RequestFreedWhileALowerDriverHoldsIt) {
  TwoDeviceStack stack;
  IRP* held = nullptr;
  stack.Lower() = [&](DEVICE_OBJECT*, IRP* irp) {
    IoMarkIrpPending(irp);
    held = irp;
    return STATUS_PENDING;
  };
  IRP* irp = IoAllocateIrp(stack.lower->StackSize, false);
  IoCallDriver(stack.lower, irp);
  IoFreeIrp(irp);
  ExpectOnly("freed while still in use");
}

TEST_F(CheckerTest, DeviceDeletedTwice) {
  TwoDeviceStack stack;
  IoDetachDevice(stack.lower);
  IoDeleteDevice(stack.upper);
  IoDeleteDevice(stack.upper);
  ExpectOnly("deleted twice");
}

TEST_F(CheckerTest, DeviceLeftInitialisingAfterAddDevice) {
  TwoDeviceStack stack;
  auto driver = LoadDriver("sloppy", [](DRIVER_OBJECT* d, UNICODE_STRING*) {
    d->DriverExtension->AddDevice = [](DRIVER_OBJECT* self, DEVICE_OBJECT* pdo) {
      DEVICE_OBJECT* device;
      IoCreateDevice(self, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, false, &device);
      IoAttachDeviceToDeviceStack(device, pdo);
      return STATUS_SUCCESS;
    };
    return STATUS_SUCCESS;
  });
  PnpAddDevice(*driver, stack.lower);
  ExpectOnly("left DO_DEVICE_INITIALIZING set");
}

TEST_F(CheckerTest, RemoveLockReleasedMoreOftenThanAcquired) {
  IO_REMOVE_LOCK lock;
  IoInitializeRemoveLock(&lock, 0, 1, 10);
  ASSERT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);
  IoReleaseRemoveLock(&lock, nullptr);
  IoReleaseRemoveLock(&lock, nullptr);
  ExpectOnly("released more often than acquired");
}

TEST_F(CheckerTest, SpinLockReleasedTwice) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL irql;
  KeAcquireSpinLock(&lock, &irql);
  KeReleaseSpinLock(&lock, irql);
  KeReleaseSpinLock(&lock, irql);
  ExpectOnly("released twice");
}

TEST_F(CheckerTest, SpinLockHeldAcrossAWait) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, true);
  KIRQL irql;
  KeAcquireSpinLock(&lock, &irql);
  KeLowerIrql(PASSIVE_LEVEL);  // a driver that lowers by hand and then waits
  KeWaitForSingleObject(&event, Executive, KernelMode, false, nullptr);
  KeReleaseSpinLock(&lock, irql);
  ExpectOnly("held across a wait");
}

KEVENT g_never;

TEST_F(CheckerTest, BlockingWaitInADpc) {
  KeInitializeEvent(&g_never, NotificationEvent, false);
  KDPC dpc;
  KeInitializeDpc(
      &dpc,
      [](KDPC*, void*, void*, void*) {
        KeWaitForSingleObject(&g_never, Executive, KernelMode, false, nullptr);
      },
      nullptr);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  machine.RunUntilIdle();
  ExpectOnly("blocking wait at DISPATCH_LEVEL");
}

TEST_F(CheckerTest, WaitThatCanNeverBeSatisfied) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, false, nullptr), STATUS_TIMEOUT);
  ExpectOnly("can never be satisfied");
}

TEST_F(CheckerTest, PartialMdlRebuiltWhileMapped) {
  static unsigned char buffer[8192];
  MDL* source = IoAllocateMdl(buffer, sizeof buffer, false, false, nullptr);
  MmBuildMdlForNonPagedPool(source);
  MDL* partial = IoAllocateMdl(buffer, sizeof buffer, false, false, nullptr);
  IoBuildPartialMdl(source, partial, buffer, 64);
  MmGetSystemAddressForMdlSafe(partial, NormalPagePriority);
  IoBuildPartialMdl(source, partial, buffer + 64, 64);
  IoFreeMdl(partial);
  IoFreeMdl(source);
  ExpectOnly("rebuilt while still mapped");
}

}  // namespace
}  // namespace kernel::testing
