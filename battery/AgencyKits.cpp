#include "battery/AgencyKits.h"

#include <algorithm>

#include "battery/EncryptedFile.h"

namespace cellprobe {

std::span<const std::uint8_t> AgencyKitPasswordBytes() {
  return {reinterpret_cast<const std::uint8_t*>(kAgencyKitPassword.data()),
          kAgencyKitPassword.size()};
}

bool AgencyListNamesKit(std::span<const std::uint8_t> plaintext,
                        std::span<const std::uint8_t> kit) {
  const auto end = std::find(plaintext.begin(), plaintext.end(), std::uint8_t{0});
  std::vector<std::uint8_t> quoted;
  quoted.reserve(kit.size() + 2);
  quoted.push_back('"');
  quoted.insert(quoted.end(), kit.begin(), kit.end());
  quoted.push_back('"');
  return std::search(plaintext.begin(), end, quoted.begin(), quoted.end()) != end;
}

bool IsAgencyKit(std::span<const std::uint8_t> kit, const std::string& listPath) {
  std::vector<std::uint8_t> plaintext;
  if (ReadEncryptedFile(listPath, AgencyKitPasswordBytes(), &plaintext)) {
    return AgencyListNamesKit(plaintext, kit);
  }
  return std::any_of(
      kBuiltInAgencyKits.begin(), kBuiltInAgencyKits.end(), [&](std::string_view known) {
        return std::equal(kit.begin(), kit.end(), known.begin(), known.end(),
                          [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
      });
}

bool MakeAgencyListText(const std::vector<std::string>& kits, std::string* text,
                        std::string* error) {
  if (kits.empty()) {
    *error = "the list names no kit number";
    return false;
  }
  std::string result;
  for (const std::string& kit : kits) {
    const bool unusable = kit.empty() || std::any_of(kit.begin(), kit.end(), [](char c) {
                            const auto byte = static_cast<unsigned char>(c);
                            return c == '"' || byte < 0x20 || byte == 0x7F;
                          });
    if (unusable) {
      *error = "kit number \"" + kit + "\" is empty or holds a double quote or control character";
      return false;
    }
    result += '"' + kit + "\"\r\n";
  }
  *text = std::move(result);
  return true;
}

std::vector<std::string> ListedAgencyKits(std::span<const std::uint8_t> plaintext) {
  const auto end = std::find(plaintext.begin(), plaintext.end(), std::uint8_t{0});
  std::vector<std::string> kits;
  auto open = std::find(plaintext.begin(), end, std::uint8_t{'"'});
  while (open != end) {
    const auto close = std::find(open + 1, end, std::uint8_t{'"'});
    if (close == end) break;
    kits.emplace_back(open + 1, close);
    open = std::find(close + 1, end, std::uint8_t{'"'});
  }
  return kits;
}

}  // namespace cellprobe
