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

bool WriteEncryptedFile(const std::string& path, std::span<const std::uint8_t> password,
                        std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> content(plaintext.begin(), plaintext.end());
  if (!CEncrypt().Crypt(content, password, /*encrypt=*/true)) return false;

  const std::string temporary = path + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    file.close();
    if (!file) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (!error) return true;
  std::filesystem::remove(temporary, error);
  return false;
}

}  // namespace cellprobe
