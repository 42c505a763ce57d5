#include "tools/usb-scenario/ScriptValues.h"

#include <cstdio>
#include <utility>

#include "comdriver/usb/UsbPipes.h"

namespace usbscenario {

using namespace kernel;

namespace {

const std::pair<const char*, NTSTATUS> kStatuses[] = {
    {"SUCCESS", STATUS_SUCCESS},
    {"PENDING", STATUS_PENDING},
    {"TIMEOUT", STATUS_TIMEOUT},
    {"DEVICE_BUSY", STATUS_DEVICE_BUSY},
    {"UNSUCCESSFUL", STATUS_UNSUCCESSFUL},
    {"INVALID_HANDLE", STATUS_INVALID_HANDLE},
    {"INVALID_PARAMETER", STATUS_INVALID_PARAMETER},
    {"NO_SUCH_DEVICE", STATUS_NO_SUCH_DEVICE},
    {"INVALID_DEVICE_REQUEST", STATUS_INVALID_DEVICE_REQUEST},
    {"ACCESS_DENIED", STATUS_ACCESS_DENIED},
    {"BUFFER_TOO_SMALL", STATUS_BUFFER_TOO_SMALL},
    {"DELETE_PENDING", STATUS_DELETE_PENDING},
    {"INSUFFICIENT_RESOURCES", STATUS_INSUFFICIENT_RESOURCES},
    {"DEVICE_NOT_CONNECTED", STATUS_DEVICE_NOT_CONNECTED},
    {"NOT_SUPPORTED", STATUS_NOT_SUPPORTED},
    {"CANCELLED", STATUS_CANCELLED},
    {"INVALID_BUFFER_SIZE", STATUS_INVALID_BUFFER_SIZE},
    {"INVALID_DEVICE_STATE", STATUS_INVALID_DEVICE_STATE},
};

const std::pair<const char*, ULONG> kIoctls[] = {
    {"IOCTL_USBPIPES_GET_CONFIG_DESCRIPTOR", usbpipes::IOCTL_USBPIPES_GET_CONFIG_DESCRIPTOR},
    {"IOCTL_USBPIPES_CHECK_PORT", usbpipes::IOCTL_USBPIPES_CHECK_PORT},
    {"IOCTL_USBPIPES_RESET_PIPE", usbpipes::IOCTL_USBPIPES_RESET_PIPE},
    {"IOCTL_USBPIPES_GET_PIPE_INFO", usbpipes::IOCTL_USBPIPES_GET_PIPE_INFO},
    {"IOCTL_USBPIPES_VENDOR_COMMAND", usbpipes::IOCTL_USBPIPES_VENDOR_COMMAND},
    {"IOCTL_USBPIPES_ABORT_PIPE", usbpipes::IOCTL_USBPIPES_ABORT_PIPE},
    {"IOCTL_USBPIPES_CONTROL_TRANSFER", usbpipes::IOCTL_USBPIPES_CONTROL_TRANSFER},
    {"IOCTL_USBPIPES_GET_MAX_PACKET_SIZE", usbpipes::IOCTL_USBPIPES_GET_MAX_PACKET_SIZE},
    {"IOCTL_USBPIPES_RESET_PORT", usbpipes::IOCTL_USBPIPES_RESET_PORT},
    {"IOCTL_USBPIPES_CYCLE_PORT", usbpipes::IOCTL_USBPIPES_CYCLE_PORT},
    {"IOCTL_USBPIPES_POWER_DOWN", usbpipes::IOCTL_USBPIPES_POWER_DOWN},
    {"IOCTL_USBPIPES_POWER_UP", usbpipes::IOCTL_USBPIPES_POWER_UP},
    {"IOCTL_USBPIPES_READ_PIPE", usbpipes::IOCTL_USBPIPES_READ_PIPE},
    {"IOCTL_USBPIPES_READ_PIPE_DIRECT", usbpipes::IOCTL_USBPIPES_READ_PIPE_DIRECT},
    {"IOCTL_USBPIPES_WRITE_PIPE", usbpipes::IOCTL_USBPIPES_WRITE_PIPE},
    {"IOCTL_USBPIPES_WRITE_PIPE_DIRECT", usbpipes::IOCTL_USBPIPES_WRITE_PIPE_DIRECT},
    {"IOCTL_USBPIPES_CONTROL_OUT_DIRECT", usbpipes::IOCTL_USBPIPES_CONTROL_OUT_DIRECT},
    {"IOCTL_USBPIPES_CONTROL_IN_DIRECT", usbpipes::IOCTL_USBPIPES_CONTROL_IN_DIRECT},
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<ULONG> ParseNumber(const std::string& word) {
  if (word.empty()) return std::nullopt;
  bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
  size_t start = hex ? 2 : 0;
  ULONGLONG value = 0;
  for (size_t i = start; i < word.size(); ++i) {
    int digit = hex ? HexDigit(word[i]) : (word[i] >= '0' && word[i] <= '9' ? word[i] - '0' : -1);
    if (digit < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<ULONGLONG>(digit);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<ULONG>(value);
}

std::optional<std::vector<UCHAR>> ParseBytes(const std::vector<std::string>& words) {
  std::vector<UCHAR> bytes;
  for (const std::string& word : words) {
    if (word.size() % 2 != 0) return std::nullopt;
    for (size_t i = 0; i < word.size(); i += 2) {
      int high = HexDigit(word[i]);
      int low = HexDigit(word[i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      bytes.push_back(static_cast<UCHAR>(high * 16 + low));
    }
  }
  return bytes;
}

std::optional<NTSTATUS> ParseStatus(const std::string& word) {
  for (const auto& [name, status] : kStatuses) {
    if (word == name) return status;
  }
  if (auto number = ParseNumber(word)) return static_cast<NTSTATUS>(*number);
  return std::nullopt;
}

std::string StatusName(NTSTATUS status) {
  for (const auto& [name, value] : kStatuses) {
    if (value == status) return name;
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

std::optional<ULONG> ParseIoctl(const std::string& word) {
  for (const auto& [name, code] : kIoctls) {
    if (word == name) return code;
  }
  return ParseNumber(word);
}

std::string Hex(const std::vector<UCHAR>& bytes) {
  std::string text;
  char pair[3];
  for (UCHAR b : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    if (!text.empty()) text += ' ';
    text += pair;
  }
  return text;
}

}  // namespace usbscenario
