#include <vector>

#include "comdriver/kernel/KernelApi.h"
#include "comdriver/kernel/test/StrictKernel.h"
#include "sim/usb/SimulatedUsbBus.h"
#include "sim/usb/VoruruUsbFunction.h"

namespace sim {
namespace {

using namespace kernel;

class SimulatedUsbBusTest : public kernel::testing::StrictKernelTest {
 protected:
  struct Submitted {
    IRP* irp;
    KEVENT event;
    IO_STATUS_BLOCK ioStatus{};
    NTSTATUS returned;
  };

  std::unique_ptr<Submitted> Submit(URB* urb) {
    auto s = std::make_unique<Submitted>();
    KeInitializeEvent(&s->event, NotificationEvent, false);
    s->irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, bus.pdo(), nullptr, 0,
                                           nullptr, 0, true, &s->event, &s->ioStatus);
    IoGetNextIrpStackLocation(s->irp)->Parameters.Others.Argument1 = urb;
    s->returned = IoCallDriver(bus.pdo(), s->irp);
    return s;
  }

  NTSTATUS SubmitAndWait(URB* urb) {
    auto s = Submit(urb);
    KeWaitForSingleObject(&s->event, Executive, KernelMode, false, nullptr);
    return s->ioStatus.Status;
  }

  // Selects the first interface and returns its pipes.
  std::vector<USBD_PIPE_INFORMATION> Configure() {
    URB descriptor{};
    descriptor.UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    config.resize(512);
    descriptor.UrbControlDescriptorRequest.DescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
    descriptor.UrbControlDescriptorRequest.TransferBuffer = config.data();
    descriptor.UrbControlDescriptorRequest.TransferBufferLength = 512;
    EXPECT_EQ(SubmitAndWait(&descriptor), STATUS_SUCCESS);
    auto* cd = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(config.data());
    USBD_INTERFACE_LIST_ENTRY list[2] = {
        {USBD_ParseConfigurationDescriptorEx(cd, cd, 0, -1, -1, -1, -1), nullptr},
        {nullptr, nullptr}};
    URB* select = USBD_CreateConfigurationRequestEx(cd, list);
    EXPECT_EQ(SubmitAndWait(select), STATUS_SUCCESS);
    std::vector<USBD_PIPE_INFORMATION> pipes = list[0].Interface->Pipes;
    UsbFreeUrb(select);
    return pipes;
  }

  URB BulkUrb(const USBD_PIPE_INFORMATION& pipe, std::vector<UCHAR>& buffer, ULONG flags) {
    URB urb{};
    urb.UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb.UrbBulkOrInterruptTransfer.PipeHandle = pipe.PipeHandle;
    urb.UrbBulkOrInterruptTransfer.TransferFlags = flags;
    urb.UrbBulkOrInterruptTransfer.TransferBuffer = buffer.data();
    urb.UrbBulkOrInterruptTransfer.TransferBufferLength = static_cast<ULONG>(buffer.size());
    return urb;
  }

  LoopbackSerialStream stream;
  VoruruUsbFunction voruru{stream};
  SimulatedUsbBus bus;
  std::vector<UCHAR> config;
};

TEST_F(SimulatedUsbBusTest, SelectingTheVoruruInterfaceGivesItsThreePipesInOrder) {
  bus.Plug(voruru);
  auto pipes = Configure();
  ASSERT_EQ(pipes.size(), 3u);
  EXPECT_EQ(pipes[0].EndpointAddress, 0x01);
  EXPECT_EQ(pipes[1].EndpointAddress, 0x82);
  EXPECT_EQ(pipes[2].EndpointAddress, 0x83);
  EXPECT_EQ(pipes[1].PipeType, UsbdPipeTypeBulk);
  EXPECT_EQ(pipes[1].MaximumPacketSize, 64);
}

TEST_F(SimulatedUsbBusTest, InTransferWaitsUntilTheDeviceHasDataThenEndsOnAShortPacket) {
  bus.Plug(voruru);
  auto pipes = Configure();
  std::vector<UCHAR> in(128);
  URB read = BulkUrb(pipes[1], in, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
  auto pending = Submit(&read);
  EXPECT_EQ(pending->returned, STATUS_PENDING);
  machine.RunUntilIdle();
  EXPECT_EQ(KeReadStateEvent(&pending->event), 0);  // NAK: nothing to send yet

  std::vector<UCHAR> out = {1, 2, 3};
  URB write = BulkUrb(pipes[0], out, 0);
  EXPECT_EQ(SubmitAndWait(&write), STATUS_SUCCESS);  // the loopback answers
  KeWaitForSingleObject(&pending->event, Executive, KernelMode, false, nullptr);
  EXPECT_EQ(pending->ioStatus.Status, STATUS_SUCCESS);
  EXPECT_EQ(read.UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
  EXPECT_EQ(in[2], 3);
}

TEST_F(SimulatedUsbBusTest, StalledEndpointFailsUntilResetAndAbortCancelsWaitingTransfers) {
  bus.Plug(voruru);
  auto pipes = Configure();
  voruru.SetStalled(0x82, true);
  std::vector<UCHAR> in(64);
  URB read = BulkUrb(pipes[1], in, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
  EXPECT_EQ(SubmitAndWait(&read), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(read.UrbHeader.Status, USBD_STATUS_STALL_PID);

  URB reset{};
  reset.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  reset.UrbPipeRequest.PipeHandle = pipes[1].PipeHandle;
  EXPECT_EQ(SubmitAndWait(&reset), STATUS_SUCCESS);

  URB again = BulkUrb(pipes[1], in, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
  auto waiting = Submit(&again);
  machine.RunUntilIdle();
  URB abort{};
  abort.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
  abort.UrbPipeRequest.PipeHandle = pipes[1].PipeHandle;
  EXPECT_EQ(SubmitAndWait(&abort), STATUS_SUCCESS);
  KeWaitForSingleObject(&waiting->event, Executive, KernelMode, false, nullptr);
  EXPECT_EQ(waiting->ioStatus.Status, STATUS_CANCELLED);
  EXPECT_EQ(again.UrbHeader.Status, USBD_STATUS_CANCELED);
}

TEST_F(SimulatedUsbBusTest, StatusPipeAnswersEachReadWithOneModemStatusByte) {
  bus.Plug(voruru);
  auto pipes = Configure();
  voruru.SetModemStatus(0x30);
  std::vector<UCHAR> in(64);
  URB read = BulkUrb(pipes[2], in, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
  EXPECT_EQ(SubmitAndWait(&read), STATUS_SUCCESS);
  EXPECT_EQ(read.UrbBulkOrInterruptTransfer.TransferBufferLength, 1u);
  EXPECT_EQ(in[0], 0x30);
}

TEST_F(SimulatedUsbBusTest, VendorCommandRecordsAreKeptInOrder) {
  bus.Plug(voruru);
  Configure();
  std::vector<UCHAR> record = {0x01, 0x01};
  URB vendor{};
  vendor.UrbHeader.Function = URB_FUNCTION_VENDOR_DEVICE;
  vendor.UrbControlVendorClassRequest.Request = kVoruruCommandRequest;
  vendor.UrbControlVendorClassRequest.TransferBuffer = record.data();
  vendor.UrbControlVendorClassRequest.TransferBufferLength = 2;
  EXPECT_EQ(SubmitAndWait(&vendor), STATUS_SUCCESS);
  ASSERT_EQ(voruru.CommandRecords().size(), 1u);
  EXPECT_EQ(voruru.CommandRecords()[0], record);
  vendor.UrbControlVendorClassRequest.Request = 0x0C;
  EXPECT_EQ(SubmitAndWait(&vendor), STATUS_UNSUCCESSFUL);
}

TEST(UsbdParse, StopsAtAMalformedDescriptorInsteadOfReadingPastIt) {
  // A configuration whose second descriptor claims more bytes than remain.
  UCHAR bytes[] = {9, 2, 14, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0};
  auto* cd = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(bytes);
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, -1, -1, -1), nullptr);
}

}  // namespace
}  // namespace sim
