#include "battery/AgencyKits.h"

#include <algorithm>
#include <vector>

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

}  // namespace cellprobe
