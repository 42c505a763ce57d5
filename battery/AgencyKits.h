#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cellprobe {

// The agency kit list file, looked for in the current directory.
inline constexpr const char* kAgencyKitFile = "AgencyKits.dat";

// The fixed password of the agency kit file (25 bytes, no terminator).
inline constexpr std::string_view kAgencyKitPassword = "DffPyqvSczyfnVqaxzPhvojuq";
std::span<const std::uint8_t> AgencyKitPasswordBytes();

// The kit numbers that count as agency kits when no list file can be read.
inline constexpr std::array<std::string_view, 13> kBuiltInAgencyKits = {
    "QRT1101A",  "QRT1102A",  "QRT1103B",  "QRT1104B", "WQPL2201B", "WQPL2202B", "WQPL2203A",
    "WQPL2204A", "WQPL2205A", "WQPL2206A", "WPL3301C", "ZXQL4401A", "ZXQL4402A"};

// Whether the kit number belongs to an agency kit. A readable list file decides alone: the kit
// is listed when its plaintext, up to the first zero byte, holds the kit between double quotes.
// Otherwise the built-in list decides (exact match).
bool IsAgencyKit(std::span<const std::uint8_t> kit, const std::string& listPath = kAgencyKitFile);

// Whether a decrypted list text names the kit (the rule above).
bool AgencyListNamesKit(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> kit);

// The list text an administrator's kit numbers make: each kit between double quotes, one per
// line (CR LF). False, with *error naming the kit, when a kit is empty or holds a double quote or
// a control character (the lookup could never find it), or when there is no kit at all (an
// empty file would not be read as a list).
bool MakeAgencyListText(const std::vector<std::string>& kits, std::string* text,
                        std::string* error);

// The kit numbers a list text names: the texts between successive pairs of double quotes, up
// to the first zero byte.
std::vector<std::string> ListedAgencyKits(std::span<const std::uint8_t> plaintext);

}  // namespace cellprobe
