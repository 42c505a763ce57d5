#include <cstring>

#include "comdriver/kernel/KernelApi.h"
#include "comdriver/kernel/test/StrictKernel.h"
#include "comdriver/kernel/test/TestDrivers.h"

namespace kernel::testing {
namespace {

using ServicesTest = StrictKernelTest;

TEST_F(ServicesTest, DeviceKeyValuesAreReturnedAsFullInformation) {
  DEVICE_OBJECT pdo{};
  pdo.serial = 77;
  machine.registry().SetDword(Registry::DeviceKeyPath(77), u"MaximumTransferSize", 0x1234);
  HANDLE key;
  ASSERT_EQ(IoOpenDeviceRegistryKey(&pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key),
            STATUS_SUCCESS);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"maximumtransfersize");
  alignas(8) unsigned char buffer[128];
  ULONG needed = 0;
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer, 24, &needed),
            STATUS_BUFFER_OVERFLOW);
  ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer, sizeof buffer, &needed),
            STATUS_SUCCESS);
  KEY_VALUE_FULL_INFORMATION info;
  std::memcpy(&info, buffer, offsetof(KEY_VALUE_FULL_INFORMATION, Name));
  EXPECT_EQ(info.Type, REG_DWORD);
  ASSERT_EQ(info.DataLength, 4u);
  ULONG value;
  std::memcpy(&value, buffer + info.DataOffset, 4);
  EXPECT_EQ(value, 0x1234u);
  UNICODE_STRING missing;
  RtlInitUnicodeString(&missing, u"Absent");
  EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValueFullInformation, buffer, sizeof buffer, &needed),
            STATUS_OBJECT_NAME_NOT_FOUND);
  ZwClose(key);
}

TEST_F(ServicesTest, DeviceMapValuesAreWrittenAndDeleted) {
  const char16_t port[] = u"COM7";
  ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\X", REG_SZ,
                                  port, sizeof port),
            STATUS_SUCCESS);
  auto value = machine.registry().Get(Registry::kDeviceMap + u"SERIALCOMM", u"\\Device\\X");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->data.size(), sizeof port);
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\X"),
            STATUS_SUCCESS);
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\X"),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ServicesTest, InterfacesAndSymbolicLinks) {
  DEVICE_OBJECT pdo{};
  pdo.serial = 3;
  GUID guid{0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
  UNICODE_STRING link{};
  ASSERT_EQ(IoRegisterDeviceInterface(&pdo, &guid, nullptr, &link), STATUS_SUCCESS);
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, true), STATUS_SUCCESS);
  EXPECT_TRUE(machine.interfaces.begin()->second.enabled);
  UNICODE_STRING com;
  RtlInitUnicodeString(&com, u"\\DosDevices\\COM7");
  EXPECT_EQ(IoCreateSymbolicLink(&com, &link), STATUS_SUCCESS);
  EXPECT_EQ(IoCreateSymbolicLink(&com, &link), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(IoDeleteSymbolicLink(&com), STATUS_SUCCESS);
  RtlFreeUnicodeString(&link);
}

TEST_F(ServicesTest, HexNamesConvertLikeTheRuntimeDoes) {
  struct Case {
    const char16_t* text;
    ULONG value;
  } cases[] = {{u"0A", 10}, {u"ff", 255}, {u"1G", 1}, {u"zz", 0}};
  for (const Case& c : cases) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, c.text);
    ULONG value = 99;
    RtlUnicodeStringToInteger(&s, 16, &value);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(ServicesTest, RemoveLockWaitReturnsWhenTheLastHoldIsGiven) {
  static IO_REMOVE_LOCK lock;
  IoInitializeRemoveLock(&lock, 0, 1, 10);
  ASSERT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);  // the device's own hold
  ASSERT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);  // an open
  machine.QueuePassive([] { IoReleaseRemoveLock(&lock, nullptr); });
  IoReleaseRemoveLockAndWait(&lock, nullptr);
  EXPECT_EQ(KeReadStateEvent(&lock.removeEvent), 1);
  EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_DELETE_PENDING);
}

TEST_F(ServicesTest, RequestsQueueThroughTheirListEntries) {
  LIST_ENTRY queue;
  InitializeListHead(&queue);
  IRP first{}, second{};
  InsertTailList(&queue, &first.Tail.Overlay.ListEntry);
  InsertTailList(&queue, &second.Tail.Overlay.ListEntry);
  EXPECT_EQ(IrpFromListEntry(RemoveHeadList(&queue)), &first);
  EXPECT_FALSE(IsListEmpty(&queue));
  EXPECT_TRUE(RemoveEntryList(&second.Tail.Overlay.ListEntry));
  EXPECT_TRUE(IsListEmpty(&queue));
}

struct PowerOutcome {
  bool called = false;
  NTSTATUS status = STATUS_PENDING;
};

TEST_F(ServicesTest, RequestedPowerIrpReachesTheStackAndReportsBack) {
  TwoDeviceStack stack;
  UCHAR seenMinor = 0xFF;
  stack.Upper() = [&](DEVICE_OBJECT*, IRP* irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(stack.lower, irp);
  };
  stack.Lower() = [&](DEVICE_OBJECT*, IRP* irp) {
    seenMinor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    PoStartNextPowerIrp(irp);
    return CompleteWith(irp, STATUS_SUCCESS);
  };
  PowerOutcome outcome;
  POWER_STATE state;
  state.DeviceState = PowerDeviceD2;
  PoRequestPowerIrp(
      stack.lower, IRP_MN_SET_POWER, state,
      [](DEVICE_OBJECT*, UCHAR, POWER_STATE, void* context, IO_STATUS_BLOCK* ioStatus) {
        auto* result = static_cast<PowerOutcome*>(context);
        result->called = true;
        result->status = ioStatus->Status;
      },
      &outcome, nullptr);
  EXPECT_TRUE(outcome.called);
  EXPECT_EQ(outcome.status, STATUS_SUCCESS);
  EXPECT_EQ(seenMinor, IRP_MN_SET_POWER);
}

}  // namespace
}  // namespace kernel::testing
