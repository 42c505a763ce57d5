// Remove locks: a count of holds that lets removal wait until every hold is given back.
#include "comdriver/kernel/Kernel.h"
#include "comdriver/kernel/KernelApi.h"

namespace kernel {

void IoInitializeRemoveLock(IO_REMOVE_LOCK* lock, ULONG, ULONG, ULONG) {
  lock->removed = false;
  lock->ioCount = 1;
  KeInitializeEvent(&lock->removeEvent, NotificationEvent, false);
}

NTSTATUS IoAcquireRemoveLock(IO_REMOVE_LOCK* lock, void*) {
  InterlockedIncrement(&lock->ioCount);
  if (lock->removed) {
    if (InterlockedDecrement(&lock->ioCount) == 0) KeSetEvent(&lock->removeEvent, 0, false);
    return STATUS_DELETE_PENDING;
  }
  return STATUS_SUCCESS;
}

void IoReleaseRemoveLock(IO_REMOVE_LOCK* lock, void*) {
  LONG count = InterlockedDecrement(&lock->ioCount);
  if (count < 0) {
    Kernel::Current().checker().Report("a remove lock released more often than acquired");
    return;
  }
  if (count == 0) {
    if (!lock->removed) {
      Kernel::Current().checker().Report("a remove lock released more often than acquired");
    }
    KeSetEvent(&lock->removeEvent, 0, false);
  }
}

void IoReleaseRemoveLockAndWait(IO_REMOVE_LOCK* lock, void* tag) {
  lock->removed = true;
  // The hold taken at initialisation, then the caller's own.
  InterlockedDecrement(&lock->ioCount);
  IoReleaseRemoveLock(lock, tag);
  KeWaitForSingleObject(&lock->removeEvent, Executive, KernelMode, false, nullptr);
}

}  // namespace kernel
