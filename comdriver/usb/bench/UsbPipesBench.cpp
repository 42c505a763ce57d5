// Bulk read and write throughput through usbpipes on the simulated bus with 64-byte packets,
// as processor time per segment, against the same bus transfers sent without the driver: each
// segment as a request of its own, and all segments in one reused request.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "comdriver/kernel/Kernel.h"
#include "comdriver/kernel/KernelApi.h"
#include "comdriver/kernel/UserIo.h"
#include "tools/usb-scenario/UsbStack.h"

namespace {

using namespace kernel;

constexpr ULONG kPacket = 64;
constexpr ULONG kSegments = 64;
constexpr ULONG kTransfer = kPacket * kSegments;

sim::UsbDeviceConfig BenchDevice() {
  sim::UsbDeviceConfig config;
  sim::InterfaceConfig interface;
  interface.endpoints = {{0x02, sim::EndpointType::Bulk, kPacket, 0},
                         {0x81, sim::EndpointType::Bulk, kPacket, 0}};
  config.interfaces = {interface};
  return config;
}

// A started stack with both pipes open; writes are cut into one-packet segments too.
struct Bench {
  Kernel machine;
  sim::UsbDeviceModel model{BenchDevice()};
  usbscenario::UsbStack stack{model};
  std::unique_ptr<UserFile> out;
  std::unique_ptr<UserFile> in;
  std::vector<UCHAR> packet = std::vector<UCHAR>(kPacket, 0x5A);

  Bench() {
    stack.SetRegistryDword(u"EP2_SegmentSize", kPacket);
    stack.BringUp();
    out = MakeUserFile(stack.pdo(), u"\\EA02");
    in = MakeUserFile(stack.pdo(), u"\\EA81");
    WaitUserRequest(*SubmitCreate(*out));
    WaitUserRequest(*SubmitCreate(*in));
  }
  ~Bench() { PnpSendRequest(stack.pdo(), IRP_MN_REMOVE_DEVICE); }

  void QueueDeviceData() {
    for (ULONG i = 0; i < kSegments; ++i) model.QueueInPacket(0x81, packet);
  }

  // One bus transfer sent straight to the bus driver and waited for.
  NTSTATUS Direct(void* pipeHandle, ULONG flags, UCHAR* buffer) {
    URB urb{};
    urb.UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb.UrbBulkOrInterruptTransfer.PipeHandle = pipeHandle;
    urb.UrbBulkOrInterruptTransfer.TransferFlags = flags;
    urb.UrbBulkOrInterruptTransfer.TransferBuffer = buffer;
    urb.UrbBulkOrInterruptTransfer.TransferBufferLength = kPacket;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, false);
    IO_STATUS_BLOCK ioStatus{};
    IRP* irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, stack.pdo(), nullptr, 0,
                                             nullptr, 0, true, &event, &ioStatus);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
    if (IoCallDriver(stack.pdo(), irp) == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, false, nullptr);
    }
    return ioStatus.Status;
  }

  // All segments of one transfer in one request of our own, sent again for each segment, as
  // a driver does; the least a transfer can cost on this bus.
  void Reused(void* pipeHandle, ULONG flags, UCHAR* buffer) {
    IRP* irp = IoAllocateIrp(stack.pdo()->StackSize, false);
    URB urb{};
    KEVENT event;
    for (ULONG i = 0; i < kSegments; ++i) {
      urb.UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
      urb.UrbBulkOrInterruptTransfer.PipeHandle = pipeHandle;
      urb.UrbBulkOrInterruptTransfer.TransferFlags = flags;
      urb.UrbBulkOrInterruptTransfer.TransferBuffer = buffer + i * kPacket;
      urb.UrbBulkOrInterruptTransfer.TransferBufferLength = kPacket;
      IoInitializeIrp(irp, 0, stack.pdo()->StackSize);
      KeInitializeEvent(&event, NotificationEvent, false);
      IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
      next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
      next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
      next->Parameters.Others.Argument1 = &urb;
      IoSetCompletionRoutine(
          irp,
          [](DEVICE_OBJECT*, IRP*, void* context) {
            KeSetEvent(static_cast<KEVENT*>(context), 0, false);
            return STATUS_MORE_PROCESSING_REQUIRED;
          },
          &event, true, true, true);
      if (IoCallDriver(stack.pdo(), irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, false, nullptr);
      }
    }
    IoFreeIrp(irp);
  }

  void* PipeHandle(UCHAR address) {
    for (const auto& endpoint : model.config().interfaces[0].endpoints) {
      if (endpoint.address == address) return const_cast<sim::EndpointConfig*>(&endpoint);
    }
    return nullptr;
  }
};

void PerSegment(benchmark::State& state) {
  state.counters["segment"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kSegments),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReadThroughUsbpipes(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    bench.QueueDeviceData();
    auto read = SubmitRead(*bench.in, kTransfer);
    WaitUserRequest(*read);
    if (read->information != kTransfer) state.SkipWithError("short read");
  }
  PerSegment(state);
}

void BM_ReadStraightToTheBus(benchmark::State& state) {
  Bench bench;
  std::vector<UCHAR> buffer(kTransfer);
  void* pipe = bench.PipeHandle(0x81);
  for (auto _ : state) {
    bench.QueueDeviceData();
    for (ULONG i = 0; i < kSegments; ++i) {
      bench.Direct(pipe, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                   buffer.data() + i * kPacket);
    }
  }
  PerSegment(state);
}

void BM_ReadStraightToTheBusInOneRequest(benchmark::State& state) {
  Bench bench;
  std::vector<UCHAR> buffer(kTransfer);
  void* pipe = bench.PipeHandle(0x81);
  for (auto _ : state) {
    bench.QueueDeviceData();
    bench.Reused(pipe, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, buffer.data());
  }
  PerSegment(state);
}

void BM_WriteThroughUsbpipes(benchmark::State& state) {
  Bench bench;
  std::vector<UCHAR> data(kTransfer, 0xA5);
  for (auto _ : state) {
    auto write = SubmitWrite(*bench.out, data);
    WaitUserRequest(*write);
    if (write->information != kTransfer) state.SkipWithError("short write");
    bench.model.TakeOut(0x02);
  }
  PerSegment(state);
}

void BM_WriteStraightToTheBus(benchmark::State& state) {
  Bench bench;
  std::vector<UCHAR> data(kTransfer, 0xA5);
  void* pipe = bench.PipeHandle(0x02);
  for (auto _ : state) {
    for (ULONG i = 0; i < kSegments; ++i) bench.Direct(pipe, 0, data.data() + i * kPacket);
    bench.model.TakeOut(0x02);
  }
  PerSegment(state);
}

void BM_WriteStraightToTheBusInOneRequest(benchmark::State& state) {
  Bench bench;
  std::vector<UCHAR> data(kTransfer, 0xA5);
  void* pipe = bench.PipeHandle(0x02);
  for (auto _ : state) {
    bench.Reused(pipe, 0, data.data());
    bench.model.TakeOut(0x02);
  }
  PerSegment(state);
}

BENCHMARK(BM_ReadThroughUsbpipes);
BENCHMARK(BM_ReadStraightToTheBus);
BENCHMARK(BM_ReadStraightToTheBusInOneRequest);
BENCHMARK(BM_WriteThroughUsbpipes);
BENCHMARK(BM_WriteStraightToTheBus);
BENCHMARK(BM_WriteStraightToTheBusInOneRequest);

}  // namespace
