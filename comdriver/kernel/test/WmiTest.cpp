#include <cstring>

#include "comdriver/kernel/KernelApi.h"
#include "comdriver/kernel/Wmi.h"
#include "comdriver/kernel/test/StrictKernel.h"
#include "comdriver/kernel/test/TestDrivers.h"

namespace kernel::testing {
namespace {

const GUID kCounters = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kLevel = {0x44444444, 0x5555, 0x6666, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kUnknown = {0x77777777, 0x8888, 0x9999, {1, 2, 3, 4, 5, 6, 7, 8}};

ULONG g_level = 0;

NTSTATUS QueryBlock(DEVICE_OBJECT* device, IRP* irp, ULONG guidIndex, ULONG, ULONG,
                    ULONG* instanceLength, ULONG bufferAvail, UCHAR* buffer) {
  ULONG size = guidIndex == 0 ? 8 : 4;
  if (bufferAvail < size) return WmiCompleteRequest(device, irp, STATUS_BUFFER_TOO_SMALL, size, 0);
  std::memset(buffer, 0, size);
  if (guidIndex == 1) std::memcpy(buffer, &g_level, 4);
  *instanceLength = size;
  return WmiCompleteRequest(device, irp, STATUS_SUCCESS, size, 0);
}

NTSTATUS SetItem(DEVICE_OBJECT* device, IRP* irp, ULONG guidIndex, ULONG, ULONG item,
                 ULONG bufferSize, UCHAR* buffer) {
  NTSTATUS status = STATUS_WMI_READ_ONLY;
  if (guidIndex == 1 && item == 1) {
    status = bufferSize == 4 ? STATUS_SUCCESS : STATUS_INFO_LENGTH_MISMATCH;
    if (bufferSize == 4) std::memcpy(&g_level, buffer, 4);
  }
  return WmiCompleteRequest(device, irp, status, 0, 0);
}

WMIGUIDREGINFO g_guids[] = {{&kCounters, 1, 0}, {&kLevel, 1, 0}};
WMILIB_CONTEXT g_wmi = {2, g_guids, nullptr, QueryBlock, nullptr, SetItem, nullptr, nullptr};

using WmiTest = StrictKernelTest;

TEST_F(WmiTest, QueriesAndSetsReachTheDriverCallbacksThroughTheHelper) {
  TwoDeviceStack stack;
  stack.Upper() = [&](DEVICE_OBJECT* device, IRP* irp) {
    SYSCTL_IRP_DISPOSITION disposition;
    NTSTATUS status = WmiSystemControl(&g_wmi, device, irp, &disposition);
    if (disposition == IrpProcessed) return status;
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(stack.lower, irp);
  };
  stack.Lower() = [&](DEVICE_OBJECT*, IRP* irp) { return CompleteWith(irp, irp->IoStatus.Status); };
  ASSERT_EQ(IoWMIRegistrationControl(stack.upper, WMIREG_ACTION_REGISTER), STATUS_SUCCESS);

  std::vector<UCHAR> small(7);
  ULONG_PTR information = 0;
  EXPECT_EQ(WmiSendRequest(stack.upper, IRP_MN_QUERY_ALL_DATA, &kCounters, 0, small, &information),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(information, 8u);

  std::vector<UCHAR> value = {7, 0, 0, 0};
  EXPECT_EQ(WmiSendRequest(stack.upper, IRP_MN_CHANGE_SINGLE_ITEM, &kLevel, 1, value, nullptr),
            STATUS_SUCCESS);
  std::vector<UCHAR> three(3);
  EXPECT_EQ(WmiSendRequest(stack.upper, IRP_MN_CHANGE_SINGLE_ITEM, &kLevel, 1, three, nullptr),
            STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(WmiSendRequest(stack.upper, IRP_MN_CHANGE_SINGLE_ITEM, &kLevel, 2, value, nullptr),
            STATUS_WMI_READ_ONLY);
  std::vector<UCHAR> level(4);
  EXPECT_EQ(
      WmiSendRequest(stack.upper, IRP_MN_QUERY_SINGLE_INSTANCE, &kLevel, 0, level, &information),
      STATUS_SUCCESS);
  EXPECT_EQ(level[0], 7);
  EXPECT_EQ(WmiSendRequest(stack.upper, IRP_MN_QUERY_ALL_DATA, &kUnknown, 0, level, nullptr),
            STATUS_WMI_GUID_NOT_FOUND);
  // A block without a callback is refused by the helper itself.
  EXPECT_EQ(WmiSendRequest(stack.upper, IRP_MN_CHANGE_SINGLE_INSTANCE, &kLevel, 0, value, nullptr),
            STATUS_INVALID_DEVICE_REQUEST);

  ASSERT_EQ(IoWMIRegistrationControl(stack.upper, WMIREG_ACTION_DEREGISTER), STATUS_SUCCESS);
  EXPECT_EQ(WmiSendRequest(stack.upper, IRP_MN_QUERY_ALL_DATA, &kLevel, 0, level, nullptr),
            STATUS_WMI_GUID_NOT_FOUND);
}

}  // namespace
}  // namespace kernel::testing
