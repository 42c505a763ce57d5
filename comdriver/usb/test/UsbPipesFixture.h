// A strict machine with usbpipes on the simulated bus, and short ways to send it requests.
#pragma once

#include <memory>
#include <vector>

#include "comdriver/kernel/KernelApi.h"
#include "comdriver/kernel/UserIo.h"
#include "comdriver/kernel/test/StrictKernel.h"
#include "comdriver/usb/UsbPipes.h"
#include "tools/usb-scenario/UsbStack.h"

namespace usbpipes::testing {

using namespace kernel;
using Bytes = std::vector<UCHAR>;

// Interface 0: bulk OUT 0x02, bulk IN 0x81, interrupt IN 0x83, isochronous IN 0x84;
// interface 1 (class 0x0A): bulk OUT 0x05, bulk IN 0x86.
inline sim::UsbDeviceConfig GenericDevice() {
  sim::UsbDeviceConfig config;
  sim::InterfaceConfig first;
  first.number = 0;
  first.endpoints = {{0x02, sim::EndpointType::Bulk, 64, 0},
                     {0x81, sim::EndpointType::Bulk, 64, 0},
                     {0x83, sim::EndpointType::Interrupt, 16, 10},
                     {0x84, sim::EndpointType::Isochronous, 32, 1}};
  sim::InterfaceConfig second;
  second.number = 1;
  second.interfaceClass = 0x0A;
  second.endpoints = {{0x05, sim::EndpointType::Bulk, 64, 0},
                      {0x86, sim::EndpointType::Bulk, 64, 0}};
  config.interfaces = {first, second};
  return config;
}

class UsbPipesTest : public kernel::testing::StrictKernelTest {
 protected:
  explicit UsbPipesTest(sim::UsbDeviceConfig config = GenericDevice())
      : model(std::move(config)), stack(std::make_unique<usbscenario::UsbStack>(model)) {}

  void TearDown() override {
    if (added && !stack->removed()) {
      PnpSendRequest(stack->pdo(), IRP_MN_REMOVE_DEVICE);
    }
    ExpectNoViolations();
  }

  void BringUp() {
    ASSERT_EQ(stack->AddDevice(), STATUS_SUCCESS);
    added = true;
    ASSERT_EQ(stack->Start(), STATUS_SUCCESS);
  }

  std::unique_ptr<UserFile> Open(const std::u16string& name, NTSTATUS expected = STATUS_SUCCESS) {
    auto file = MakeUserFile(stack->pdo(), name);
    auto request = SubmitCreate(*file);
    EXPECT_EQ(WaitUserRequest(*request), expected) << "opening " << ToAscii(name);
    return file;
  }

  NTSTATUS Close(UserFile& file) {
    auto request = SubmitClose(file);
    return WaitUserRequest(*request);
  }

  std::shared_ptr<UserRequest> Ioctl(UserFile& file, ULONG code, const Bytes& input,
                                     ULONG outputLength) {
    auto request = SubmitDeviceControl(file, code, input, outputLength);
    WaitUserRequest(*request);
    return request;
  }

  std::shared_ptr<UserRequest> Read(UserFile& file, ULONG length) {
    auto request = SubmitRead(file, length);
    WaitUserRequest(*request);
    return request;
  }

  std::shared_ptr<UserRequest> Write(UserFile& file, const Bytes& data) {
    auto request = SubmitWrite(file, data);
    WaitUserRequest(*request);
    return request;
  }

  sim::UsbDeviceModel model;
  std::unique_ptr<usbscenario::UsbStack> stack;
  bool added = false;
};

}  // namespace usbpipes::testing
