#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace cellprobe {

// The small cipher of the agency kit file: RC4 keyed with the 16-byte MD5 digest of the
// password, no salt, over the whole content as one stream.
class CEncrypt {
 public:
  virtual ~CEncrypt() = default;

  // Encrypts or decrypts data in place. RC4 is its own inverse, so both directions run the
  // same stream; `encrypt` only names the caller's intent. An empty password gives false and
  // leaves data unchanged.
  bool Crypt(std::vector<std::uint8_t>& data, std::span<const std::uint8_t> password,
             bool encrypt) const;
};

}  // namespace cellprobe
