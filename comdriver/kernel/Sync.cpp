// Events, spin locks, levels and waits.
#include "comdriver/kernel/Kernel.h"
#include "comdriver/kernel/KernelApi.h"

namespace kernel {

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, bool state) {
  event->Header.Type = type;
  event->Header.SignalState = state ? 1 : 0;
}

LONG KeSetEvent(KEVENT* event, LONG, bool) {
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 1;
  return previous;
}

void KeClearEvent(KEVENT* event) {
  event->Header.SignalState = 0;
}

LONG KeResetEvent(KEVENT* event) {
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 0;
  return previous;
}

LONG KeReadStateEvent(KEVENT* event) {
  return event->Header.SignalState;
}

void KeInitializeSpinLock(KSPIN_LOCK* lock) {
  *lock = KSPIN_LOCK{};
}

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql) {
  Kernel& k = Kernel::Current();
  if (lock->held) {
    k.checker().Report("a spin lock acquired while already held (it would never be released)");
  }
  lock->held = true;
  ++k.spinLocksHeld;
  *oldIrql = k.Irql();
  if (k.Irql() < DISPATCH_LEVEL) k.SetIrql(DISPATCH_LEVEL);
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL newIrql) {
  Kernel& k = Kernel::Current();
  if (!lock->held) {
    k.checker().Report("a spin lock released twice or released without being held");
    return;
  }
  lock->held = false;
  --k.spinLocksHeld;
  k.SetIrql(newIrql);
}

KIRQL KeGetCurrentIrql() {
  return Kernel::Current().Irql();
}

void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql) {
  Kernel& k = Kernel::Current();
  *oldIrql = k.Irql();
  if (newIrql < k.Irql()) k.checker().Report("KeRaiseIrql to a lower level");
  k.SetIrql(newIrql);
}

void KeLowerIrql(KIRQL newIrql) {
  Kernel::Current().SetIrql(newIrql);
}

NTSTATUS KeWaitForSingleObject(void* object, KWAIT_REASON, CCHAR, bool, LARGE_INTEGER* timeout) {
  return Kernel::Current().Wait(static_cast<DISPATCHER_HEADER*>(object), timeout);
}

void KeQuerySystemTime(LARGE_INTEGER* time) {
  time->QuadPart = Kernel::Current().Now();
}

}  // namespace kernel
