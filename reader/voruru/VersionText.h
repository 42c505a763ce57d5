#pragma once

#include <string>
#include <string_view>

namespace cellprobe {

// The Voruru version that the acknowledgement rule and the firmware check compare against.
inline constexpr std::string_view kBaseVoruruVersion = "V1.00";

// Ordinal comparison (code point by code point, a shorter prefix first) of two UTF-8 texts;
// byte-wise comparison of UTF-8 gives exactly this order. Negative, zero or positive.
int OrdinalCompare(std::string_view a, std::string_view b);

// The Voruru's 8-bit characters (ISO 8859-1) as UTF-8.
std::string Latin1ToUtf8(std::string_view text);

}  // namespace cellprobe
