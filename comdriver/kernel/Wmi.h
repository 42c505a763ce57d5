// WMI: drivers register a device as a data provider, and a WMILIB-style helper turns the
// system-control requests that WMI sends into calls of the driver's block callbacks.
// Data blocks travel as raw bytes (no WNODE headers): a query's buffer receives the block,
// a set's buffer holds it.
#pragma once

#include <vector>

#include "comdriver/kernel/Objects.h"

namespace kernel {

constexpr UCHAR IRP_MN_QUERY_ALL_DATA = 0x00;
constexpr UCHAR IRP_MN_QUERY_SINGLE_INSTANCE = 0x01;
constexpr UCHAR IRP_MN_CHANGE_SINGLE_INSTANCE = 0x02;
constexpr UCHAR IRP_MN_CHANGE_SINGLE_ITEM = 0x03;
constexpr UCHAR IRP_MN_ENABLE_EVENTS = 0x04;
constexpr UCHAR IRP_MN_DISABLE_EVENTS = 0x05;
constexpr UCHAR IRP_MN_ENABLE_COLLECTION = 0x06;
constexpr UCHAR IRP_MN_DISABLE_COLLECTION = 0x07;
constexpr UCHAR IRP_MN_REGINFO = 0x08;
constexpr UCHAR IRP_MN_EXECUTE_METHOD = 0x09;

constexpr ULONG WMIREG_ACTION_REGISTER = 1;
constexpr ULONG WMIREG_ACTION_DEREGISTER = 2;
constexpr ULONG WMIREG_FLAG_INSTANCE_PDO = 0x00000020;

NTSTATUS IoWMIRegistrationControl(DEVICE_OBJECT* device, ULONG action);

struct WMIGUIDREGINFO {
  const GUID* Guid;
  ULONG InstanceCount;
  ULONG Flags;
};

using PWMI_QUERY_REGINFO = NTSTATUS (*)(DEVICE_OBJECT* device, ULONG* regFlags,
                                        UNICODE_STRING* instanceName, UNICODE_STRING** registryPath,
                                        UNICODE_STRING* mofResourceName, DEVICE_OBJECT** pdo);
using PWMI_QUERY_DATABLOCK = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp, ULONG guidIndex,
                                          ULONG instanceIndex, ULONG instanceCount,
                                          ULONG* instanceLengthArray, ULONG bufferAvail,
                                          UCHAR* buffer);
using PWMI_SET_DATABLOCK = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp, ULONG guidIndex,
                                        ULONG instanceIndex, ULONG bufferSize, UCHAR* buffer);
using PWMI_SET_DATAITEM = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp, ULONG guidIndex,
                                       ULONG instanceIndex, ULONG dataItemId, ULONG bufferSize,
                                       UCHAR* buffer);
using PWMI_EXECUTE_METHOD = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp, ULONG guidIndex,
                                         ULONG instanceIndex, ULONG methodId, ULONG inBufferSize,
                                         ULONG outBufferSize, UCHAR* buffer);
using PWMI_FUNCTION_CONTROL = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp, ULONG guidIndex,
                                           LONG function, bool enable);

struct WMILIB_CONTEXT {
  ULONG GuidCount;
  WMIGUIDREGINFO* GuidList;
  PWMI_QUERY_REGINFO QueryWmiRegInfo;
  PWMI_QUERY_DATABLOCK QueryWmiDataBlock;
  PWMI_SET_DATABLOCK SetWmiDataBlock;
  PWMI_SET_DATAITEM SetWmiDataItem;
  PWMI_EXECUTE_METHOD ExecuteWmiMethod;
  PWMI_FUNCTION_CONTROL WmiFunctionControl;
};

enum SYSCTL_IRP_DISPOSITION : LONG {
  IrpProcessed = 0,     // completed by the helper or by a callback
  IrpNotCompleted = 1,  // handled, but the driver must complete it
  IrpNotWmi = 2,        // not a WMI request: the driver passes it on
  IrpForward = 3,       // for another provider: the driver passes it on
};

// Serves one IRP_MJ_SYSTEM_CONTROL request with the driver's callbacks.
NTSTATUS WmiSystemControl(WMILIB_CONTEXT* context, DEVICE_OBJECT* device, IRP* irp,
                          SYSCTL_IRP_DISPOSITION* disposition);
// Completes a query or set: Information is the bytes used, or for STATUS_BUFFER_TOO_SMALL the
// bytes that are needed.
NTSTATUS WmiCompleteRequest(DEVICE_OBJECT* device, IRP* irp, NTSTATUS status, ULONG bufferUsed,
                            CCHAR priorityBoost);

// What the WMI service does: sends a request to a registered provider and waits for it.
// Item is the data item of IRP_MN_CHANGE_SINGLE_ITEM. Information gets the request's.
NTSTATUS WmiSendRequest(DEVICE_OBJECT* provider, UCHAR minor, const GUID* guid, ULONG item,
                        std::vector<UCHAR>& buffer, ULONG_PTR* information);

}  // namespace kernel
