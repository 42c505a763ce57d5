// The value words of a usb-scenario script: numbers, byte lists, status and code names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "comdriver/kernel/Status.h"
#include "comdriver/kernel/Types.h"

namespace usbscenario {

// Decimal, or hexadecimal with 0x; nothing for anything else or a value above 32 bits.
std::optional<kernel::ULONG> ParseNumber(const std::string& word);
// Hexadecimal byte pairs, with or without spaces between them ("01 02", "0102").
std::optional<std::vector<kernel::UCHAR>> ParseBytes(const std::vector<std::string>& words);
// A status name without its STATUS_ prefix (SUCCESS, INVALID_HANDLE, ...) or a number.
std::optional<kernel::NTSTATUS> ParseStatus(const std::string& word);
std::string StatusName(kernel::NTSTATUS status);
// An IOCTL_USBPIPES_... name or a number.
std::optional<kernel::ULONG> ParseIoctl(const std::string& word);
std::string Hex(const std::vector<kernel::UCHAR>& bytes);

}  // namespace usbscenario
