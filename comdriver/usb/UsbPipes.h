// usbpipes: the USB pipe driver. It configures one USB device, exposes the endpoints of the
// selected interface as pipes opened by name, and moves data over them.
#pragma once

#include "comdriver/kernel/Objects.h"

namespace usbpipes {

using kernel::ULONG;

kernel::NTSTATUS DriverEntry(kernel::DRIVER_OBJECT* driver, kernel::UNICODE_STRING* registryPath);

// Device interface class registered for every device.
constexpr kernel::GUID kInterfaceClass = {
    0x5C3E9A17, 0x84D2, 0x4B6F, {0x9E, 0x01, 0x7A, 0x2D, 0x4C, 0x8B, 0x31, 0xF6}};

constexpr ULONG IOCTL_USBPIPES_GET_CONFIG_DESCRIPTOR = 0x230000;
constexpr ULONG IOCTL_USBPIPES_CHECK_PORT = 0x230004;
constexpr ULONG IOCTL_USBPIPES_RESET_PIPE = 0x230008;
constexpr ULONG IOCTL_USBPIPES_GET_PIPE_INFO = 0x23000C;
constexpr ULONG IOCTL_USBPIPES_VENDOR_COMMAND = 0x23001C;
constexpr ULONG IOCTL_USBPIPES_ABORT_PIPE = 0x230020;
constexpr ULONG IOCTL_USBPIPES_CONTROL_TRANSFER = 0x230024;
constexpr ULONG IOCTL_USBPIPES_GET_MAX_PACKET_SIZE = 0x230028;
constexpr ULONG IOCTL_USBPIPES_RESET_PORT = 0x23002C;
constexpr ULONG IOCTL_USBPIPES_CYCLE_PORT = 0x230030;
constexpr ULONG IOCTL_USBPIPES_POWER_DOWN = 0x230034;
constexpr ULONG IOCTL_USBPIPES_POWER_UP = 0x230038;
constexpr ULONG IOCTL_USBPIPES_READ_PIPE = 0x23003C;
constexpr ULONG IOCTL_USBPIPES_READ_PIPE_DIRECT = 0x23003E;
constexpr ULONG IOCTL_USBPIPES_WRITE_PIPE = 0x230040;
constexpr ULONG IOCTL_USBPIPES_WRITE_PIPE_DIRECT = 0x230041;
constexpr ULONG IOCTL_USBPIPES_CONTROL_OUT_DIRECT = 0x230045;
constexpr ULONG IOCTL_USBPIPES_CONTROL_IN_DIRECT = 0x23004A;

// The pipe information record that IOCTL_USBPIPES_GET_PIPE_INFO returns: the platform's layout,
// whose pipe handle is pointer-sized. The build for 32-bit platforms defines
// USBPIPES_PIPE_INFO_32BIT.
#ifdef USBPIPES_PIPE_INFO_32BIT
constexpr ULONG kPipeInfoRecordSize = 20;
#else
constexpr ULONG kPipeInfoRecordSize = 24;
#endif

}  // namespace usbpipes
