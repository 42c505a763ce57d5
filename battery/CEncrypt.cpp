#include "battery/CEncrypt.h"

#include <nettle/arcfour.h>
#include <nettle/md5.h>

namespace cellprobe {

bool CEncrypt::Crypt(std::vector<std::uint8_t>& data, std::span<const std::uint8_t> password,
                     bool /*encrypt*/) const {
  if (password.empty()) return false;

  md5_ctx hash;
  md5_init(&hash);
  md5_update(&hash, password.size(), password.data());
  std::uint8_t key[MD5_DIGEST_SIZE];
  md5_digest(&hash, sizeof key, key);

  arcfour_ctx cipher;
  arcfour_set_key(&cipher, sizeof key, key);
  if (!data.empty()) arcfour_crypt(&cipher, data.size(), data.data(), data.data());
  return true;
}

}  // namespace cellprobe
