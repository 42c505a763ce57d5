// The state usbpipes keeps per device, per configuration, per pipe and per transfer, and the
// routines its parts share.
#pragma once

#include "comdriver/kernel/KernelApi.h"
#include "comdriver/kernel/Usb.h"

namespace usbpipes {

using namespace kernel;

struct PIPE_CONTEXT {
  USBD_PIPE_INFORMATION* PipeInformation;  // inside the configuration's interface copy
  ULONG SegmentSize;
};

struct CONFIGURATION_CONTEXT {
  USB_DEVICE_DESCRIPTOR DeviceDescriptor;
  USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor;  // pool, wTotalLength bytes
  USBD_INTERFACE_INFORMATION Interface;                   // the first selected interface
  PIPE_CONTEXT* Pipes;                                    // pool, one per pipe of Interface
  ULONG PipeCount;
  void* ConfigurationHandle;
};

constexpr LONG kNotReady = 0;
constexpr LONG kWorking = 1;
constexpr LONG kRemoving = 2;

struct DEVICE_RECORD {
  DEVICE_OBJECT* LowerDevice;
  DEVICE_OBJECT* OwnDevice;
  DEVICE_OBJECT* PhysicalDevice;
  DEVICE_CAPABILITIES Capabilities;
  ULONG MaximumTransferSize;
  LONG OutstandingIo;
  KEVENT RemoveEvent;
  KEVENT StopEvent;
  bool Started;
  bool Removed;
  bool SurpriseRemoved;
  bool RemovePending;
  bool StopPending;
  UNICODE_STRING InterfaceLinkName;
  CONFIGURATION_CONTEXT* Configuration;
  LONG SystemPowerState;
  LONG DevicePowerState;
  LONG ReadyState;
  IRP* WaitWakeIrp;
  LONG WaitWakeOutstanding;
  LONG WaitWakeCancel;
  LONG WaitWakeCompletion;
  bool RemoteWakeCapable;
  // A system power request of ours waits for the device request it asked for; its reference
  // is given back while the device powers down, so that the drain can finish.
  LONG SystemPowerWaiting;
  // A parked wait-wake request is not counted as outstanding I/O (the drains before power-down
  // and removal would wait for it for ever); removal waits for this event instead.
  KEVENT NoWaitWakeEvent;
  KSPIN_LOCK IoCountLock;
  KSPIN_LOCK StateLock;
};

inline DEVICE_RECORD* RecordOf(DEVICE_OBJECT* device) {
  return static_cast<DEVICE_RECORD*>(device->DeviceExtension);
}

extern ULONG g_DebugLevel;

// ---- outstanding I/O count and admission ----
void IoIncrement(DEVICE_RECORD* record);
void IoDecrement(DEVICE_RECORD* record);
bool IsUsable(DEVICE_RECORD* record);
// The pipe the file was opened on, if it belongs to the current configuration.
PIPE_CONTEXT* PipeOfFile(DEVICE_RECORD* record, FILE_OBJECT* file);
NTSTATUS CompleteRequest(IRP* irp, NTSTATUS status, ULONG_PTR information);

// ---- registry ----
void ReadRegistryValue(DEVICE_OBJECT* pdo, const WCHAR* name, ULONG* target);

// ---- configuration ----
NTSTATUS ConfigureDevice(DEVICE_RECORD* record);
NTSTATUS DeconfigureDevice(DEVICE_RECORD* record);
void FreeConfiguration(DEVICE_RECORD* record);
ULONG ComputeSegmentSize(const USBD_PIPE_INFORMATION& pipe, bool registryValuePresent,
                         ULONG registryValue);
// Index of the pipe that a file name selects, -1 for none; -2 for the empty name.
int FindPipeByName(const UNICODE_STRING& name, const CONFIGURATION_CONTEXT& configuration);

// ---- talking to the device below ----
NTSTATUS SubmitUrbSynchronously(DEVICE_RECORD* record, URB* urb);
NTSTATUS CallLowerSynchronously(DEVICE_RECORD* record, ULONG internalCode, void* argument);
NTSTATUS ResetPipe(DEVICE_RECORD* record, PIPE_CONTEXT* pipe);
NTSTATUS AbortPipe(DEVICE_RECORD* record, PIPE_CONTEXT* pipe);
void AbortPipes(DEVICE_RECORD* record, bool openOnly);
NTSTATUS ForwardAndWait(DEVICE_RECORD* record, IRP* irp);
NTSTATUS PassDown(DEVICE_RECORD* record, IRP* irp);

// ---- transfers ----
enum class TransferKind { Read, Write, IoctlRead, IoctlWrite, IoctlReadDirect, IoctlWriteDirect };
NTSTATUS StartSegmentedTransfer(DEVICE_RECORD* record, IRP* irp, PIPE_CONTEXT* pipe,
                                TransferKind kind);
NTSTATUS StartIsochronousTransfer(DEVICE_RECORD* record, IRP* irp, PIPE_CONTEXT* pipe, bool read);
NTSTATUS BufferedControlTransfer(DEVICE_RECORD* record, IRP* irp);
NTSTATUS DirectControlTransfer(DEVICE_RECORD* record, IRP* irp, bool deviceToHost);
// Writes the pipe information record; narrowHandle gives the 32-bit layout.
void WritePipeInformation(const USBD_PIPE_INFORMATION& pipe, UCHAR* out, bool narrowHandle);

// ---- dispatch ----
NTSTATUS DispatchCreate(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchClose(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchReadWrite(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchDeviceControl(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchPassThrough(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchPnp(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchPower(DEVICE_OBJECT* device, IRP* irp);

// ---- power ----
NTSTATUS ArmWaitWake(DEVICE_RECORD* record);
void CancelWaitWake(DEVICE_RECORD* record);
NTSTATUS HandleWaitWake(DEVICE_RECORD* record, IRP* irp);
// Requests a device set-power and waits for it (passive level).
NTSTATUS RequestDevicePowerAndWait(DEVICE_RECORD* record, DEVICE_POWER_STATE state);

}  // namespace usbpipes
