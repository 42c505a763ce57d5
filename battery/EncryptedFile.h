#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace cellprobe {

// Reads a whole file encrypted with CEncrypt and decrypts it. False when the file cannot be
// opened or read, is not a regular file, or is empty; *plaintext is only set on success.
bool ReadEncryptedFile(const std::string& path, std::span<const std::uint8_t> password,
                       std::vector<std::uint8_t>* plaintext);

// Encrypts plaintext with CEncrypt and writes it to path through a temporary file in the same
// folder, so that a failed write leaves any earlier file whole. False on any failure.
bool WriteEncryptedFile(const std::string& path, std::span<const std::uint8_t> password,
                        std::span<const std::uint8_t> plaintext);

}  // namespace cellprobe
