// The parts of the PnP and power managers that build device stacks and send them requests:
// loading a driver, AddDevice, and PnP and power requests sent to the top of a stack.
#pragma once

#include <memory>
#include <string>

#include "comdriver/kernel/Objects.h"

namespace kernel {

using PDRIVER_ENTRY = NTSTATUS (*)(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath);

struct LoadedDriver {
  DRIVER_OBJECT object{};
  DRIVER_EXTENSION extension{};
  std::string name;
  NTSTATUS entryStatus = STATUS_SUCCESS;
};

// Creates the driver object and runs the driver's entry point.
std::unique_ptr<LoadedDriver> LoadDriver(const std::string& name, PDRIVER_ENTRY entry);

// Runs AddDevice of the driver for the PDO; the checker notes a new device left initialising.
NTSTATUS PnpAddDevice(LoadedDriver& driver, DEVICE_OBJECT* pdo);

// Sends a PnP request to the top of the PDO's stack and waits for it.
NTSTATUS PnpSendRequest(DEVICE_OBJECT* pdo, UCHAR minor);
NTSTATUS PnpQueryCapabilities(DEVICE_OBJECT* pdo, DEVICE_CAPABILITIES* capabilities);

// Sends a power request (set or query, system or device state) and waits for it.
NTSTATUS PoSendPowerRequest(DEVICE_OBJECT* pdo, UCHAR minor, POWER_STATE_TYPE type, LONG state);

}  // namespace kernel
