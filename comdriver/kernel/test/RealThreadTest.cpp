// The real-thread mode: a worker thread runs the queue and the timers on the real clock while
// the calling thread waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comdriver/kernel/Kernel.h"
#include "comdriver/kernel/KernelApi.h"
#include "comdriver/kernel/UserIo.h"
#include "comdriver/kernel/test/TestDrivers.h"

namespace kernel::testing {
namespace {

KEVENT g_fired;

TEST(RealThreadMode, ATimerFiresOnTheWorkerAndEndsAWaitOnTheCallingThread) {
  Kernel machine(SchedulerMode::RealThreads);
  auto lock = machine.Enter();
  KeInitializeEvent(&g_fired, NotificationEvent, false);
  KDPC dpc;
  KeInitializeDpc(
      &dpc, [](KDPC*, void*, void*, void*) { KeSetEvent(&g_fired, 0, false); }, nullptr);
  KTIMER timer;
  KeInitializeTimer(&timer);
  LARGE_INTEGER due;
  due.QuadPart = -20 * 10'000;  // 20 ms
  KeSetTimer(&timer, due, &dpc);
  EXPECT_EQ(KeWaitForSingleObject(&g_fired, Executive, KernelMode, false, nullptr), STATUS_SUCCESS);
  EXPECT_GE(machine.Now(), 20 * 10'000);
  machine.CheckTearDown();
  EXPECT_THAT(machine.checker().Violations(), ::testing::IsEmpty());
}

TEST(RealThreadMode, ARequestCompletedByADeviceCompletionReachesTheWaitingApplication) {
  Kernel machine(SchedulerMode::RealThreads);
  auto lock = machine.Enter();
  TwoDeviceStack stack;
  stack.Lower() = [&](DEVICE_OBJECT*, IRP* irp) {
    IoMarkIrpPending(irp);
    Kernel::Current().QueueDeviceCompletion([irp] { CompleteWith(irp, STATUS_SUCCESS, 5); });
    return STATUS_PENDING;
  };
  auto file = MakeUserFile(stack.lower, u"");
  auto read = SubmitRead(*file, 8);
  EXPECT_EQ(WaitUserRequest(*read), STATUS_SUCCESS);
  EXPECT_EQ(read->information, 5u);
  machine.CheckTearDown();
  EXPECT_THAT(machine.checker().Violations(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kernel::testing
