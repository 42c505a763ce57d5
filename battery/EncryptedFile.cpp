#include "battery/EncryptedFile.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "battery/CEncrypt.h"

namespace cellprobe {

bool ReadEncryptedFile(const std::string& path, std::span<const std::uint8_t> password,
                       std::vector<std::uint8_t>* plaintext) {
  // A directory or device by that name must not count as a readable list.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;

  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::vector<std::uint8_t> content((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
  if (file.bad() || content.empty()) return false;

  if (!CEncrypt().Crypt(content, password, /*encrypt=*/false)) return false;
  *plaintext = std::move(content);
  return true;
}

}  // namespace cellprobe
