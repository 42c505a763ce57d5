// DPCs, timers and work items: all run by the scheduler of the current Kernel.
#include "comdriver/kernel/Kernel.h"
#include "comdriver/kernel/KernelApi.h"

namespace kernel {

constexpr LONG kTimerType = 8;

void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, void* context) {
  *dpc = KDPC{};
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = context;
}

bool KeInsertQueueDpc(KDPC* dpc, void* argument1, void* argument2) {
  if (dpc->inserted) return false;
  dpc->inserted = true;
  dpc->SystemArgument1 = argument1;
  dpc->SystemArgument2 = argument2;
  Kernel::Current().QueueDpc(dpc);
  return true;
}

bool KeRemoveQueueDpc(KDPC* dpc) {
  return Kernel::Current().RemoveDpc(dpc);
}

void KeInitializeTimer(KTIMER* timer) {
  *timer = KTIMER{};
  timer->Header.Type = kTimerType;
}

bool KeSetTimerEx(KTIMER* timer, LARGE_INTEGER dueTime, LONG periodMs, KDPC* dpc) {
  Kernel& k = Kernel::Current();
  bool wasInserted = k.CancelTimer(timer);
  timer->Header.SignalState = 0;
  timer->dueTime = dueTime.QuadPart < 0 ? k.Now() - dueTime.QuadPart : dueTime.QuadPart;
  timer->period = periodMs;
  timer->dpc = dpc;
  timer->inserted = true;
  k.InsertTimer(timer);
  return wasInserted;
}

bool KeSetTimer(KTIMER* timer, LARGE_INTEGER dueTime, KDPC* dpc) {
  return KeSetTimerEx(timer, dueTime, 0, dpc);
}

bool KeCancelTimer(KTIMER* timer) {
  return Kernel::Current().CancelTimer(timer);
}

bool KeReadStateTimer(KTIMER* timer) {
  return timer->Header.SignalState != 0;
}

IO_WORKITEM* IoAllocateWorkItem(DEVICE_OBJECT* device) {
  return Kernel::Current().AllocateWorkItem(device);
}

void IoQueueWorkItem(IO_WORKITEM* item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE,
                     void* context) {
  Kernel::Current().QueueWorkItem(item, routine, context);
}

void IoFreeWorkItem(IO_WORKITEM* item) {
  Kernel::Current().FreeWorkItem(item);
}

}  // namespace kernel
