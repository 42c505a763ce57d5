// The kernel interface the drivers call: I/O manager, memory descriptors, synchronisation,
// DPCs, timers, work items, remove locks, power manager, registry and device names.
#pragma once

#include "comdriver/kernel/Objects.h"
#include "comdriver/kernel/Status.h"
#include "comdriver/kernel/Types.h"

namespace kernel {

// ---- stack locations ----
inline IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) {
  return &irp->stack[irp->CurrentLocation - 1];
}
inline IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp) {
  return &irp->stack[irp->CurrentLocation - 2];
}
void IoSkipCurrentIrpStackLocation(IRP* irp);
void IoSetNextIrpStackLocation(IRP* irp);
void IoCopyCurrentIrpStackLocationToNext(IRP* irp);
void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, void* context,
                            bool invokeOnSuccess, bool invokeOnError, bool invokeOnCancel);
void IoMarkIrpPending(IRP* irp);

// ---- doubly linked lists (driver queues of requests) ----
inline void InitializeListHead(LIST_ENTRY* head) {
  head->Flink = head->Blink = head;
}
inline bool IsListEmpty(const LIST_ENTRY* head) {
  return head->Flink == head;
}
inline void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry) {
  entry->Flink = head;
  entry->Blink = head->Blink;
  head->Blink->Flink = entry;
  head->Blink = entry;
}
inline void InsertHeadList(LIST_ENTRY* head, LIST_ENTRY* entry) {
  entry->Flink = head->Flink;
  entry->Blink = head;
  head->Flink->Blink = entry;
  head->Flink = entry;
}
// True when the list is empty afterwards.
inline bool RemoveEntryList(LIST_ENTRY* entry) {
  entry->Blink->Flink = entry->Flink;
  entry->Flink->Blink = entry->Blink;
  bool empty = entry->Flink == entry->Blink;
  entry->Flink = entry->Blink = entry;
  return empty;
}
inline LIST_ENTRY* RemoveHeadList(LIST_ENTRY* head) {
  LIST_ENTRY* first = head->Flink;
  RemoveEntryList(first);
  return first;
}
// The request whose Tail.Overlay.ListEntry is the entry.
inline IRP* IrpFromListEntry(LIST_ENTRY* entry) {
  auto* bytes = reinterpret_cast<unsigned char*>(entry);
  return reinterpret_cast<IRP*>(bytes - offsetof(IRP, Tail.Overlay.ListEntry));
}

// ---- calling, completing, cancelling ----
NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp);
inline NTSTATUS IofCallDriver(DEVICE_OBJECT* device, IRP* irp) {
  return IoCallDriver(device, irp);
}
void IoCompleteRequest(IRP* irp, CCHAR priorityBoost);
constexpr CCHAR IO_NO_INCREMENT = 0;
PDRIVER_CANCEL IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL routine);
bool IoCancelIrp(IRP* irp);
void IoAcquireCancelSpinLock(KIRQL* irql);
void IoReleaseCancelSpinLock(KIRQL irql);

// ---- allocating and building requests ----
IRP* IoAllocateIrp(CCHAR stackSize, bool chargeQuota);
void IoInitializeIrp(IRP* irp, USHORT packetSize, CCHAR stackSize);
void IoFreeIrp(IRP* irp);
IRP* IoBuildDeviceIoControlRequest(ULONG code, DEVICE_OBJECT* device, void* inputBuffer,
                                   ULONG inputLength, void* outputBuffer, ULONG outputLength,
                                   bool internal, KEVENT* event, IO_STATUS_BLOCK* ioStatus);
IRP* IoBuildSynchronousFsdRequest(UCHAR major, DEVICE_OBJECT* device, void* buffer, ULONG length,
                                  LARGE_INTEGER* offset, KEVENT* event, IO_STATUS_BLOCK* ioStatus);
IRP* IoBuildAsynchronousFsdRequest(UCHAR major, DEVICE_OBJECT* device, void* buffer, ULONG length,
                                   LARGE_INTEGER* offset, IO_STATUS_BLOCK* ioStatus);

// ---- memory descriptor lists ----
MDL* IoAllocateMdl(void* virtualAddress, ULONG length, bool secondaryBuffer, bool chargeQuota,
                   IRP* irp);
void IoFreeMdl(MDL* mdl);
void IoBuildPartialMdl(MDL* source, MDL* target, void* virtualAddress, ULONG length);
void MmBuildMdlForNonPagedPool(MDL* mdl);
void MmProbeAndLockPages(MDL* mdl, CCHAR accessMode, LONG operation);
void MmUnlockPages(MDL* mdl);
void* MmGetSystemAddressForMdlSafe(MDL* mdl, ULONG priority);
void MmUnmapLockedPages(void* baseAddress, MDL* mdl);
inline void* MmGetMdlVirtualAddress(const MDL* mdl) {
  return static_cast<char*>(mdl->StartVa) + mdl->ByteOffset;
}
inline ULONG MmGetMdlByteCount(const MDL* mdl) {
  return mdl->ByteCount;
}
constexpr ULONG NormalPagePriority = 16;
constexpr CCHAR KernelMode = 0;
constexpr LONG IoReadAccess = 0;
constexpr LONG IoWriteAccess = 1;
constexpr LONG IoModifyAccess = 2;

// ---- pool ----
void* ExAllocatePoolWithTag(LONG poolType, size_t bytes, ULONG tag);
void ExFreePool(void* block);
constexpr LONG NonPagedPool = 0;
constexpr LONG PagedPool = 1;

// ---- events, spin locks, waits, levels ----
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, bool state);
LONG KeSetEvent(KEVENT* event, LONG increment, bool wait);
void KeClearEvent(KEVENT* event);
LONG KeResetEvent(KEVENT* event);
LONG KeReadStateEvent(KEVENT* event);
void KeInitializeSpinLock(KSPIN_LOCK* lock);
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL newIrql);
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql);
void KeLowerIrql(KIRQL newIrql);
enum KWAIT_REASON : LONG { Executive = 0 };
NTSTATUS KeWaitForSingleObject(void* object, KWAIT_REASON reason, CCHAR mode, bool alertable,
                               LARGE_INTEGER* timeout);
void KeQuerySystemTime(LARGE_INTEGER* time);

// ---- DPCs, timers, work items ----
void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, void* context);
bool KeInsertQueueDpc(KDPC* dpc, void* argument1, void* argument2);
bool KeRemoveQueueDpc(KDPC* dpc);
void KeInitializeTimer(KTIMER* timer);
bool KeSetTimer(KTIMER* timer, LARGE_INTEGER dueTime, KDPC* dpc);
bool KeSetTimerEx(KTIMER* timer, LARGE_INTEGER dueTime, LONG periodMs, KDPC* dpc);
bool KeCancelTimer(KTIMER* timer);
bool KeReadStateTimer(KTIMER* timer);
IO_WORKITEM* IoAllocateWorkItem(DEVICE_OBJECT* device);
void IoQueueWorkItem(IO_WORKITEM* item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queue,
                     void* context);
void IoFreeWorkItem(IO_WORKITEM* item);

// ---- remove locks ----
void IoInitializeRemoveLock(IO_REMOVE_LOCK* lock, ULONG tag, ULONG maxLockedMinutes,
                            ULONG highWatermark);
NTSTATUS IoAcquireRemoveLock(IO_REMOVE_LOCK* lock, void* tag);
void IoReleaseRemoveLock(IO_REMOVE_LOCK* lock, void* tag);
void IoReleaseRemoveLockAndWait(IO_REMOVE_LOCK* lock, void* tag);

// ---- devices ----
NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, UNICODE_STRING* name,
                        ULONG deviceType, ULONG characteristics, bool exclusive,
                        DEVICE_OBJECT** device);
void IoDeleteDevice(DEVICE_OBJECT* device);
DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target);
void IoDetachDevice(DEVICE_OBJECT* lower);
DEVICE_OBJECT* IoGetAttachedDevice(DEVICE_OBJECT* device);

// ---- power ----
using PREQUEST_POWER_COMPLETE = void (*)(DEVICE_OBJECT* device, UCHAR minor, POWER_STATE state,
                                         void* context, IO_STATUS_BLOCK* ioStatus);
NTSTATUS PoCallDriver(DEVICE_OBJECT* device, IRP* irp);
void PoStartNextPowerIrp(IRP* irp);
NTSTATUS PoRequestPowerIrp(DEVICE_OBJECT* device, UCHAR minor, POWER_STATE state,
                           PREQUEST_POWER_COMPLETE completion, void* context, IRP** irp);
POWER_STATE PoSetPowerState(DEVICE_OBJECT* device, POWER_STATE_TYPE type, POWER_STATE state);

// ---- strings ----
void RtlInitUnicodeString(UNICODE_STRING* string, const WCHAR* source);
void RtlFreeUnicodeString(UNICODE_STRING* string);
NTSTATUS RtlUnicodeStringToInteger(const UNICODE_STRING* string, ULONG base, ULONG* value);
bool RtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, bool caseInsensitive);

// ---- registry ----
constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
constexpr ULONG KEY_READ = 0x20019;
constexpr ULONG KEY_ALL_ACCESS = 0xF003F;
enum KEY_VALUE_INFORMATION_CLASS : LONG {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1
};
struct KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataOffset;
  ULONG DataLength;
  ULONG NameLength;
  WCHAR Name[1];
};
NTSTATUS IoOpenDeviceRegistryKey(DEVICE_OBJECT* pdo, ULONG keyType, ULONG access, HANDLE* key);
NTSTATUS ZwQueryValueKey(HANDLE key, UNICODE_STRING* valueName, KEY_VALUE_INFORMATION_CLASS cls,
                         void* information, ULONG length, ULONG* resultLength);
NTSTATUS ZwClose(HANDLE handle);
constexpr ULONG RTL_REGISTRY_DEVICEMAP = 4;
NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, const WCHAR* path, const WCHAR* valueName,
                               ULONG valueType, const void* data, ULONG length);
NTSTATUS RtlDeleteRegistryValue(ULONG relativeTo, const WCHAR* path, const WCHAR* valueName);

// ---- device interfaces and symbolic links ----
NTSTATUS IoRegisterDeviceInterface(DEVICE_OBJECT* pdo, const GUID* interfaceClass,
                                   UNICODE_STRING* referenceString,
                                   UNICODE_STRING* symbolicLinkName);
NTSTATUS IoSetDeviceInterfaceState(UNICODE_STRING* symbolicLinkName, bool enable);
NTSTATUS IoCreateSymbolicLink(UNICODE_STRING* linkName, UNICODE_STRING* deviceName);
NTSTATUS IoDeleteSymbolicLink(UNICODE_STRING* linkName);

}  // namespace kernel
