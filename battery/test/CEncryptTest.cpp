#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "battery/CEncrypt.h"

namespace cellprobe {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

std::vector<std::uint8_t> Hex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

struct CryptVector {
  std::string password;
  std::vector<std::uint8_t> plaintext;
  std::string ciphertextHex;
};

// RC4 keyed with the MD5 digest of the password. The first row is what the classic
// password-based RC4 of common crypto tools (MD5 key derivation, no salt) produces; the
// all-zero row is the plain key stream for MD5("abc") = 900150983cd24fb0d6963f7d28e17f72.
const CryptVector kVectors[] = {
    {"Key", Bytes("Plaintext"), "bc2f3bb6a18c0d9919"},
    {"Wiki", Bytes("pedia"), "d8fd9729dd"},
    {"Secret", Bytes("Attack at dawn"), "4d92dfd6cfffdd3ee09f643a66f5"},
    {"abc", std::vector<std::uint8_t>(16, 0), "2be4e9c0308482ea75ae551293fbbdad"},
    {"DffPyqvSczyfnVqaxzPhvojuq", Bytes("\"QRT1101A\""), "961a80577860a10e339b"},
};

TEST(CEncryptTest, KnownVectorsInBothDirections) {
  const CEncrypt encryptor;
  for (const CryptVector& vector : kVectors) {
    SCOPED_TRACE(vector.password);
    const std::vector<std::uint8_t> password = Bytes(vector.password);
    std::vector<std::uint8_t> data = vector.plaintext;
    ASSERT_TRUE(encryptor.Crypt(data, password, /*encrypt=*/true));
    EXPECT_EQ(data, Hex(vector.ciphertextHex));
    ASSERT_TRUE(encryptor.Crypt(data, password, /*encrypt=*/false));
    EXPECT_EQ(data, vector.plaintext);
  }
}

TEST(CEncryptTest, EmptyPasswordFailsAndLeavesDataAlone) {
  std::vector<std::uint8_t> data = Bytes("kit list");
  EXPECT_FALSE(CEncrypt().Crypt(data, {}, /*encrypt=*/false));
  EXPECT_EQ(data, Bytes("kit list"));
}

TEST(CEncryptTest, EmptyDataSucceedsEmpty) {
  std::vector<std::uint8_t> data;
  EXPECT_TRUE(CEncrypt().Crypt(data, Bytes("Key"), /*encrypt=*/true));
  EXPECT_TRUE(data.empty());
}

}  // namespace
}  // namespace cellprobe
