#include "comdriver/kernel/CancelSafeQueue.h"
#include "comdriver/kernel/KernelApi.h"
#include "comdriver/kernel/UserIo.h"
#include "comdriver/kernel/test/StrictKernel.h"
#include "comdriver/kernel/test/TestDrivers.h"

namespace kernel::testing {
namespace {

struct Queue {
  IO_CSQ csq;  // first, so that the callbacks find the queue from it
  LIST_ENTRY list;
  KSPIN_LOCK lock;
};

Queue* Of(IO_CSQ* csq) {
  return reinterpret_cast<Queue*>(csq);
}

void InitializeQueue(Queue* queue) {
  InitializeListHead(&queue->list);
  KeInitializeSpinLock(&queue->lock);
  IoCsqInitialize(
      &queue->csq,
      [](IO_CSQ* csq, IRP* irp) { InsertTailList(&Of(csq)->list, &irp->Tail.Overlay.ListEntry); },
      [](IO_CSQ*, IRP* irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); },
      [](IO_CSQ* csq, IRP* irp, void*) -> IRP* {
        LIST_ENTRY* head = &Of(csq)->list;
        LIST_ENTRY* next = irp == nullptr ? head->Flink : irp->Tail.Overlay.ListEntry.Flink;
        return next == head ? nullptr : IrpFromListEntry(next);
      },
      [](IO_CSQ* csq, KIRQL* irql) { KeAcquireSpinLock(&Of(csq)->lock, irql); },
      [](IO_CSQ* csq, KIRQL irql) { KeReleaseSpinLock(&Of(csq)->lock, irql); },
      [](IO_CSQ*, IRP* irp) { CompleteWith(irp, STATUS_CANCELLED); });
}

using CancelSafeQueueTest = StrictKernelTest;

TEST_F(CancelSafeQueueTest, CancelledRequestsLeaveTheQueueAndTheRestComeOutInOrder) {
  static Queue queue;
  InitializeQueue(&queue);
  TwoDeviceStack stack;
  stack.Lower() = [&](DEVICE_OBJECT*, IRP* irp) {
    IoCsqInsertIrp(&queue.csq, irp, nullptr);
    return STATUS_PENDING;
  };
  auto file = MakeUserFile(stack.lower, u"");
  auto first = SubmitRead(*file, 1);
  auto second = SubmitRead(*file, 2);
  auto third = SubmitRead(*file, 3);
  EXPECT_TRUE(CancelUserRequest(*second));
  EXPECT_EQ(second->status, STATUS_CANCELLED);
  IRP* next = IoCsqRemoveNextIrp(&queue.csq, nullptr);
  ASSERT_NE(next, nullptr);
  CompleteWith(next, STATUS_SUCCESS, 1);
  EXPECT_EQ(first->information, 1u);
  next = IoCsqRemoveNextIrp(&queue.csq, nullptr);
  ASSERT_NE(next, nullptr);
  CompleteWith(next, STATUS_SUCCESS, 3);
  EXPECT_EQ(third->information, 3u);
  EXPECT_EQ(IoCsqRemoveNextIrp(&queue.csq, nullptr), nullptr);
  EXPECT_FALSE(CancelUserRequest(*third));
}

TEST_F(CancelSafeQueueTest, ARequestTakenOutByItsContextCannotBeCancelledAnyMore) {
  static Queue queue;
  static IO_CSQ_IRP_CONTEXT context;
  InitializeQueue(&queue);
  TwoDeviceStack stack;
  stack.Lower() = [&](DEVICE_OBJECT*, IRP* irp) {
    IoCsqInsertIrp(&queue.csq, irp, &context);
    return STATUS_PENDING;
  };
  auto file = MakeUserFile(stack.lower, u"");
  auto read = SubmitRead(*file, 1);
  IRP* irp = IoCsqRemoveIrp(&queue.csq, &context);
  ASSERT_NE(irp, nullptr);
  EXPECT_FALSE(CancelUserRequest(*read));
  EXPECT_EQ(IoCsqRemoveIrp(&queue.csq, &context), nullptr);
  CompleteWith(irp, STATUS_SUCCESS);
  EXPECT_EQ(read->status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace kernel::testing
