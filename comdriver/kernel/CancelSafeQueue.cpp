#include "comdriver/kernel/CancelSafeQueue.h"

#include "comdriver/kernel/KernelApi.h"

namespace kernel {

namespace {

// The queue and the context travel in the request's driver context while it is queued.
constexpr int kQueueSlot = 3;
constexpr int kContextSlot = 2;

void CancelQueued(DEVICE_OBJECT*, IRP* irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto* csq = static_cast<IO_CSQ*>(irp->Tail.Overlay.DriverContext[kQueueSlot]);
  auto* context = static_cast<IO_CSQ_IRP_CONTEXT*>(irp->Tail.Overlay.DriverContext[kContextSlot]);
  KIRQL irql;
  csq->CsqAcquireLock(csq, &irql);
  csq->CsqRemoveIrp(csq, irp);
  if (context != nullptr) context->Irp = nullptr;
  csq->CsqReleaseLock(csq, irql);
  csq->CsqCompleteCanceledIrp(csq, irp);
}

void Forget(IRP* irp) {
  IO_CSQ_IRP_CONTEXT* context =
      static_cast<IO_CSQ_IRP_CONTEXT*>(irp->Tail.Overlay.DriverContext[kContextSlot]);
  if (context != nullptr) context->Irp = nullptr;
  irp->Tail.Overlay.DriverContext[kQueueSlot] = nullptr;
  irp->Tail.Overlay.DriverContext[kContextSlot] = nullptr;
}

}  // namespace

NTSTATUS IoCsqInitialize(IO_CSQ* csq, PIO_CSQ_INSERT_IRP insert, PIO_CSQ_REMOVE_IRP remove,
                         PIO_CSQ_PEEK_NEXT_IRP peekNext, PIO_CSQ_ACQUIRE_LOCK acquireLock,
                         PIO_CSQ_RELEASE_LOCK releaseLock,
                         PIO_CSQ_COMPLETE_CANCELED_IRP completeCanceled) {
  *csq = IO_CSQ{insert, remove, peekNext, acquireLock, releaseLock, completeCanceled};
  return STATUS_SUCCESS;
}

void IoCsqInsertIrp(IO_CSQ* csq, IRP* irp, IO_CSQ_IRP_CONTEXT* context) {
  irp->Tail.Overlay.DriverContext[kQueueSlot] = csq;
  irp->Tail.Overlay.DriverContext[kContextSlot] = context;
  if (context != nullptr) {
    context->Irp = irp;
    context->Csq = csq;
  }
  KIRQL irql;
  csq->CsqAcquireLock(csq, &irql);
  IoMarkIrpPending(irp);
  csq->CsqInsertIrp(csq, irp);
  IoSetCancelRoutine(irp, CancelQueued);
  bool cancelledMeanwhile = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
  if (cancelledMeanwhile) {
    csq->CsqRemoveIrp(csq, irp);
    Forget(irp);
  }
  csq->CsqReleaseLock(csq, irql);
  if (cancelledMeanwhile) csq->CsqCompleteCanceledIrp(csq, irp);
}

IRP* IoCsqRemoveNextIrp(IO_CSQ* csq, void* peekContext) {
  KIRQL irql;
  csq->CsqAcquireLock(csq, &irql);
  IRP* irp = csq->CsqPeekNextIrp(csq, nullptr, peekContext);
  // One whose cancel routine is already gone belongs to its cancellation: skip it.
  while (irp != nullptr && IoSetCancelRoutine(irp, nullptr) == nullptr) {
    irp = csq->CsqPeekNextIrp(csq, irp, peekContext);
  }
  if (irp != nullptr) {
    csq->CsqRemoveIrp(csq, irp);
    Forget(irp);
  }
  csq->CsqReleaseLock(csq, irql);
  return irp;
}

IRP* IoCsqRemoveIrp(IO_CSQ* csq, IO_CSQ_IRP_CONTEXT* context) {
  KIRQL irql;
  csq->CsqAcquireLock(csq, &irql);
  IRP* irp = context->Irp;
  if (irp != nullptr && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    csq->CsqRemoveIrp(csq, irp);
    Forget(irp);
  } else {
    irp = nullptr;
  }
  csq->CsqReleaseLock(csq, irql);
  return irp;
}

}  // namespace kernel
