// Cancel-safe queues: the driver keeps requests in a queue of its own under its own lock, and
// the queue takes care of the race between taking a request out and its cancellation.
#pragma once

#include "comdriver/kernel/Objects.h"

namespace kernel {

struct IO_CSQ;

// Tracks one queued request, so that it can be taken out again by this context.
struct IO_CSQ_IRP_CONTEXT {
  IRP* Irp;
  IO_CSQ* Csq;
};

using PIO_CSQ_INSERT_IRP = void (*)(IO_CSQ* csq, IRP* irp);
using PIO_CSQ_REMOVE_IRP = void (*)(IO_CSQ* csq, IRP* irp);
// The request after irp (the first when irp is null) that matches peekContext, or null.
using PIO_CSQ_PEEK_NEXT_IRP = IRP* (*)(IO_CSQ* csq, IRP* irp, void* peekContext);
using PIO_CSQ_ACQUIRE_LOCK = void (*)(IO_CSQ* csq, KIRQL* irql);
using PIO_CSQ_RELEASE_LOCK = void (*)(IO_CSQ* csq, KIRQL irql);
using PIO_CSQ_COMPLETE_CANCELED_IRP = void (*)(IO_CSQ* csq, IRP* irp);

struct IO_CSQ {
  PIO_CSQ_INSERT_IRP CsqInsertIrp;
  PIO_CSQ_REMOVE_IRP CsqRemoveIrp;
  PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp;
  PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock;
  PIO_CSQ_RELEASE_LOCK CsqReleaseLock;
  PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp;
};

NTSTATUS IoCsqInitialize(IO_CSQ* csq, PIO_CSQ_INSERT_IRP insert, PIO_CSQ_REMOVE_IRP remove,
                         PIO_CSQ_PEEK_NEXT_IRP peekNext, PIO_CSQ_ACQUIRE_LOCK acquireLock,
                         PIO_CSQ_RELEASE_LOCK releaseLock,
                         PIO_CSQ_COMPLETE_CANCELED_IRP completeCanceled);
// Marks the request pending and queues it; a request already cancelled is completed through
// CsqCompleteCanceledIrp instead. context may be null.
void IoCsqInsertIrp(IO_CSQ* csq, IRP* irp, IO_CSQ_IRP_CONTEXT* context);
// Takes out the first request matching peekContext that is not being cancelled.
IRP* IoCsqRemoveNextIrp(IO_CSQ* csq, void* peekContext);
// Takes out the request of this context unless it is being cancelled.
IRP* IoCsqRemoveIrp(IO_CSQ* csq, IO_CSQ_IRP_CONTEXT* context);

}  // namespace kernel
