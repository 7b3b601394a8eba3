/*
 * Encrypts byte strings with libcrypto and wraps one such result in a complete RAR 5.0 archive.
 * RarEncrypt pads its input and hands it to AesCbcEncrypt; Rar5EncryptedStored derives a key,
 * encrypts through RarEncrypt and builds the archive around the ciphertext. Rar4KeyOf supplies a
 * key and IV that callers can pass to RarEncrypt.
 */
#include "support/aes_cbc.h"

#include "rar/crypto/crypto.h"
#include "support/rar_writer.h"
#include "support/zip_writer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace extraer::test {

std::vector<uint8_t> AesCbcEncrypt(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv,
                                   std::span<const uint8_t> plain) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 32 ? EVP_aes_256_cbc() : nullptr;
  if (cipher == nullptr || plain.size() % 16 != 0) {
    ADD_FAILURE() << "AesCbcEncrypt: key of " << key.size() << " bytes, " << plain.size() << " bytes of data";
    return {};
  }
  std::vector<uint8_t> out(plain.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // No final call is needed: whole blocks with padding off leave nothing buffered, and the length
  // check confirms that the update wrote every block.
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
            static_cast<size_t>(len) == plain.size();
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    ADD_FAILURE() << "AesCbcEncrypt: libcrypto failed";
    return {};
  }
  return out;
}

std::string RarEncrypt(const uint8_t* key, size_t keySize, const uint8_t* iv, std::string plain) {
  // Rounds up to a multiple of 16: 5 bytes become 16, 16 stay 16, and empty input stays empty.
  plain.resize((plain.size() + 15) & ~size_t{15}, '\0');
  std::vector<uint8_t> c = AesCbcEncrypt(std::span<const uint8_t>(key, keySize), std::span<const uint8_t, 16>(iv, 16),
                                         std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  return std::string(c.begin(), c.end());
}

rar::detail::Rar4Key Rar4KeyOf(std::string_view passwordUtf8, const uint8_t salt[rar::detail::kRar4SaltSize]) {
  rar::detail::Rar4Key key{};
  EXPECT_TRUE(rar::detail::DeriveRar4Key(passwordUtf8, salt, &key));
  return key;
}

std::string Rar5EncryptedStored(const std::string& name, const std::string& plain) {
  static const uint8_t salt[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  static const uint8_t iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  rar::detail::Rar5Keys k;
  // The salt and the count 15 must match those in the record below (\x0f), or a reader would
  // derive a different key.
  if (!rar::detail::DeriveRar5Keys("", salt, 15, &k)) return std::string();
  // Encryption record: version 0, no flags, count 15, salt, IV.
  const std::string record = testing::Vint(1) + testing::Vint(0) + testing::Vint(0) + "\x0f" +
                             std::string(reinterpret_cast<const char*>(salt), 16) +
                             std::string(reinterpret_cast<const char*>(iv), 16);
  testing::Rar5FileOptions o;
  o.extra = testing::Vint(record.size()) + record;
  // Size and checksum describe the data before padding: 5 bytes stored as 16 still declare 5.
  o.unpSize = plain.size();
  o.crc = testing::CrcOf(plain);
  return testing::Rar5Marker() + testing::Rar5Main() + testing::Rar5File(name, RarEncrypt(k.key, 32, iv, plain), o) +
         testing::Rar5End();
}

}  // namespace extraer::test
