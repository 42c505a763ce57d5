#include <string>
#include <vector>

#include "comdriver/kernel/KernelApi.h"
#include "comdriver/kernel/test/StrictKernel.h"

namespace kernel::testing {
namespace {

using SchedulerTest = StrictKernelTest;

std::vector<std::string>* g_log;

void LogDpc(KDPC*, void* context, void*, void*) {
  g_log->push_back(static_cast<const char*>(context));
}

LARGE_INTEGER Relative(LONGLONG ms) {
  LARGE_INTEGER due;
  due.QuadPart = -ms * 10'000;
  return due;
}

TEST_F(SchedulerTest, TimersFireInDueOrderAndTimeMovesOnlyWhenIdle) {
  std::vector<std::string> log;
  g_log = &log;
  KDPC late, early, now;
  KeInitializeDpc(&late, LogDpc, const_cast<char*>("late"));
  KeInitializeDpc(&early, LogDpc, const_cast<char*>("early"));
  KeInitializeDpc(&now, LogDpc, const_cast<char*>("now"));
  KTIMER lateTimer, earlyTimer;
  KeInitializeTimer(&lateTimer);
  KeInitializeTimer(&earlyTimer);
  KeSetTimer(&lateTimer, Relative(20), &late);
  KeSetTimer(&earlyTimer, Relative(10), &early);
  KeInsertQueueDpc(&now, nullptr, nullptr);
  machine.RunUntilIdle();
  EXPECT_EQ(machine.Now(), 0);
  EXPECT_EQ(log, std::vector<std::string>{"now"});
  machine.AdvanceMilliseconds(15);
  EXPECT_EQ(log, (std::vector<std::string>{"now", "early"}));
  EXPECT_EQ(machine.Now(), 15 * 10'000);
  machine.AdvanceMilliseconds(15);
  EXPECT_EQ(log, (std::vector<std::string>{"now", "early", "late"}));
}

TEST_F(SchedulerTest, CancelledTimerAndRemovedDpcNeverRun) {
  std::vector<std::string> log;
  g_log = &log;
  KDPC dpc;
  KeInitializeDpc(&dpc, LogDpc, const_cast<char*>("x"));
  KTIMER timer;
  KeInitializeTimer(&timer);
  KeSetTimer(&timer, Relative(5), &dpc);
  EXPECT_TRUE(KeCancelTimer(&timer));
  EXPECT_FALSE(KeCancelTimer(&timer));
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
  machine.AdvanceMilliseconds(10);
  EXPECT_TRUE(log.empty());
}

TEST_F(SchedulerTest, PeriodicTimerFiresEachPeriod) {
  std::vector<std::string> log;
  g_log = &log;
  KDPC dpc;
  KeInitializeDpc(&dpc, LogDpc, const_cast<char*>("tick"));
  KTIMER timer;
  KeInitializeTimer(&timer);
  KeSetTimerEx(&timer, Relative(10), 10, &dpc);
  machine.AdvanceMilliseconds(35);
  EXPECT_EQ(log.size(), 3u);
  KeCancelTimer(&timer);
}

TEST_F(SchedulerTest, PassiveWaitRunsTheQueueThenLetsTimePassUntilSignalled) {
  static KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, false);
  KDPC dpc;
  KeInitializeDpc(
      &dpc, [](KDPC*, void*, void*, void*) { KeSetEvent(&event, 0, false); }, nullptr);
  KTIMER timer;
  KeInitializeTimer(&timer);
  KeSetTimer(&timer, Relative(250), &dpc);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, false, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(machine.Now(), 250 * 10'000);
  EXPECT_EQ(KeReadStateEvent(&event), 0);  // a synchronization event resets when it satisfies
}

TEST_F(SchedulerTest, WaitWithTimeoutReturnsTimeoutAtItsDeadline) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  LARGE_INTEGER timeout = Relative(100);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, false, &timeout), STATUS_TIMEOUT);
  EXPECT_EQ(machine.Now(), 100 * 10'000);
}

void Work(DEVICE_OBJECT*, void* context) {
  g_log->push_back(KeGetCurrentIrql() == PASSIVE_LEVEL ? "passive" : "raised");
  IoFreeWorkItem(static_cast<IO_WORKITEM*>(context));
}

TEST_F(SchedulerTest, WorkItemsRunAtPassiveLevelInQueueOrder) {
  std::vector<std::string> log;
  g_log = &log;
  DEVICE_OBJECT device{};
  IO_WORKITEM* item = IoAllocateWorkItem(&device);
  IoQueueWorkItem(item, Work, DelayedWorkQueue, item);
  machine.RunUntilIdle();
  EXPECT_EQ(log, std::vector<std::string>{"passive"});
}

}  // namespace
}  // namespace kernel::testing
