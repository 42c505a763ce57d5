#include "comdriver/kernel/PnpManager.h"

#include "comdriver/kernel/Kernel.h"
#include "comdriver/kernel/KernelApi.h"

namespace kernel {

std::unique_ptr<LoadedDriver> LoadDriver(const std::string& name, PDRIVER_ENTRY entry) {
  auto driver = std::make_unique<LoadedDriver>();
  driver->name = name;
  driver->object.name = driver->name.c_str();
  driver->object.DriverExtension = &driver->extension;
  std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + ToU16(name);
  UNICODE_STRING registryPath;
  RtlInitUnicodeString(&registryPath, path.c_str());
  driver->entryStatus = entry(&driver->object, &registryPath);
  return driver;
}

NTSTATUS PnpAddDevice(LoadedDriver& driver, DEVICE_OBJECT* pdo) {
  DEVICE_OBJECT* before = IoGetAttachedDevice(pdo);
  NTSTATUS status = driver.extension.AddDevice(&driver.object, pdo);
  DEVICE_OBJECT* after = IoGetAttachedDevice(pdo);
  if (NT_SUCCESS(status) && after != before && (after->Flags & DO_DEVICE_INITIALIZING)) {
    Kernel::Current().checker().Report(driver.name +
                                       " left DO_DEVICE_INITIALIZING set after AddDevice");
  }
  return status;
}

namespace {

NTSTATUS SendAndWait(DEVICE_OBJECT* pdo, UCHAR major, UCHAR minor, IRP** built,
                     IO_STATUS_BLOCK* ioStatus, KEVENT* event) {
  DEVICE_OBJECT* top = IoGetAttachedDevice(pdo);
  KeInitializeEvent(event, NotificationEvent, false);
  IRP* irp = IoBuildSynchronousFsdRequest(major, top, nullptr, 0, nullptr, event, ioStatus);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IoGetNextIrpStackLocation(irp)->MinorFunction = minor;
  *built = irp;
  return STATUS_SUCCESS;
}

NTSTATUS Finish(DEVICE_OBJECT* pdo, IRP* irp, IO_STATUS_BLOCK* ioStatus, KEVENT* event) {
  NTSTATUS status = IoCallDriver(IoGetAttachedDevice(pdo), irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(event, Executive, KernelMode, false, nullptr);
    status = ioStatus->Status;
  }
  return status;
}

}  // namespace

NTSTATUS PnpSendRequest(DEVICE_OBJECT* pdo, UCHAR minor) {
  IRP* irp = nullptr;
  IO_STATUS_BLOCK ioStatus{};
  KEVENT event;
  NTSTATUS status = SendAndWait(pdo, IRP_MJ_PNP, minor, &irp, &ioStatus, &event);
  if (!NT_SUCCESS(status)) return status;
  return Finish(pdo, irp, &ioStatus, &event);
}

NTSTATUS PnpQueryCapabilities(DEVICE_OBJECT* pdo, DEVICE_CAPABILITIES* capabilities) {
  IRP* irp = nullptr;
  IO_STATUS_BLOCK ioStatus{};
  KEVENT event;
  NTSTATUS status =
      SendAndWait(pdo, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, &irp, &ioStatus, &event);
  if (!NT_SUCCESS(status)) return status;
  IoGetNextIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities = capabilities;
  return Finish(pdo, irp, &ioStatus, &event);
}

NTSTATUS PoSendPowerRequest(DEVICE_OBJECT* pdo, UCHAR minor, POWER_STATE_TYPE type, LONG state) {
  IRP* irp = nullptr;
  IO_STATUS_BLOCK ioStatus{};
  KEVENT event;
  NTSTATUS status = SendAndWait(pdo, IRP_MJ_POWER, minor, &irp, &ioStatus, &event);
  if (!NT_SUCCESS(status)) return status;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->Parameters.Power.Type = type;
  if (type == SystemPowerState) {
    next->Parameters.Power.State.SystemState = state;
  } else {
    next->Parameters.Power.State.DeviceState = state;
  }
  return Finish(pdo, irp, &ioStatus, &event);
}

}  // namespace kernel
