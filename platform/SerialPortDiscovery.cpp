#include "platform/SerialPortDiscovery.h"

#include <libudev.h>

#include <algorithm>
#include <charconv>

#include "platform/SimulatedPortRegistry.h"

namespace cellprobe {

bool ParsePortName(std::string_view portName, int* number) {
  constexpr std::string_view kPrefix = "COM";
  if (portName.size() <= kPrefix.size() || portName.substr(0, kPrefix.size()) != kPrefix) {
    return false;
  }
  const std::string_view digits = portName.substr(kPrefix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  *number = value;
  return true;
}

namespace {

// COM number of a USB serial tty from its kernel name, 0 when the name is of another kind.
int UsbTtyNumber(std::string_view sysname) {
  struct Kind {
    std::string_view prefix;
    int first;
  };
  static constexpr Kind kKinds[] = {{"ttyUSB", 1}, {"ttyACM", 101}};
  for (const Kind& kind : kKinds) {
    if (sysname.substr(0, kind.prefix.size()) != kind.prefix) continue;
    int index = 0;
    if (!ParsePortName("COM" + std::string(sysname.substr(kind.prefix.size())), &index)) return 0;
    if (index > 10000) return 0;
    return kind.first + index;
  }
  return 0;
}

}  // namespace

bool DiscoverUsbSerialPorts(std::vector<SerialPortInfo>* ports) {
  udev* context = udev_new();
  if (context == nullptr) return false;
  udev_enumerate* enumerate = udev_enumerate_new(context);
  bool ok = enumerate != nullptr && udev_enumerate_add_match_subsystem(enumerate, "tty") >= 0 &&
            udev_enumerate_scan_devices(enumerate) >= 0;
  std::vector<SerialPortInfo> found;
  if (ok) {
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
      udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
      if (device == nullptr) continue;
      udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
      const char* node = udev_device_get_devnode(device);
      const char* sysname = udev_device_get_sysname(device);
      const int number = sysname != nullptr ? UsbTtyNumber(sysname) : 0;
      if (usb != nullptr && node != nullptr && number != 0) {
        const char* product = udev_device_get_sysattr_value(usb, "product");
        found.push_back({number, product != nullptr ? product : "", node});
      }
      udev_device_unref(device);
    }
  }
  if (enumerate != nullptr) udev_enumerate_unref(enumerate);
  udev_unref(context);
  std::sort(found.begin(), found.end(),
            [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.number < b.number; });
  ports->insert(ports->end(), found.begin(), found.end());
  return ok;
}

bool SystemSerialPorts::DiscoverPorts(std::vector<SerialPortInfo>* ports) {
  ports->clear();
  if (includeUsbPorts_ && !DiscoverUsbSerialPorts(ports)) return false;
  for (const SimulatedPortEntry& entry : SimulatedPortRegistry(registryDirectory_).List()) {
    int number = 0;
    if (ParsePortName(entry.portName, &number)) {
      ports->push_back({number, entry.description, entry.path});
    }
  }
  return true;
}

std::unique_ptr<SerialPort> SystemSerialPorts::OpenPort(const SerialPortInfo& port,
                                                        unsigned* error) {
  return OpenTtySerialPort(port.path, error);
}

}  // namespace cellprobe
