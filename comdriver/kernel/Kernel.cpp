#include "comdriver/kernel/Kernel.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "comdriver/kernel/KernelApi.h"

namespace kernel {

namespace {
Kernel* g_current = nullptr;
}  // namespace

struct Kernel::WorkItemRecord {
  DEVICE_OBJECT* device;
  bool queued = false;
};

Kernel::Kernel(SchedulerMode mode) : previous_(g_current), mode_(mode) {
  g_current = this;
  if (mode_ == SchedulerMode::RealThreads) worker_ = std::thread([this] { WorkerLoop(); });
}

Kernel::~Kernel() {
  if (worker_.joinable()) {
    {
      std::lock_guard lock(giant_);
      stopping_ = true;
      changed_.notify_all();
    }
    worker_.join();
  }
  for (auto& [block, size] : pool_) ::operator delete(block);
  g_current = previous_;
}

Kernel& Kernel::Current() {
  if (g_current == nullptr) std::abort();  // driver code run without a machine
  return *g_current;
}

bool Kernel::HasCurrent() {
  return g_current != nullptr;
}

// ---- scheduler ----

LONGLONG Kernel::Now() const {
  if (mode_ == SchedulerMode::Deterministic) return now_;
  auto elapsed = std::chrono::steady_clock::now() - start_;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
}

void Kernel::Changed() {
  if (mode_ == SchedulerMode::RealThreads) changed_.notify_all();
}

void Kernel::Block(const LONGLONG* until) {
  if (until == nullptr) {
    changed_.wait(giant_);
    return;
  }
  LONGLONG remaining = *until - Now();
  if (remaining > 0) changed_.wait_for(giant_, std::chrono::nanoseconds(remaining * 100));
}

void Kernel::WorkerLoop() {
  std::unique_lock lock(giant_);
  while (!stopping_) {
    if (RunOne() || FireNextTimer(Now())) {
      changed_.notify_all();
      continue;
    }
    if (timers_.empty()) {
      Block(nullptr);
    } else {
      LONGLONG due = timers_.begin()->first;
      Block(&due);
    }
  }
}

NTSTATUS Kernel::WaitFromOutside(DISPATCHER_HEADER* object, bool blocking, bool hasDeadline,
                                 LONGLONG deadline) {
  for (;;) {
    if (object->SignalState > 0) {
      Satisfy(object);
      return STATUS_SUCCESS;
    }
    if (!blocking || (hasDeadline && Now() >= deadline)) return STATUS_TIMEOUT;
    Block(hasDeadline ? &deadline : nullptr);
  }
}

void Kernel::QueueDeviceCompletion(std::function<void()> routine) {
  queue_.push_back({DISPATCH_LEVEL, std::move(routine)});
  Changed();
}

void Kernel::QueuePassive(std::function<void()> routine) {
  queue_.push_back({PASSIVE_LEVEL, std::move(routine)});
  Changed();
}

void Kernel::QueueDpc(KDPC* dpc) {
  ULONGLONG serial = ++dpcSerial_;
  dpc->queueSerial = serial;
  liveDpcs_[serial] = dpc;
  queue_.push_back({DISPATCH_LEVEL, [this, serial] {
                      auto found = liveDpcs_.find(serial);
                      if (found == liveDpcs_.end()) return;
                      KDPC* queued = found->second;
                      liveDpcs_.erase(found);
                      queued->inserted = false;
                      queued->DeferredRoutine(queued, queued->DeferredContext,
                                              queued->SystemArgument1, queued->SystemArgument2);
                    }});
  Changed();
}

bool Kernel::RemoveDpc(KDPC* dpc) {
  if (!dpc->inserted) return false;
  liveDpcs_.erase(dpc->queueSerial);
  dpc->inserted = false;
  return true;
}

void Kernel::InsertTimer(KTIMER* timer) {
  timer->serial = ++timerSerial_;
  liveTimers_[timer->serial] = timer;
  timers_.emplace(timer->dueTime, timer->serial);
  Changed();
}

bool Kernel::CancelTimer(KTIMER* timer) {
  bool wasInserted = timer->inserted;
  if (wasInserted) liveTimers_.erase(timer->serial);
  timer->inserted = false;
  return wasInserted;
}

void Kernel::RunItem(QueuedItem item) {
  KIRQL saved = irql_;
  irql_ = item.irql;
  int heldBefore = spinLocksHeld;
  if (item.irql >= DISPATCH_LEVEL) ++dpcDepth;
  item.routine();
  if (item.irql >= DISPATCH_LEVEL) --dpcDepth;
  if (spinLocksHeld != heldBefore) {
    checker_.Report("a DPC, work item or device completion returned holding a spin lock");
  }
  irql_ = saved;
}

bool Kernel::RunOne() {
  if (frames.empty() && completionDepth == 0 && dpcDepth == 0) {
    freedIrps_.clear();
    freedRecords_.clear();
  }
  if (queue_.empty()) return false;
  QueuedItem item = std::move(queue_.front());
  queue_.pop_front();
  RunItem(std::move(item));
  return true;
}

void Kernel::RunUntilIdle() {
  while (RunOne()) {
  }
}

bool Kernel::FireNextTimer(LONGLONG limit) {
  while (!timers_.empty()) {
    auto first = timers_.begin();
    if (first->first > limit) return false;
    LONGLONG due = first->first;
    ULONGLONG serial = first->second;
    timers_.erase(first);
    auto live = liveTimers_.find(serial);
    if (live == liveTimers_.end()) continue;  // cancelled or re-set
    KTIMER* timer = live->second;
    liveTimers_.erase(live);
    if (due > now_) now_ = due;
    timer->inserted = false;
    timer->Header.SignalState = 1;
    if (timer->period > 0) {
      timer->dueTime = due + LONGLONG{timer->period} * 10'000;
      timer->inserted = true;
      InsertTimer(timer);
    }
    if (timer->dpc != nullptr) KeInsertQueueDpc(timer->dpc, nullptr, nullptr);
    return true;
  }
  return false;
}

void Kernel::AdvanceTime(LONGLONG ticks) {
  if (mode_ == SchedulerMode::RealThreads) {
    // Real time passes by itself: wait it out while the worker runs what falls due.
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, false);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -ticks;
    Wait(&never.Header, &timeout);
    return;
  }
  LONGLONG target = now_ + ticks;
  for (;;) {
    RunUntilIdle();
    if (!FireNextTimer(target)) break;
  }
  now_ = target;
}

void Kernel::Satisfy(DISPATCHER_HEADER* object) {
  if (object->Type == SynchronizationEvent) object->SignalState = 0;
}

NTSTATUS Kernel::Wait(DISPATCHER_HEADER* object, const LARGE_INTEGER* timeout) {
  bool blocking = timeout == nullptr || timeout->QuadPart != 0;
  if (blocking && (irql_ >= DISPATCH_LEVEL || completionDepth > 0 || dpcDepth > 0)) {
    checker_.Report("a blocking wait at DISPATCH_LEVEL, in a completion routine or in a DPC");
    if (object->SignalState > 0) {
      Satisfy(object);
      return STATUS_SUCCESS;
    }
    return STATUS_TIMEOUT;
  }
  if (blocking && spinLocksHeld > 0) checker_.Report("a spin lock held across a wait");
  bool hasDeadline = timeout != nullptr;
  LONGLONG deadline = 0;
  if (hasDeadline) deadline = timeout->QuadPart < 0 ? Now() - timeout->QuadPart : timeout->QuadPart;
  bool realThreads = mode_ == SchedulerMode::RealThreads;
  // Outside the worker, the worker runs the queue: this thread only waits.
  if (realThreads && !OnWorker()) return WaitFromOutside(object, blocking, hasDeadline, deadline);
  for (;;) {
    if (object->SignalState > 0) {
      Satisfy(object);
      return STATUS_SUCCESS;
    }
    if (!blocking) return STATUS_TIMEOUT;
    if (RunOne()) continue;
    if (realThreads) {
      // The worker itself waits (a work item): it keeps running what falls due meanwhile.
      if (FireNextTimer(Now())) continue;
      if (hasDeadline && Now() >= deadline) return STATUS_TIMEOUT;
      LONGLONG until = timers_.empty() ? deadline : timers_.begin()->first;
      if (hasDeadline && deadline < until) until = deadline;
      Block(timers_.empty() && !hasDeadline ? nullptr : &until);
      continue;
    }
    if (FireNextTimer(hasDeadline ? deadline : INT64_MAX)) continue;
    if (hasDeadline) {
      if (deadline > now_) now_ = deadline;
      return STATUS_TIMEOUT;
    }
    checker_.Report("a wait that can never be satisfied: nothing is queued and no timer is set");
    return STATUS_TIMEOUT;
  }
}

// ---- requests ----

IRP* Kernel::AllocateIrp(CCHAR stackSize, IrpOrigin origin) {
  if (stackSize < 1) {
    checker_.Report("a request allocated without stack locations");
    return nullptr;
  }
  if (ShouldFail(Fault::Allocation)) return nullptr;
  auto irp = std::make_unique<IRP>();
  auto record = std::make_unique<IrpRecord>();
  record->origin = origin;
  record->stack = std::make_unique<IO_STACK_LOCATION[]>(static_cast<size_t>(stackSize));
  record->pendingUnmarked.assign(static_cast<size_t>(stackSize), false);
  irp->stack = record->stack.get();
  irp->StackCount = stackSize;
  irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
  IRP* raw = irp.get();
  irps_[raw] = std::move(irp);
  irpRecords_[raw] = std::move(record);
  return raw;
}

IrpRecord* Kernel::Record(IRP* irp) {
  auto found = irpRecords_.find(irp);
  return found == irpRecords_.end() ? nullptr : found->second.get();
}

bool Kernel::WasFreed(IRP* irp) const {
  for (const auto& freed : freedIrps_) {
    if (freed.get() == irp) return true;
  }
  return false;
}

void Kernel::FreeIrp(IRP* irp) {
  auto found = irps_.find(irp);
  if (found == irps_.end()) {
    checker_.Report(WasFreed(irp) ? "a request freed twice" : "freeing a request never allocated");
    return;
  }
  IrpRecord* record = Record(irp);
  if (record->state == IrpState::Dispatched || record->state == IrpState::Completing) {
    checker_.Report("a request freed while still in use by a driver: " + record->description);
  }
  if (irp->CancelRoutine != nullptr && record->state != IrpState::Completed) {
    checker_.Report("a request freed with its cancel routine set");
  }
  for (MDL* mdl : record->ownedMdls) FreeMdl(mdl);
  for (DispatchFrame* frame : frames) {
    if (frame->irp == irp) frame->irp = nullptr;
  }
  freedIrps_.push_back(std::move(found->second));
  irps_.erase(found);
  auto recordEntry = irpRecords_.find(irp);
  freedRecords_.push_back(std::move(recordEntry->second));
  irpRecords_.erase(recordEntry);
}

// ---- memory ----

MDL* Kernel::AllocateMdl(USHORT pages) {
  if (ShouldFail(Fault::Allocation)) return nullptr;
  auto mdl = std::make_unique<MDL>();
  mdl->Size = pages;
  MDL* raw = mdl.get();
  mdls_[raw] = std::move(mdl);
  return raw;
}

void Kernel::FreeMdl(MDL* mdl) {
  auto found = mdls_.find(mdl);
  if (found == mdls_.end()) {
    checker_.Report("freeing an MDL that is not allocated");
    return;
  }
  if (mdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) {
    checker_.Report("a partial MDL freed while still mapped (MmUnmapLockedPages missing)");
  }
  mdls_.erase(found);
}

void* Kernel::AllocatePool(size_t bytes) {
  if (ShouldFail(Fault::Allocation)) return nullptr;
  void* block = ::operator new(bytes == 0 ? 1 : bytes);
  std::memset(block, 0xCD, bytes);  // pool memory is not zeroed
  pool_[block] = bytes;
  return block;
}

void Kernel::FreePool(void* block) {
  auto found = pool_.find(block);
  if (found == pool_.end()) {
    checker_.Report("freeing a pool block that is not allocated");
    return;
  }
  pool_.erase(found);
  ::operator delete(block);
}

// ---- devices ----

DEVICE_OBJECT* Kernel::CreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, ULONG type,
                                    ULONG characteristics) {
  if (ShouldFail(Fault::CreateDevice) || ShouldFail(Fault::Allocation)) return nullptr;
  auto device = std::make_unique<DEVICE_OBJECT>();
  auto extension = std::make_unique<unsigned char[]>(extensionSize == 0 ? 1 : extensionSize);
  device->DriverObject = driver;
  device->DeviceExtension = extensionSize == 0 ? nullptr : extension.get();
  device->DeviceType = type;
  device->Characteristics = characteristics;
  device->Flags = DO_DEVICE_INITIALIZING;
  device->StackSize = 1;
  device->serial = nextSerial++;
  device->NextDevice = driver->DeviceObject;
  driver->DeviceObject = device.get();
  extensions_.push_back(std::move(extension));
  devices_.push_back(std::move(device));
  return devices_.back().get();
}

void Kernel::DeleteDevice(DEVICE_OBJECT* device) {
  if (device->deleted) {
    checker_.Report("a device deleted twice");
    return;
  }
  if (device->attachedTo != nullptr) {
    checker_.Report("a device deleted while still attached to the device below");
  }
  device->deleted = true;
  DEVICE_OBJECT** link = &device->DriverObject->DeviceObject;
  while (*link != nullptr && *link != device) link = &(*link)->NextDevice;
  if (*link == device) *link = device->NextDevice;
}

// ---- work items ----

IO_WORKITEM* Kernel::AllocateWorkItem(DEVICE_OBJECT* device) {
  if (ShouldFail(Fault::Allocation)) return nullptr;
  auto record = std::make_unique<WorkItemRecord>();
  record->device = device;
  auto* handle = reinterpret_cast<IO_WORKITEM*>(record.get());
  workItems_[handle] = std::move(record);
  return handle;
}

void Kernel::QueueWorkItem(IO_WORKITEM* item, PIO_WORKITEM_ROUTINE routine, void* context) {
  auto found = workItems_.find(item);
  if (found == workItems_.end()) {
    checker_.Report("queueing a work item that is not allocated");
    return;
  }
  if (found->second->queued) {
    checker_.Report("a work item queued twice");
    return;
  }
  found->second->queued = true;
  QueuePassive([this, item, routine, context] {
    auto live = workItems_.find(item);
    if (live == workItems_.end()) return;
    live->second->queued = false;
    routine(live->second->device, context);
  });
}

void Kernel::FreeWorkItem(IO_WORKITEM* item) {
  auto found = workItems_.find(item);
  if (found == workItems_.end()) {
    checker_.Report("freeing a work item that is not allocated");
    return;
  }
  if (found->second->queued) checker_.Report("a work item freed while still queued");
  workItems_.erase(found);
}

// ---- faults ----

void Kernel::InjectFault(Fault fault, int count, int skip) {
  faults_[fault] = {skip, count};
}

bool Kernel::ShouldFail(Fault fault) {
  auto found = faults_.find(fault);
  if (found == faults_.end()) return false;
  auto& [skip, count] = found->second;
  if (skip > 0) {
    --skip;
    return false;
  }
  if (count > 0) {
    --count;
    if (count == 0) faults_.erase(found);
    return true;
  }
  faults_.erase(found);
  return false;
}

// ---- tear-down ----

void Kernel::CheckTearDown() {
  RunUntilIdle();
  for (auto& [irp, record] : irpRecords_) {
    checker_.Report("a request left uncompleted or unfreed at tear-down: " + record->description);
  }
  if (!mdls_.empty()) {
    checker_.Report(std::to_string(mdls_.size()) + " MDL(s) left allocated at tear-down");
  }
  if (!pool_.empty()) {
    checker_.Report(std::to_string(pool_.size()) + " pool block(s) left allocated at tear-down");
  }
  if (!workItems_.empty()) {
    checker_.Report(std::to_string(workItems_.size()) + " work item(s) left allocated");
  }
  if (!openKeys.empty()) {
    checker_.Report(std::to_string(openKeys.size()) + " registry key handle(s) left open");
  }
  openKeys.clear();
  irpRecords_.clear();
  irps_.clear();
  mdls_.clear();
  workItems_.clear();
  for (auto& [block, size] : pool_) ::operator delete(block);
  pool_.clear();
}

}  // namespace kernel
