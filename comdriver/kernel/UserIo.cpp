#include "comdriver/kernel/UserIo.h"

#include <algorithm>
#include <cstring>

#include "comdriver/kernel/Kernel.h"
#include "comdriver/kernel/KernelApi.h"

namespace kernel {

namespace {

struct Built {
  std::shared_ptr<UserRequest> request;
  IRP* irp = nullptr;
};

Built Begin(UserFile& file, UCHAR major) {
  Built built;
  built.request = std::make_shared<UserRequest>();
  KeInitializeEvent(&built.request->event, NotificationEvent, false);
  built.irp = Kernel::Current().AllocateIrp(file.device->StackSize, IrpOrigin::Application);
  if (built.irp == nullptr) {
    built.request->done = true;
    built.request->status = built.request->dispatchStatus = STATUS_INSUFFICIENT_RESOURCES;
    return built;
  }
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(built.irp);
  next->MajorFunction = major;
  next->FileObject = &file.object;
  Kernel::Current().Record(built.irp)->description =
      "application request, major " + std::to_string(major);
  return built;
}

std::shared_ptr<UserRequest> Send(UserFile& file, Built built, bool copySystemBuffer) {
  if (built.irp == nullptr) return built.request;
  std::shared_ptr<UserRequest> request = built.request;
  request->irp = built.irp;
  Kernel::Current().Record(built.irp)->onTopCompletion = [request, copySystemBuffer](IRP* irp) {
    request->done = true;
    request->irp = nullptr;
    request->status = irp->IoStatus.Status;
    request->information = irp->IoStatus.Information;
    if (copySystemBuffer && irp->AssociatedIrp.SystemBuffer != nullptr) {
      size_t copy = std::min<size_t>(request->information, request->output.size());
      if (copy > 0) std::memcpy(request->output.data(), irp->AssociatedIrp.SystemBuffer, copy);
    }
    KeSetEvent(&request->event, 0, false);
  };
  request->dispatchStatus = IoCallDriver(file.device, built.irp);
  return request;
}

void* SystemBuffer(IRP* irp, size_t size) {
  if (size == 0) return nullptr;
  IrpRecord* record = Kernel::Current().Record(irp);
  record->systemBuffer = std::make_unique<unsigned char[]>(size);
  irp->AssociatedIrp.SystemBuffer = record->systemBuffer.get();
  return irp->AssociatedIrp.SystemBuffer;
}

void LockUserBuffer(IRP* irp, void* buffer, ULONG length) {
  if (length == 0) return;
  MDL* mdl = IoAllocateMdl(buffer, length, false, false, irp);
  if (mdl == nullptr) return;
  MmProbeAndLockPages(mdl, KernelMode, IoModifyAccess);
  Kernel::Current().Record(irp)->ownedMdls.push_back(mdl);
}

}  // namespace

std::unique_ptr<UserFile> MakeUserFile(DEVICE_OBJECT* stackMember, const std::u16string& name) {
  auto file = std::make_unique<UserFile>();
  file->name = name;
  file->device = IoGetAttachedDevice(stackMember);
  file->object.DeviceObject = stackMember;
  file->object.FileName.Buffer = file->name.data();
  file->object.FileName.Length = static_cast<USHORT>(file->name.size() * sizeof(WCHAR));
  file->object.FileName.MaximumLength = file->object.FileName.Length;
  return file;
}

std::shared_ptr<UserRequest> SubmitCreate(UserFile& file) {
  return Send(file, Begin(file, IRP_MJ_CREATE), false);
}

std::shared_ptr<UserRequest> SubmitCleanup(UserFile& file) {
  return Send(file, Begin(file, IRP_MJ_CLEANUP), false);
}

std::shared_ptr<UserRequest> SubmitClose(UserFile& file) {
  return Send(file, Begin(file, IRP_MJ_CLOSE), false);
}

std::shared_ptr<UserRequest> SubmitRead(UserFile& file, ULONG length, LONGLONG offset) {
  Built built = Begin(file, IRP_MJ_READ);
  if (built.irp == nullptr) return built.request;
  built.request->output.resize(length);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(built.irp);
  next->Parameters.Read.Length = length;
  next->Parameters.Read.ByteOffset.QuadPart = offset;
  bool buffered = (file.device->Flags & DO_BUFFERED_IO) != 0;
  if (buffered) {
    SystemBuffer(built.irp, length);
  } else if (file.device->Flags & DO_DIRECT_IO) {
    LockUserBuffer(built.irp, built.request->output.data(), length);
  } else {
    built.irp->UserBuffer = built.request->output.data();
  }
  return Send(file, built, buffered);
}

std::shared_ptr<UserRequest> SubmitWrite(UserFile& file, const std::vector<UCHAR>& data,
                                         LONGLONG offset) {
  Built built = Begin(file, IRP_MJ_WRITE);
  if (built.irp == nullptr) return built.request;
  // The request keeps the caller's bytes alive while it is in flight.
  built.request->output = data;
  auto length = static_cast<ULONG>(data.size());
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(built.irp);
  next->Parameters.Write.Length = length;
  next->Parameters.Write.ByteOffset.QuadPart = offset;
  if (file.device->Flags & DO_BUFFERED_IO) {
    if (void* buffer = SystemBuffer(built.irp, length)) std::memcpy(buffer, data.data(), length);
  } else if (file.device->Flags & DO_DIRECT_IO) {
    LockUserBuffer(built.irp, built.request->output.data(), length);
  } else {
    built.irp->UserBuffer = built.request->output.data();
  }
  return Send(file, built, false);
}

std::shared_ptr<UserRequest> SubmitDeviceControl(UserFile& file, ULONG code,
                                                 const std::vector<UCHAR>& input,
                                                 ULONG outputLength) {
  Built built = Begin(file, IRP_MJ_DEVICE_CONTROL);
  if (built.irp == nullptr) return built.request;
  built.request->output.resize(outputLength);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(built.irp);
  auto inputLength = static_cast<ULONG>(input.size());
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  ULONG method = IoctlMethod(code);
  if (method == METHOD_BUFFERED) {
    void* buffer = SystemBuffer(built.irp, std::max(inputLength, outputLength));
    if (inputLength > 0) std::memcpy(buffer, input.data(), inputLength);
    return Send(file, built, true);
  }
  if (method == METHOD_NEITHER) {
    // The input must outlive the call: keep a copy in the request's record.
    if (void* buffer = SystemBuffer(built.irp, inputLength)) {
      std::memcpy(buffer, input.data(), inputLength);
      next->Parameters.DeviceIoControl.Type3InputBuffer = buffer;
      built.irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    built.irp->UserBuffer = built.request->output.data();
    return Send(file, built, false);
  }
  if (void* buffer = SystemBuffer(built.irp, inputLength)) {
    std::memcpy(buffer, input.data(), inputLength);
  }
  LockUserBuffer(built.irp, built.request->output.data(), outputLength);
  return Send(file, built, false);
}

NTSTATUS WaitUserRequest(UserRequest& request) {
  if (!request.done) {
    KeWaitForSingleObject(&request.event, Executive, KernelMode, false, nullptr);
  }
  return request.status;
}

bool CancelUserRequest(UserRequest& request) {
  if (request.done || request.irp == nullptr) return false;
  return IoCancelIrp(request.irp);
}

}  // namespace kernel
