// AES-CBC encryption for tests that need encrypted input: the reader only
// decrypts, so fixtures are made here with libcrypto directly.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rar/crypto/crypto.h"

namespace extraer::test {

// Encrypts plain (a multiple of 16 bytes; no padding is added) with AES-128 or
// AES-256 by the key's size, in CBC mode from iv. Fails the current test and
// returns an empty vector on a bad key size or length.
std::vector<uint8_t> AesCbcEncrypt(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv,
                                   std::span<const uint8_t> plain);

// What a RAR archive stores for plain under that key: the bytes padded with
// zeros to whole 16-byte blocks, then encrypted as above.
std::string RarEncrypt(const uint8_t* key, size_t keySize, const uint8_t* iv, std::string plain);

// The RAR 1.5-4.x key of a password and salt, through the reader's own
// derivation; fails the current test when libcrypto does.
rar::detail::Rar4Key Rar4KeyOf(std::string_view passwordUtf8, const uint8_t salt[rar::detail::kRar4SaltSize]);

// A RAR 5.0 archive of one stored entry encrypted with the empty password
// (the program's), its key derived at the smallest count (2^15).
std::string Rar5EncryptedStored(const std::string& name, const std::string& plain);

}  // namespace extraer::test
