// Requests that applications send through the I/O manager: open, read, write, device control,
// cleanup and close on a file object of a device stack, each completing back to the caller.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "comdriver/kernel/Objects.h"

namespace kernel {

// One request an application sent; filled in when its completion reaches the I/O manager.
struct UserRequest {
  bool done = false;
  NTSTATUS dispatchStatus = STATUS_PENDING;  // what the top driver's dispatch returned
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  std::vector<UCHAR> output;  // bytes read or returned by device control
  IRP* irp = nullptr;         // while not done
  KEVENT event{};
};

// An application's handle: a file object opened by name relative to the device.
struct UserFile {
  FILE_OBJECT object{};
  std::u16string name;
  DEVICE_OBJECT* device = nullptr;  // top of the stack
};

std::unique_ptr<UserFile> MakeUserFile(DEVICE_OBJECT* stackMember, const std::u16string& name);

std::shared_ptr<UserRequest> SubmitCreate(UserFile& file);
std::shared_ptr<UserRequest> SubmitCleanup(UserFile& file);
std::shared_ptr<UserRequest> SubmitClose(UserFile& file);
std::shared_ptr<UserRequest> SubmitRead(UserFile& file, ULONG length, LONGLONG offset = 0);
std::shared_ptr<UserRequest> SubmitWrite(UserFile& file, const std::vector<UCHAR>& data,
                                         LONGLONG offset = 0);
std::shared_ptr<UserRequest> SubmitDeviceControl(UserFile& file, ULONG code,
                                                 const std::vector<UCHAR>& input,
                                                 ULONG outputLength);
// Runs the machine until the request is done (or the checker finds it never can be).
NTSTATUS WaitUserRequest(UserRequest& request);
// IoCancelIrp on the request while it is not done; false when there was nothing to cancel.
bool CancelUserRequest(UserRequest& request);

}  // namespace kernel
