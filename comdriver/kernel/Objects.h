// The kernel's object model: requests with stack locations, file, device and driver objects,
// memory descriptor lists, dispatcher objects, DPCs, timers, work items and remove locks.
#pragma once

#include "comdriver/kernel/Status.h"
#include "comdriver/kernel/Types.h"

namespace kernel {

struct IRP;
struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct KDPC;

// ---- major and minor functions ----
constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_READ = 0x03;
constexpr UCHAR IRP_MJ_WRITE = 0x04;
constexpr UCHAR IRP_MJ_FLUSH_BUFFERS = 0x09;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_POWER = 0x16;
constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr UCHAR IRP_MJ_PNP = 0x1B;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;

constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
constexpr UCHAR IRP_MN_POWER_SEQUENCE = 0x01;
constexpr UCHAR IRP_MN_SET_POWER = 0x02;
constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

// ---- device-control code layout ----
constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG METHOD_IN_DIRECT = 1;
constexpr ULONG METHOD_OUT_DIRECT = 2;
constexpr ULONG METHOD_NEITHER = 3;
constexpr ULONG IoctlMethod(ULONG code) {
  return code & 3;
}

// ---- power ----
using SYSTEM_POWER_STATE = LONG;  // PowerSystemWorking = 1 .. PowerSystemShutdown = 6
using DEVICE_POWER_STATE = LONG;  // PowerDeviceD0 = 1 .. PowerDeviceD3 = 4
constexpr SYSTEM_POWER_STATE PowerSystemUnspecified = 0;
constexpr SYSTEM_POWER_STATE PowerSystemWorking = 1;
constexpr SYSTEM_POWER_STATE PowerSystemSleeping1 = 2;
constexpr SYSTEM_POWER_STATE PowerSystemSleeping2 = 3;
constexpr SYSTEM_POWER_STATE PowerSystemSleeping3 = 4;
constexpr SYSTEM_POWER_STATE PowerSystemHibernate = 5;
constexpr SYSTEM_POWER_STATE PowerSystemShutdown = 6;
constexpr SYSTEM_POWER_STATE PowerSystemMaximum = 7;
constexpr DEVICE_POWER_STATE PowerDeviceUnspecified = 0;
constexpr DEVICE_POWER_STATE PowerDeviceD0 = 1;
constexpr DEVICE_POWER_STATE PowerDeviceD1 = 2;
constexpr DEVICE_POWER_STATE PowerDeviceD2 = 3;
constexpr DEVICE_POWER_STATE PowerDeviceD3 = 4;

enum POWER_STATE_TYPE : LONG { SystemPowerState = 0, DevicePowerState = 1 };

union POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
};

struct DEVICE_CAPABILITIES {
  USHORT Size;
  USHORT Version;
  ULONG DeviceD1 : 1;
  ULONG DeviceD2 : 1;
  ULONG LockSupported : 1;
  ULONG EjectSupported : 1;
  ULONG Removable : 1;
  ULONG DockDevice : 1;
  ULONG UniqueID : 1;
  ULONG SilentInstall : 1;
  ULONG RawDeviceOK : 1;
  ULONG SurpriseRemovalOK : 1;
  ULONG WakeFromD0 : 1;
  ULONG WakeFromD1 : 1;
  ULONG WakeFromD2 : 1;
  ULONG WakeFromD3 : 1;
  ULONG HardwareDisabled : 1;
  ULONG NonDynamic : 1;
  ULONG WarmEjectSupported : 1;
  ULONG NoDisplayInUi : 1;
  ULONG Reserved : 14;
  ULONG Address;
  ULONG UINumber;
  DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
  SYSTEM_POWER_STATE SystemWake;
  DEVICE_POWER_STATE DeviceWake;
  ULONG D1Latency;
  ULONG D2Latency;
  ULONG D3Latency;
};

// ---- memory descriptor lists ----
constexpr USHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr USHORT MDL_PAGES_LOCKED = 0x0002;
constexpr USHORT MDL_PARTIAL = 0x0010;
constexpr USHORT MDL_PARTIAL_HAS_BEEN_MAPPED = 0x0020;

struct MDL {
  MDL* Next;
  USHORT Size;  // pages this descriptor can describe
  USHORT MdlFlags;
  void* StartVa;  // page-aligned
  ULONG ByteCount;
  ULONG ByteOffset;
  void* MappedSystemVa;
};

// ---- dispatcher objects ----
enum EVENT_TYPE : LONG { NotificationEvent = 0, SynchronizationEvent = 1 };

struct DISPATCHER_HEADER {
  LONG Type;  // 0 notification event, 1 synchronization event, 8 timer
  LONG SignalState;
};

struct KEVENT {
  DISPATCHER_HEADER Header;
};

struct KSPIN_LOCK {
  bool held;
  KIRQL oldIrqlSlot;
};

using PKDEFERRED_ROUTINE = void (*)(KDPC* dpc, void* context, void* argument1, void* argument2);

struct KDPC {
  PKDEFERRED_ROUTINE DeferredRoutine;
  void* DeferredContext;
  void* SystemArgument1;
  void* SystemArgument2;
  bool inserted;
  ULONGLONG queueSerial;
};

struct KTIMER {
  DISPATCHER_HEADER Header;
  LONGLONG dueTime;  // absolute, 100 ns units of virtual time
  LONG period;       // milliseconds, 0 for one-shot
  KDPC* dpc;
  bool inserted;
  ULONGLONG serial;
};

// ---- work items ----
using PIO_WORKITEM_ROUTINE = void (*)(DEVICE_OBJECT* device, void* context);
enum WORK_QUEUE_TYPE : LONG { CriticalWorkQueue = 0, DelayedWorkQueue = 1 };

struct IO_WORKITEM;  // opaque; IoAllocateWorkItem

// ---- remove locks ----
struct IO_REMOVE_LOCK {
  bool removed;
  LONG ioCount;
  KEVENT removeEvent;
};

// ---- file objects ----
struct FILE_OBJECT {
  DEVICE_OBJECT* DeviceObject;
  void* FsContext;
  void* FsContext2;
  UNICODE_STRING FileName;
  ULONG Flags;
};

// ---- requests ----
struct IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
};

using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp, void* context);
using PDRIVER_CANCEL = void (*)(DEVICE_OBJECT* device, IRP* irp);

constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

// The parameter sets are kept side by side rather than overlaid: nothing in this system relies
// on the overlay, and it keeps every field well defined.
struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  struct {
    struct {
      ULONG Options;
      USHORT ShareAccess;
    } Create;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      void* Type3InputBuffer;
    } DeviceIoControl;
    struct {
      DEVICE_CAPABILITIES* Capabilities;
    } DeviceCapabilities;
    struct {
      SYSTEM_POWER_STATE PowerState;
    } WaitWake;
    struct {
      ULONG SystemContext;
      POWER_STATE_TYPE Type;
      POWER_STATE State;
      LONG ShutdownType;
    } Power;
    struct {
      ULONG_PTR ProviderId;
      void* DataPath;
      ULONG BufferSize;
      void* Buffer;
    } WMI;
    struct {
      void* Argument1;
      void* Argument2;
      void* Argument3;
      void* Argument4;
    } Others;
  } Parameters;
  DEVICE_OBJECT* DeviceObject;
  FILE_OBJECT* FileObject;
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  void* Context;
};

struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};

struct IRP {
  MDL* MdlAddress;
  struct {
    void* SystemBuffer;
  } AssociatedIrp;
  IO_STATUS_BLOCK IoStatus;
  bool PendingReturned;
  bool Cancel;
  KIRQL CancelIrql;
  PDRIVER_CANCEL CancelRoutine;
  void* UserBuffer;
  KEVENT* UserEvent;
  IO_STATUS_BLOCK* UserIosb;
  CCHAR StackCount;
  CCHAR CurrentLocation;  // 1..StackCount; StackCount + 1 before the first call
  struct {
    struct {
      void* DriverContext[4];
      LIST_ENTRY ListEntry;
    } Overlay;
  } Tail;
  IO_STACK_LOCATION* stack;  // StackCount locations
};

// ---- devices and drivers ----
constexpr ULONG DO_BUFFERED_IO = 0x00000004;
constexpr ULONG DO_EXCLUSIVE = 0x00000008;
constexpr ULONG DO_DIRECT_IO = 0x00000010;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;
constexpr ULONG DO_POWER_PAGABLE = 0x00002000;
constexpr ULONG DO_POWER_INRUSH = 0x00004000;

constexpr ULONG FILE_DEVICE_BUS_EXTENDER = 0x0000002A;
constexpr ULONG FILE_DEVICE_SERIAL_PORT = 0x0000001B;
constexpr ULONG FILE_DEVICE_UNKNOWN = 0x00000022;
constexpr ULONG FILE_AUTOGENERATED_DEVICE_NAME = 0x00000080;

using PDRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo);
using PDRIVER_UNLOAD = void (*)(DRIVER_OBJECT* driver);

struct DRIVER_EXTENSION {
  PDRIVER_ADD_DEVICE AddDevice;
};

struct DRIVER_OBJECT {
  DEVICE_OBJECT* DeviceObject;
  DRIVER_EXTENSION* DriverExtension;
  PDRIVER_UNLOAD DriverUnload;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
  const char* name;  // for diagnostics
};

struct DEVICE_OBJECT {
  DRIVER_OBJECT* DriverObject;
  DEVICE_OBJECT* NextDevice;
  DEVICE_OBJECT* AttachedDevice;  // the device above
  ULONG Flags;
  ULONG Characteristics;
  void* DeviceExtension;
  ULONG DeviceType;
  CCHAR StackSize;
  DEVICE_OBJECT* attachedTo;  // the device below
  bool deleted;
  ULONG serial;  // for names and diagnostics
};

}  // namespace kernel
