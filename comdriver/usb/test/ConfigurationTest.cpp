#include "comdriver/usb/DeviceRecord.h"
#include "comdriver/usb/test/UsbPipesFixture.h"

namespace usbpipes::testing {
namespace {

struct SegmentCase {
  UCHAR address;
  USHORT packet;
  ULONG maximumTransfer;
  bool present;
  ULONG value;
  ULONG expected;
};

class SegmentSize : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentSize, RoundsUpToWholePacketsAndIsCappedAtTheTransferSize) {
  const SegmentCase& c = GetParam();
  USBD_PIPE_INFORMATION pipe{};
  pipe.EndpointAddress = c.address;
  pipe.MaximumPacketSize = c.packet;
  pipe.MaximumTransferSize = c.maximumTransfer;
  EXPECT_EQ(ComputeSegmentSize(pipe, c.present, c.value), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SegmentSize,
    ::testing::Values(SegmentCase{0x81, 64, 4096, false, 0, 64},      // IN default: one packet
                      SegmentCase{0x81, 64, 4096, true, 100, 128},    // rounded up
                      SegmentCase{0x81, 64, 4096, true, 65, 128},     //
                      SegmentCase{0x02, 64, 4096, false, 0, 4096},    // OUT default
                      SegmentCase{0x02, 64, 4096, true, 0, 64},       // 0: one packet
                      SegmentCase{0x02, 64, 4096, true, 9000, 4096},  // capped
                      SegmentCase{0x81, 0, 4096, true, 100, 100}));   // no packet size: as given

class UsbPipesStart : public UsbPipesTest {};

TEST_F(UsbPipesStart, WithoutTargetValuesTheFirstInterfaceProvidesThePipes) {
  BringUp();
  auto fifth = Open(u"\\PIPE03");  // the isochronous pipe, fourth of interface 0
  Open(u"\\PIPE04", STATUS_INVALID_HANDLE);
  auto pipeInfo = Ioctl(*fifth, IOCTL_USBPIPES_GET_PIPE_INFO, {}, kPipeInfoRecordSize);
  ASSERT_EQ(pipeInfo->status, STATUS_SUCCESS);
  EXPECT_EQ(pipeInfo->output[2], 0x84);
  EXPECT_EQ(model.config().interfaces.size(), 2u);
  EXPECT_EQ(stack->bus().counters().urbs.at(URB_FUNCTION_SELECT_CONFIGURATION), 1);
}

TEST_F(UsbPipesStart, TargetClassSelectsTheMatchingInterface) {
  stack->SetRegistryDword(u"TargetInterfaceClass", 0x0A);
  BringUp();
  auto file = Open(u"\\PIPE01");
  auto pipeInfo = Ioctl(*file, IOCTL_USBPIPES_GET_PIPE_INFO, {}, kPipeInfoRecordSize);
  EXPECT_EQ(pipeInfo->output[2], 0x86);
  Open(u"\\PIPE02", STATUS_INVALID_HANDLE);
}

TEST_F(UsbPipesStart, NoInterfaceMatchingTheTargetValuesFailsTheStart) {
  stack->SetRegistryDword(u"TargetInterfaceProtocol", 0x42);
  ASSERT_EQ(stack->AddDevice(), STATUS_SUCCESS);
  added = true;
  EXPECT_EQ(stack->Start(), STATUS_UNSUCCESSFUL);
  // Nothing of a configuration remains: opening a pipe is refused.
  Open(u"\\PIPE00", STATUS_DELETE_PENDING);
}

TEST_F(UsbPipesStart, MemoryShortageDuringConfigurationFailsTheStartAndLeaksNothing) {
  ASSERT_EQ(stack->AddDevice(), STATUS_SUCCESS);
  added = true;
  machine.InjectFault(Fault::Allocation, 1, 6);
  NTSTATUS status = stack->Start();
  EXPECT_TRUE(status == STATUS_INSUFFICIENT_RESOURCES) << std::hex << status;
}

class LongConfiguration : public UsbPipesTest {
 protected:
  static sim::UsbDeviceConfig Padded() {
    sim::UsbDeviceConfig config = GenericDevice();
    config.paddingBytes = 600;
    return config;
  }
  LongConfiguration() : UsbPipesTest(Padded()) {}
};

TEST_F(LongConfiguration, IsReadASecondTimeWithItsFullLength) {
  BringUp();
  EXPECT_EQ(stack->bus().counters().urbs.at(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE), 3);
  auto device = Open(u"");
  auto descriptor = Ioctl(*device, IOCTL_USBPIPES_GET_CONFIG_DESCRIPTOR, {}, 700);
  ASSERT_EQ(descriptor->status, STATUS_SUCCESS);
  EXPECT_EQ(descriptor->information, model.ConfigurationDescriptor().size());
  EXPECT_GT(descriptor->information, 521u);
  auto tooSmall = Ioctl(*device, IOCTL_USBPIPES_GET_CONFIG_DESCRIPTOR, {}, 521);
  EXPECT_EQ(tooSmall->status, STATUS_INVALID_BUFFER_SIZE);
}

struct NameCase {
  const char16_t* name;
  NTSTATUS expected;
  UCHAR endpoint;  // of the pipe opened
};

class PipeNames : public UsbPipesTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(PipeNames, BindTheDocumentedPipe) {
  BringUp();
  const NameCase& c = GetParam();
  auto file = Open(c.name, c.expected);
  if (c.expected != STATUS_SUCCESS) return;
  auto info = Ioctl(*file, IOCTL_USBPIPES_GET_PIPE_INFO, {}, kPipeInfoRecordSize);
  EXPECT_EQ(info->output[2], c.endpoint);
}

INSTANTIATE_TEST_SUITE_P(Grammar, PipeNames,
                         ::testing::Values(NameCase{u"\\pipe01", STATUS_SUCCESS, 0x81},
                                           NameCase{u"\\PIPE1", STATUS_INVALID_HANDLE, 0},
                                           NameCase{u"\\PIPE001", STATUS_INVALID_HANDLE, 0},
                                           NameCase{u"\\EP01", STATUS_SUCCESS, 0x81},
                                           NameCase{u"\\ep02", STATUS_SUCCESS, 0x02},
                                           NameCase{u"\\EA81", STATUS_SUCCESS, 0x81},
                                           NameCase{u"\\EA01", STATUS_INVALID_HANDLE, 0},
                                           NameCase{u"\\EA84", STATUS_SUCCESS, 0x84},
                                           NameCase{u"\\XX01", STATUS_INVALID_HANDLE, 0}));

TEST_F(UsbPipesTest, APipeOpensThroughOneFileAtATime) {
  BringUp();
  auto first = Open(u"\\PIPE00");
  auto second = Open(u"\\EP02", STATUS_INVALID_HANDLE);
  EXPECT_EQ(Close(*first), STATUS_SUCCESS);
  auto third = Open(u"\\EP02");
  auto device = Open(u"");
  EXPECT_EQ(Close(*device), STATUS_INVALID_HANDLE);
  EXPECT_EQ(Close(*third), STATUS_SUCCESS);
}

TEST_F(UsbPipesTest, AddDeviceRegistersAndEnablesTheInterfaceAndReadsTheDebugLevel) {
  stack->SetRegistryDword(u"DebugLevel", 3);
  BringUp();
  EXPECT_EQ(g_DebugLevel, 3u);
  ASSERT_EQ(machine.interfaces.size(), 1u);
  EXPECT_TRUE(machine.interfaces.begin()->second.enabled);
  EXPECT_EQ(machine.interfaces.begin()->second.guid, kInterfaceClass);
}

TEST_F(UsbPipesTest, FailingInterfaceRegistrationFailsAddDeviceWithoutADevice) {
  machine.InjectFault(Fault::RegisterInterface);
  EXPECT_EQ(stack->AddDevice(), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(stack->top(), stack->pdo());
}

TEST(PipeInformationRecord, NarrowLayoutIsTwentyBytesWithA32BitHandle) {
  USBD_PIPE_INFORMATION pipe{
      64,   0x81, 0, UsbdPipeTypeBulk, reinterpret_cast<void*>(ULONG_PTR{0x1122334455667788}),
      4096, 1};
  UCHAR wide[24] = {};
  UCHAR narrow[24] = {};
  WritePipeInformation(pipe, wide, false);
  WritePipeInformation(pipe, narrow, true);
  EXPECT_EQ(wide[8], 0x88);
  EXPECT_EQ(wide[15], 0x11);
  EXPECT_EQ(wide[16], 0x00);  // MaximumTransferSize 4096 = 00 10 00 00
  EXPECT_EQ(wide[17], 0x10);
  EXPECT_EQ(narrow[8], 0x88);
  EXPECT_EQ(narrow[11], 0x55);
  EXPECT_EQ(narrow[13], 0x10);  // MaximumTransferSize right after the 4-byte handle
  EXPECT_EQ(narrow[16], 1);     // PipeFlags
}

}  // namespace
}  // namespace usbpipes::testing
