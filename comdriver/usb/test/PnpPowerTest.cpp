#include <vector>

#include "comdriver/usb/test/UsbPipesFixture.h"

namespace usbpipes::testing {
namespace {

class UsbPipesPnp : public UsbPipesTest {
 protected:
  void SetUp() override { BringUp(); }
};

TEST_F(UsbPipesPnp, AfterQueryRemoveReadsAreRefusedUntilCancelRemove) {
  auto in = Open(u"\\PIPE01");
  ASSERT_EQ(PnpSendRequest(stack->pdo(), IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(Read(*in, 8)->status, STATUS_DELETE_PENDING);
  auto ioctl = Ioctl(*in, IOCTL_USBPIPES_GET_MAX_PACKET_SIZE, {}, 4);
  EXPECT_EQ(ioctl->status, STATUS_DELETE_PENDING);
  ASSERT_EQ(PnpSendRequest(stack->pdo(), IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
  model.QueueInPacket(0x81, {1});
  EXPECT_EQ(Read(*in, 8)->status, STATUS_SUCCESS);
}

TEST_F(UsbPipesPnp, SurpriseRemovalAbortsOpenPipesButStillServesClose) {
  auto in = Open(u"\\PIPE01");
  auto read = SubmitRead(*in, 8);
  machine.RunUntilIdle();
  stack->bus().Unplug();
  ASSERT_EQ(PnpSendRequest(stack->pdo(), IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
  WaitUserRequest(*read);
  EXPECT_NE(read->status, STATUS_SUCCESS);
  EXPECT_FALSE(machine.interfaces.begin()->second.enabled);
  EXPECT_EQ(Read(*in, 8)->status, STATUS_DELETE_PENDING);
  EXPECT_EQ(Close(*in), STATUS_SUCCESS);
  ASSERT_EQ(PnpSendRequest(stack->pdo(), IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  stack->MarkRemoved();
}

TEST_F(UsbPipesPnp, RemoveWaitsForTransfersInFlightAndDeletesTheDevice) {
  auto in = Open(u"\\PIPE01");
  auto read = SubmitRead(*in, 8);
  machine.RunUntilIdle();
  ASSERT_EQ(PnpSendRequest(stack->pdo(), IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  stack->MarkRemoved();
  EXPECT_TRUE(read->done);
  EXPECT_EQ(read->status, STATUS_CANCELLED);
  EXPECT_EQ(stack->top(), stack->pdo());
}

TEST_F(UsbPipesPnp, StopDeconfiguresAndAStartAfterItConfiguresAgain) {
  auto in = Open(u"\\PIPE01");
  ASSERT_EQ(PnpSendRequest(stack->pdo(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(Read(*in, 8)->status, STATUS_DELETE_PENDING);
  ASSERT_EQ(PnpSendRequest(stack->pdo(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_FALSE(stack->bus().configured());
  ASSERT_EQ(stack->Start(), STATUS_SUCCESS);
  // The file was opened on the old configuration: it no longer names a pipe.
  EXPECT_EQ(Read(*in, 8)->status, STATUS_INVALID_HANDLE);
  EXPECT_EQ(Close(*in), STATUS_INVALID_HANDLE);
  auto reopened = Open(u"\\PIPE01");
}

TEST_F(UsbPipesPnp, AStartOfAStartedDeviceKeepsItsConfigurationForTransfersInFlight) {
  auto in = Open(u"\\PIPE01");
  auto read = SubmitRead(*in, 8);
  machine.RunUntilIdle();
  ASSERT_EQ(stack->Start(), STATUS_SUCCESS);
  EXPECT_EQ(stack->bus().counters().urbs.at(URB_FUNCTION_SELECT_CONFIGURATION), 1);
  model.QueueInPacket(0x81, {9});
  WaitUserRequest(*read);
  EXPECT_EQ(read->status, STATUS_SUCCESS);
  EXPECT_EQ(read->information, 1u);
}

TEST_F(UsbPipesPnp, CapabilitiesOfAnOldRecordSizeAreRefused) {
  DEVICE_CAPABILITIES capabilities{};
  capabilities.Version = 1;
  capabilities.Size = sizeof(DEVICE_CAPABILITIES) - 4;
  EXPECT_EQ(PnpQueryCapabilities(stack->pdo(), &capabilities), STATUS_UNSUCCESSFUL);
  capabilities.Size = sizeof(DEVICE_CAPABILITIES);
  EXPECT_EQ(PnpQueryCapabilities(stack->pdo(), &capabilities), STATUS_SUCCESS);
  EXPECT_EQ(capabilities.SurpriseRemovalOK, 1u);
}

TEST_F(UsbPipesPnp, SystemSleepPowersTheDeviceDownToItsMappedStateAndBack) {
  auto in = Open(u"\\PIPE01");
  auto read = SubmitRead(*in, 8);  // in flight when the power-down begins
  machine.RunUntilIdle();
  ASSERT_EQ(
      PoSendPowerRequest(stack->pdo(), IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemSleeping3),
      STATUS_SUCCESS);
  ASSERT_EQ(
      PoSendPowerRequest(stack->pdo(), IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping3),
      STATUS_SUCCESS);
  EXPECT_TRUE(read->done);
  EXPECT_EQ(read->status, STATUS_CANCELLED);
  EXPECT_EQ(stack->bus().devicePowerState(), PowerDeviceD2);
  EXPECT_EQ(stack->bus().counters().pipeAborts.at(0x02), 2);  // every pipe, open or not
  EXPECT_EQ(Read(*in, 8)->status, STATUS_INVALID_DEVICE_STATE);
  ASSERT_EQ(
      PoSendPowerRequest(stack->pdo(), IRP_MN_SET_POWER, SystemPowerState, PowerSystemWorking),
      STATUS_SUCCESS);
  EXPECT_EQ(stack->bus().devicePowerState(), PowerDeviceD0);
  model.QueueInPacket(0x81, {7});
  EXPECT_EQ(Read(*in, 8)->status, STATUS_SUCCESS);
}

TEST_F(UsbPipesPnp, PowerDownAndUpRequestsThroughDeviceControl) {
  auto device = Open(u"");
  auto in = Open(u"\\PIPE01");
  EXPECT_EQ(Ioctl(*device, IOCTL_USBPIPES_POWER_DOWN, {}, 0)->status, STATUS_SUCCESS);
  EXPECT_EQ(stack->bus().devicePowerState(), PowerDeviceD2);
  EXPECT_EQ(Ioctl(*in, IOCTL_USBPIPES_READ_PIPE, {}, 8)->status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(Ioctl(*device, IOCTL_USBPIPES_POWER_UP, {}, 0)->status, STATUS_SUCCESS);
  EXPECT_EQ(stack->bus().devicePowerState(), PowerDeviceD0);
}

TEST_F(UsbPipesPnp, ADeviceWithoutRemoteWakeNeverArmsWaitWake) {
  ASSERT_EQ(
      PoSendPowerRequest(stack->pdo(), IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemSleeping1),
      STATUS_SUCCESS);
  EXPECT_FALSE(stack->bus().WaitWakePending());
}

// ---- wait-wake ----

sim::UsbDeviceConfig WakingDevice() {
  sim::UsbDeviceConfig config = GenericDevice();
  config.remoteWake = true;
  return config;
}

class UsbPipesWake : public UsbPipesTest {
 protected:
  UsbPipesWake() : UsbPipesTest(WakingDevice()) {}
};

TEST_F(UsbPipesWake, StartArmsWaitWakeAndARemoteWakePowersTheDeviceUpAndRearms) {
  BringUp();
  EXPECT_TRUE(stack->bus().WaitWakePending());
  auto device = Open(u"");
  ASSERT_EQ(Ioctl(*device, IOCTL_USBPIPES_POWER_DOWN, {}, 0)->status, STATUS_SUCCESS);
  ASSERT_EQ(stack->bus().devicePowerState(), PowerDeviceD2);
  stack->bus().SignalRemoteWake();
  machine.RunUntilIdle();
  EXPECT_EQ(stack->bus().devicePowerState(), PowerDeviceD0);
  EXPECT_TRUE(stack->bus().WaitWakePending());
}

TEST_F(UsbPipesWake, StopCancelsThePendingWaitWake) {
  BringUp();
  ASSERT_TRUE(stack->bus().WaitWakePending());
  ASSERT_EQ(PnpSendRequest(stack->pdo(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_FALSE(stack->bus().WaitWakePending());
}

TEST_F(UsbPipesWake, CancelAfterTheDeviceWokeButBeforeTheCompletionRanEndsItCancelled) {
  BringUp();
  stack->bus().SignalRemoteWake();  // its completion is queued, not yet run
  ASSERT_EQ(machine.RunnableCount(), 1u);
  ASSERT_EQ(PnpSendRequest(stack->pdo(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  machine.RunUntilIdle();
  EXPECT_FALSE(stack->bus().WaitWakePending());
}

// A filter above usbpipes that holds wait-wake requests until told to pass them on, so that
// a cancel can come before the request reaches usbpipes.
class HoldingFilter {
 public:
  HoldingFilter() {
    driver_ = LoadDriver("holding-filter", [](DRIVER_OBJECT* d, UNICODE_STRING*) {
      for (auto& f : d->MajorFunction) f = Dispatch;
      d->DriverExtension->AddDevice = Add;
      return STATUS_SUCCESS;
    });
    held().clear();
  }
  NTSTATUS Attach(DEVICE_OBJECT* pdo) { return PnpAddDevice(*driver_, pdo); }
  static std::vector<IRP*>& held() {
    static std::vector<IRP*> irps;
    return irps;
  }
  static void Release() {
    for (IRP* irp : held()) {
      DEVICE_OBJECT* self = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
      IoSkipCurrentIrpStackLocation(irp);
      PoCallDriver(self->attachedTo, irp);
    }
    held().clear();
  }

 private:
  static NTSTATUS Add(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo) {
    DEVICE_OBJECT* device;
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, false, &device);
    IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
  }
  static NTSTATUS Dispatch(DEVICE_OBJECT* device, IRP* irp) {
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_POWER && stack->MinorFunction == IRP_MN_WAIT_WAKE) {
      IoMarkIrpPending(irp);
      held().push_back(irp);
      return STATUS_PENDING;
    }
    bool remove =
        stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_REMOVE_DEVICE;
    DEVICE_OBJECT* lower = device->attachedTo;
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(lower, irp);
    if (remove) {
      IoDetachDevice(lower);
      IoDeleteDevice(device);
    }
    return status;
  }
  std::unique_ptr<LoadedDriver> driver_;
};

TEST_F(UsbPipesWake, AWaitWakeArrivingAfterItsCancelCompletesCancelledAndNeverGoesDown) {
  HoldingFilter filter;
  ASSERT_EQ(stack->AddDevice(), STATUS_SUCCESS);
  added = true;
  ASSERT_EQ(filter.Attach(stack->pdo()), STATUS_SUCCESS);
  ASSERT_EQ(stack->Start(), STATUS_SUCCESS);
  ASSERT_EQ(HoldingFilter::held().size(), 1u);  // armed, held above usbpipes
  ASSERT_EQ(PnpSendRequest(stack->pdo(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  HoldingFilter::Release();
  machine.RunUntilIdle();
  EXPECT_FALSE(stack->bus().WaitWakePending());
  // The outstanding mark was cleared: a new start arms again.
  ASSERT_EQ(stack->Start(), STATUS_SUCCESS);
  ASSERT_EQ(HoldingFilter::held().size(), 1u);
  HoldingFilter::Release();
  EXPECT_TRUE(stack->bus().WaitWakePending());
  // The filter's driver goes with this test: remove the stack while it is still loaded.
  ASSERT_EQ(PnpSendRequest(stack->pdo(), IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  stack->MarkRemoved();
}

}  // namespace
}  // namespace usbpipes::testing
