// One simulated machine: the run queue and virtual time of the deterministic scheduler, the
// bookkeeping the checker needs, the object namespace and the registry. Exactly one Kernel is
// current at a time; the kernel interface functions act on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "comdriver/kernel/Checker.h"
#include "comdriver/kernel/Objects.h"
#include "comdriver/kernel/Registry.h"

namespace kernel {

// Who allocated a request decides what happens when its completion reaches the top.
enum class IrpOrigin {
  Driver,    // IoAllocateIrp: the allocator must take it back with STATUS_MORE_PROCESSING_REQUIRED
  Threaded,  // build helpers: the I/O manager reports the status and frees it
  Application,  // the I/O manager on behalf of an application (UserIo)
};

enum class IrpState { Idle, Dispatched, Completing, InCompletionRoutine, Completed };

struct IrpRecord {
  IrpOrigin origin = IrpOrigin::Driver;
  IrpState state = IrpState::Idle;
  ULONG generation = 0;  // advanced by every call and completion
  bool sent = false;
  // Locations whose dispatch returned STATUS_PENDING before marking it: a completion routine
  // must mark them by the time the completion passes.
  std::vector<bool> pendingUnmarked;
  std::unique_ptr<IO_STACK_LOCATION[]> stack;
  std::function<void(IRP*)> onTopCompletion;  // Threaded and Application requests
  std::vector<MDL*> ownedMdls;                // freed by the I/O manager at the top
  std::unique_ptr<unsigned char[]> systemBuffer;
  std::string description;
};

// Operations whose failure a test can force.
enum class Fault {
  Allocation,  // the pool, IoAllocateIrp, IoAllocateMdl, IoAllocateWorkItem
  CreateDevice,
  RegisterInterface,
  SetInterfaceState,
  OpenRegistryKey,
};

enum class SchedulerMode {
  Deterministic,  // one thread, virtual time: what every test uses
  RealThreads,    // a worker thread runs DPCs, work items and timers on the real clock
};

class Kernel {
 public:
  explicit Kernel(SchedulerMode mode = SchedulerMode::Deterministic);
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  static Kernel& Current();
  static bool HasCurrent();

  Checker& checker() { return checker_; }

  // ---- scheduler ----
  // Time in 100 ns units since the machine started: virtual, or real in real-thread mode.
  LONGLONG Now() const;
  // In real-thread mode a thread outside the kernel holds this, once, while it calls into the
  // kernel; waits give it up while they block. The deterministic mode needs no lock.
  std::unique_lock<std::recursive_mutex> Enter() { return std::unique_lock(giant_); }
  // Runs queued DPCs, work items and device completions until none is runnable. Time stays.
  void RunUntilIdle();
  // Runs one queued item; false when none is runnable.
  bool RunOne();
  // Runs everything runnable, then lets virtual time pass, firing timers on the way.
  void AdvanceTime(LONGLONG ticks);
  void AdvanceMilliseconds(LONGLONG ms) { AdvanceTime(ms * 10'000); }
  size_t RunnableCount() const { return queue_.size(); }
  // Queues a routine to run at DISPATCH_LEVEL (device completions of the simulated bus).
  void QueueDeviceCompletion(std::function<void()> routine);
  // Queues a routine at PASSIVE_LEVEL (work items).
  void QueuePassive(std::function<void()> routine);
  void QueueDpc(KDPC* dpc);
  bool RemoveDpc(KDPC* dpc);
  void InsertTimer(KTIMER* timer);
  bool CancelTimer(KTIMER* timer);
  // Waits at the current level for a dispatcher object, running the queue meanwhile.
  NTSTATUS Wait(DISPATCHER_HEADER* object, const LARGE_INTEGER* timeout);

  // ---- levels and contexts ----
  KIRQL Irql() const { return irql_; }
  void SetIrql(KIRQL irql) { irql_ = irql; }
  int completionDepth = 0;
  int dpcDepth = 0;
  int spinLocksHeld = 0;
  KSPIN_LOCK cancelSpinLock{};

  // ---- requests ----
  IRP* AllocateIrp(CCHAR stackSize, IrpOrigin origin);
  void FreeIrp(IRP* irp);
  IrpRecord* Record(IRP* irp);
  bool WasFreed(IRP* irp) const;

  // A dispatch in progress, so that marking pending and synchronous completion can be checked
  // against what the dispatch routine returns.
  struct DispatchFrame {
    IRP* irp;
    CCHAR location;
    bool markedPending = false;
    bool completed = false;
    NTSTATUS completedStatus = STATUS_SUCCESS;
  };
  std::vector<DispatchFrame*> frames;

  // ---- memory ----
  MDL* AllocateMdl(USHORT pages);
  void FreeMdl(MDL* mdl);
  void* AllocatePool(size_t bytes);
  void FreePool(void* block);

  // ---- devices ----
  DEVICE_OBJECT* CreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, ULONG type,
                              ULONG characteristics);
  void DeleteDevice(DEVICE_OBJECT* device);
  ULONG nextSerial = 1;

  // ---- work items ----
  IO_WORKITEM* AllocateWorkItem(DEVICE_OBJECT* device);
  void QueueWorkItem(IO_WORKITEM* item, PIO_WORKITEM_ROUTINE routine, void* context);
  void FreeWorkItem(IO_WORKITEM* item);

  // ---- faults ----
  // The next `count` calls of the operation fail, after `skip` successful ones.
  void InjectFault(Fault fault, int count = 1, int skip = 0);
  bool ShouldFail(Fault fault);

  // ---- names and registry ----
  Registry& registry() { return registry_; }
  struct InterfaceEntry {
    DEVICE_OBJECT* pdo;
    GUID guid;
    bool enabled;
  };
  std::map<std::u16string, InterfaceEntry> interfaces;
  std::map<std::u16string, std::u16string> symbolicLinks;
  std::map<DEVICE_OBJECT*, LONG> powerStates;  // PoSetPowerState, device states
  std::map<HANDLE, std::u16string> openKeys;   // registry key handles -> key paths
  std::set<DEVICE_OBJECT*> wmiProviders;       // IoWMIRegistrationControl
  ULONG_PTR nextHandle = 0x100;

  // Checks what must hold when the machine is torn down: every request and allocation
  // given back. Called by the destructor; tests may call it earlier.
  void CheckTearDown();

 private:
  struct QueuedItem {
    KIRQL irql;
    std::function<void()> routine;
  };
  struct WorkItemRecord;

  void RunItem(QueuedItem item);
  void Changed();
  void WorkerLoop();
  bool OnWorker() const { return std::this_thread::get_id() == worker_.get_id(); }
  // Blocks, giving up the kernel lock, until something changes or the time (if any) is due.
  void Block(const LONGLONG* until);
  NTSTATUS WaitFromOutside(DISPATCHER_HEADER* object, bool blocking, bool hasDeadline,
                           LONGLONG deadline);
  bool FireNextTimer(LONGLONG limit);
  void Satisfy(DISPATCHER_HEADER* object);

  Checker checker_;
  LONGLONG now_ = 0;
  KIRQL irql_ = PASSIVE_LEVEL;
  std::deque<QueuedItem> queue_;
  std::multimap<LONGLONG, ULONGLONG> timers_;  // due time -> timer serial
  std::unordered_map<ULONGLONG, KTIMER*> liveTimers_;
  std::unordered_map<ULONGLONG, KDPC*> liveDpcs_;
  ULONGLONG timerSerial_ = 0;
  ULONGLONG dpcSerial_ = 0;
  std::unordered_map<IRP*, std::unique_ptr<IrpRecord>> irpRecords_;
  std::unordered_map<IRP*, std::unique_ptr<IRP>> irps_;
  std::vector<std::unique_ptr<IRP>> freedIrps_;
  std::vector<std::unique_ptr<IrpRecord>> freedRecords_;
  std::unordered_map<MDL*, std::unique_ptr<MDL>> mdls_;
  std::unordered_map<void*, size_t> pool_;
  std::vector<std::unique_ptr<DEVICE_OBJECT>> devices_;
  std::vector<std::unique_ptr<unsigned char[]>> extensions_;
  std::unordered_map<IO_WORKITEM*, std::unique_ptr<WorkItemRecord>> workItems_;
  std::map<Fault, std::pair<int, int>> faults_;  // skip, count
  Registry registry_;
  Kernel* previous_ = nullptr;
  SchedulerMode mode_;
  std::recursive_mutex giant_;
  std::condition_variable_any changed_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace kernel
