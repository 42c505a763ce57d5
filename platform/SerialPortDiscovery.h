#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SerialPort.h"

namespace cellprobe {

// One serial port of the machine: its COM number, device description and device path.
struct SerialPortInfo {
  int number = 0;
  std::string description;
  std::string path;
};

// A "PortName" value is accepted only as "COM" (case-sensitive) followed by one or more decimal
// digits that fit an int; *number receives the digits' value.
bool ParsePortName(std::string_view portName, int* number);

// The serial ports of the machine and the way to open one.
class SerialPortProvider {
 public:
  virtual ~SerialPortProvider() = default;
  // Fills *ports in a stable order; false when the ports cannot be listed at all.
  virtual bool DiscoverPorts(std::vector<SerialPortInfo>* ports) = 0;
  // Opens the port; null with *error set on failure.
  virtual std::unique_ptr<SerialPort> OpenPort(const SerialPortInfo& port, unsigned* error) = 0;
};

// Real ports: USB serial ttys from udev (description: the USB product string; number: ttyUSB<n>
// is COM<n+1>, ttyACM<n> is COM<n+101>), then the ports announced in the simulated-port
// registry directory, ordered by their ids.
class SystemSerialPorts final : public SerialPortProvider {
 public:
  explicit SystemSerialPorts(std::string registryDirectory, bool includeUsbPorts = true)
      : registryDirectory_(std::move(registryDirectory)), includeUsbPorts_(includeUsbPorts) {}

  bool DiscoverPorts(std::vector<SerialPortInfo>* ports) override;
  std::unique_ptr<SerialPort> OpenPort(const SerialPortInfo& port, unsigned* error) override;

 private:
  std::string registryDirectory_;
  bool includeUsbPorts_;
};

// The USB serial ttys that udev knows; false when udev cannot be reached.
bool DiscoverUsbSerialPorts(std::vector<SerialPortInfo>* ports);

}  // namespace cellprobe
