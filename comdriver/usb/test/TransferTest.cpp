#include "comdriver/usb/test/UsbPipesFixture.h"

namespace usbpipes::testing {
namespace {

Bytes Sequence(size_t n, UCHAR first = 0) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<UCHAR>(first + i);
  return bytes;
}

class UsbPipesTransfer : public UsbPipesTest {
 protected:
  void SetUp() override { BringUp(); }
  int BulkUrbs() {
    auto& urbs = stack->bus().counters().urbs;
    auto found = urbs.find(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    return found == urbs.end() ? 0 : found->second;
  }
};

TEST_F(UsbPipesTransfer, AShortSegmentEndsAReadEarlyWithTheBytesSoFar) {
  auto in = Open(u"\\PIPE01");
  model.QueueInPacket(0x81, Sequence(64));
  model.QueueInPacket(0x81, Sequence(10, 64));
  auto read = Read(*in, 200);
  EXPECT_EQ(read->status, STATUS_SUCCESS);
  ASSERT_EQ(read->information, 74u);
  EXPECT_EQ(Bytes(read->output.begin(), read->output.begin() + 74), Sequence(74));
  EXPECT_EQ(BulkUrbs(), 2);
}

TEST_F(UsbPipesTransfer, WritesAreCutIntoSegmentsOfTheConfiguredSize) {
  // The registry value applies at the next start; restart with it.
  stack->SetRegistryDword(u"EP2_SegmentSize", 64);
  ASSERT_EQ(PnpSendRequest(stack->pdo(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  ASSERT_EQ(stack->Start(), STATUS_SUCCESS);
  auto out = Open(u"\\EA02");
  auto write = Write(*out, Sequence(200));
  EXPECT_EQ(write->status, STATUS_SUCCESS);
  EXPECT_EQ(write->information, 200u);
  EXPECT_EQ(model.TakeOut(0x02), Sequence(200));
  EXPECT_EQ(BulkUrbs(), 4);
}

TEST_F(UsbPipesTransfer, ZeroLengthWriteSendsOnePacketAndZeroLengthReadSendsNothing) {
  auto out = Open(u"\\PIPE00");
  auto in = Open(u"\\PIPE01");
  auto write = Write(*out, {});
  EXPECT_EQ(write->status, STATUS_SUCCESS);
  EXPECT_EQ(write->information, 0u);
  EXPECT_EQ(model.ZeroLengthPacketsReceived(0x02), 1u);
  auto read = Read(*in, 0);
  EXPECT_EQ(read->status, STATUS_SUCCESS);
  EXPECT_EQ(BulkUrbs(), 1);
}

TEST_F(UsbPipesTransfer, ReadsWithoutAPipeAreRefused) {
  auto device = Open(u"");
  EXPECT_EQ(Read(*device, 8)->status, STATUS_INVALID_HANDLE);
}

TEST_F(UsbPipesTransfer, AStalledTransferFailsAfterThePipeIsResetAndTheNextReadWorks) {
  auto in = Open(u"\\PIPE01");
  model.SetStalled(0x81, true);
  auto failed = Read(*in, 64);
  EXPECT_EQ(failed->status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(stack->bus().counters().pipeResets.at(0x81), 1);
  model.QueueInPacket(0x81, Sequence(5));
  auto next = Read(*in, 64);
  EXPECT_EQ(next->status, STATUS_SUCCESS);
  EXPECT_EQ(next->information, 5u);
}

TEST_F(UsbPipesTransfer, CancelBeforeTheDeviceAnswersEndsTheReadCancelled) {
  auto in = Open(u"\\PIPE01");
  auto read = SubmitRead(*in, 64);
  machine.RunUntilIdle();
  ASSERT_FALSE(read->done);
  EXPECT_TRUE(CancelUserRequest(*read));
  WaitUserRequest(*read);
  EXPECT_EQ(read->status, STATUS_CANCELLED);
  EXPECT_EQ(read->information, 0u);
  EXPECT_EQ(stack->bus().counters().pipeResets.at(0x81), 1);
}

TEST_F(UsbPipesTransfer, CancelAfterTheDeviceAnsweredChangesNothing) {
  auto in = Open(u"\\PIPE01");
  auto read = SubmitRead(*in, 64);
  model.QueueInPacket(0x81, Sequence(3));
  machine.RunUntilIdle();
  ASSERT_TRUE(read->done);
  EXPECT_FALSE(CancelUserRequest(*read));
  EXPECT_EQ(read->status, STATUS_SUCCESS);
  EXPECT_EQ(read->information, 3u);
}

TEST_F(UsbPipesTransfer, PipeTransferCodesReadAndWriteThroughDeviceControl) {
  auto in = Open(u"\\PIPE01");
  auto out = Open(u"\\PIPE00");
  model.QueueInPacket(0x81, Sequence(64));
  model.QueueInPacket(0x81, Sequence(6, 64));
  auto buffered = Ioctl(*in, IOCTL_USBPIPES_READ_PIPE, {}, 100);
  EXPECT_EQ(buffered->status, STATUS_SUCCESS);
  EXPECT_EQ(buffered->information, 70u);
  EXPECT_EQ(buffered->output[69], 69);
  model.QueueInPacket(0x81, Sequence(4, 9));
  auto direct = Ioctl(*in, IOCTL_USBPIPES_READ_PIPE_DIRECT, {}, 64);
  EXPECT_EQ(direct->information, 4u);
  EXPECT_EQ(direct->output[0], 9);
  EXPECT_EQ(Ioctl(*in, IOCTL_USBPIPES_READ_PIPE, {}, 0)->status, STATUS_INVALID_PARAMETER);
  auto write = Ioctl(*out, IOCTL_USBPIPES_WRITE_PIPE, Sequence(3), 0);
  EXPECT_EQ(write->information, 3u);
  EXPECT_EQ(Ioctl(*out, IOCTL_USBPIPES_WRITE_PIPE, {}, 0)->status, STATUS_SUCCESS);
  EXPECT_EQ(model.ZeroLengthPacketsReceived(0x02), 1u);
  EXPECT_EQ(model.TakeOut(0x02), Sequence(3));
  auto isoch = Open(u"\\EA84");
  EXPECT_EQ(Ioctl(*isoch, IOCTL_USBPIPES_READ_PIPE, {}, 8)->status, STATUS_INVALID_HANDLE);
}

TEST_F(UsbPipesTransfer, VendorControlTransferCarriesTheBytesAfterTheSetupPacket) {
  auto device = Open(u"");
  Bytes setup = {0x40, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0xAA, 0xBB};
  auto sent = Ioctl(*device, IOCTL_USBPIPES_CONTROL_TRANSFER, setup, 0);
  EXPECT_EQ(sent->status, STATUS_SUCCESS);
  EXPECT_EQ(sent->information, 2u);
  ASSERT_EQ(model.ControlLog().size(), 1u);
  EXPECT_EQ(model.ControlLog()[0].setup.requestType, 0x40);
  EXPECT_EQ(model.ControlLog()[0].setup.request, 0x0B);
  EXPECT_EQ(model.ControlLog()[0].data, (Bytes{0xAA, 0xBB}));
  setup[0] = 0x00;  // standard requests are not for clients
  EXPECT_EQ(Ioctl(*device, IOCTL_USBPIPES_CONTROL_TRANSFER, setup, 0)->status,
            STATUS_INVALID_PARAMETER);
  Bytes shortData = {0x40, 0x0B, 0, 0, 0, 0, 0x04, 0x00, 1};
  EXPECT_EQ(Ioctl(*device, IOCTL_USBPIPES_CONTROL_TRANSFER, shortData, 0)->status,
            STATUS_INVALID_PARAMETER);
}

TEST_F(UsbPipesTransfer, DirectControlTransfersTakeTheirDirectionFromTheCode) {
  auto device = Open(u"");
  Bytes in = {0xC1, 0x01, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00};
  auto read = Ioctl(*device, IOCTL_USBPIPES_CONTROL_IN_DIRECT, in, 4);
  EXPECT_EQ(read->status, STATUS_SUCCESS);
  EXPECT_EQ(read->information, 4u);
  ASSERT_EQ(model.ControlLog().size(), 1u);
  EXPECT_EQ(model.ControlLog()[0].setup.requestType, 0xC1);
  Bytes out = {0x21, 0x09, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00};
  EXPECT_EQ(Ioctl(*device, IOCTL_USBPIPES_CONTROL_OUT_DIRECT, out, 4)->status,
            STATUS_INVALID_PARAMETER);  // wLength above the output length
}

TEST_F(UsbPipesTransfer, PipeQueriesNeedAPipeAndRoomForTheAnswer) {
  auto in = Open(u"\\PIPE01");
  auto device = Open(u"");
  EXPECT_EQ(Ioctl(*in, IOCTL_USBPIPES_GET_PIPE_INFO, {}, kPipeInfoRecordSize - 1)->status,
            STATUS_INVALID_BUFFER_SIZE);
  EXPECT_EQ(Ioctl(*device, IOCTL_USBPIPES_GET_PIPE_INFO, {}, 64)->status, STATUS_INVALID_HANDLE);
  auto size = Ioctl(*in, IOCTL_USBPIPES_GET_MAX_PACKET_SIZE, {}, 4);
  EXPECT_EQ(size->information, 4u);
  EXPECT_EQ(size->output[0], 64);
  EXPECT_EQ(Ioctl(*device, IOCTL_USBPIPES_GET_MAX_PACKET_SIZE, {}, 4)->status,
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Ioctl(*device, IOCTL_USBPIPES_RESET_PIPE, {}, 0)->status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Ioctl(*device, 0x230050, {}, 0)->status, STATUS_INVALID_PARAMETER);
}

TEST_F(UsbPipesTransfer, CheckPortEnablesADisabledPortAndResetsItWhenEnablingFails) {
  auto device = Open(u"");
  stack->bus().SetPortStatus(USBD_PORT_CONNECTED);
  EXPECT_EQ(Ioctl(*device, IOCTL_USBPIPES_CHECK_PORT, {}, 0)->status, STATUS_SUCCESS);
  EXPECT_EQ(stack->bus().counters().portEnables, 1);
  stack->bus().SetPortStatus(USBD_PORT_CONNECTED);
  stack->bus().FailPortEnable(true);
  EXPECT_EQ(Ioctl(*device, IOCTL_USBPIPES_CHECK_PORT, {}, 0)->status, STATUS_SUCCESS);
  EXPECT_EQ(stack->bus().counters().portResets, 1);
}

TEST_F(UsbPipesTransfer, IsochronousReadStartsAsSoonAsPossibleOrAtTheRequestedFrame) {
  auto isoch = Open(u"\\EA84");
  model.QueueInPacket(0x84, Sequence(32));
  model.QueueInPacket(0x84, Sequence(7, 100));
  auto read = Read(*isoch, 64);
  EXPECT_EQ(read->status, STATUS_SUCCESS);
  EXPECT_EQ(read->information, 39u);
  EXPECT_EQ(stack->bus().counters().pipeResets.at(0x84), 1);
  auto framed = SubmitRead(*isoch, 32, LONGLONG{1} << 32 | 5);
  WaitUserRequest(*framed);
  EXPECT_EQ(framed->status, STATUS_SUCCESS);
  EXPECT_EQ(stack->bus().counters().urbs.at(URB_FUNCTION_GET_CURRENT_FRAME_NUMBER), 1);
}

TEST_F(UsbPipesTransfer, MemoryShortageForATransferCompletesItWithInsufficientResources) {
  auto in = Open(u"\\PIPE01");
  // The request and the MDL over the caller's buffer get memory; the transfer context does not.
  machine.InjectFault(Fault::Allocation, 1, 2);
  EXPECT_EQ(Read(*in, 64)->status, STATUS_INSUFFICIENT_RESOURCES);
  model.QueueInPacket(0x81, Sequence(1));
  EXPECT_EQ(Read(*in, 64)->status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace usbpipes::testing
