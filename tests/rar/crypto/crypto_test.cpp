// Key derivations against values computed independently, the derivations on
// real archive data, and AES-CBC / DecryptingStream against one-shot libcrypto
// encryption.
//
// The reference tables come from tests/support/rar_kdf_reference.py (python3
// hashlib/hmac only); rerun it to extend them.

#include "rar/crypto/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "support/aes_cbc.h"

namespace extraer::rar::detail {
namespace {

using Bytes = std::vector<uint8_t>;

template <size_t N>
Bytes ToBytes(const uint8_t (&a)[N]) {
  return Bytes(a, a + N);
}

// ---- key derivations against the python reference ----

struct Rar4Case {
  const char* password;
  uint8_t salt[8];
  uint8_t key[16];
  uint8_t iv[16];
};

// rar_kdf_reference.py, first table.
const Rar4Case kRar4Cases[] = {
    {"",
     {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07},
     {0xb8, 0xf7, 0x98, 0x7f, 0x16, 0x61, 0xb4, 0xe8, 0x81, 0x40, 0xad, 0x32, 0x33, 0xd0, 0xf2, 0x6f},
     {0x49, 0x42, 0x94, 0x1d, 0x0e, 0xd0, 0x3d, 0x33, 0x95, 0x4a, 0x2f, 0x7d, 0x4a, 0xb3, 0x58, 0x91}},
    {"password",
     {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
     {0x05, 0x4f, 0xda, 0x07, 0xaa, 0x7d, 0x5a, 0x83, 0xa0, 0x50, 0x84, 0xfe, 0xce, 0x66, 0x0b, 0x8a},
     {0xd8, 0xd2, 0x9f, 0x01, 0x1d, 0x32, 0x1c, 0x70, 0xc5, 0xb3, 0x92, 0x0e, 0x02, 0x23, 0xa4, 0xc8}},
    {"p\xc3\xa4ssw\xc3\xb6rd \xd0\xba\xd0\xbb\xd1\x8e\xd1\x87",
     {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87},
     {0xa9, 0x12, 0x38, 0xcc, 0x77, 0x3e, 0xcd, 0xaf, 0x7b, 0x44, 0xc4, 0x7a, 0xa7, 0x24, 0xfb, 0x28},
     {0xa1, 0x81, 0x1d, 0x92, 0xbd, 0x53, 0xee, 0x02, 0xce, 0xaa, 0xc5, 0xa4, 0x00, 0x56, 0x6a, 0x58}},
    {"\xf0\x9f\x94\x91key",
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
     {0xfb, 0x71, 0xf3, 0x5b, 0xe8, 0xf7, 0x7c, 0xdb, 0xac, 0x13, 0x0c, 0xf0, 0x02, 0xc3, 0x24, 0x75},
     {0xa3, 0x2d, 0xd6, 0xd6, 0x48, 0x37, 0xce, 0x61, 0xd9, 0x64, 0xf5, 0x45, 0xc4, 0x36, 0x07, 0xae}},
};

TEST(RarCryptoTest, Rar4KeyMatchesReference) {
  for (const Rar4Case& c : kRar4Cases) {
    SCOPED_TRACE(std::string("password \"") + c.password + "\"");
    Rar4Key k = test::Rar4KeyOf(c.password, c.salt);
    EXPECT_EQ(ToBytes(k.key), ToBytes(c.key));
    EXPECT_EQ(ToBytes(k.iv), ToBytes(c.iv));
  }
}

TEST(RarCryptoTest, Rar4MalformedUtf8HashesAsReplacementCharacter) {
  // A stray byte in a password decodes as U+FFFD, never as nothing, so two
  // different malformed passwords do not collapse into the empty one.
  const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Rar4Key bad = test::Rar4KeyOf("a\xff", salt);
  Rar4Key replaced = test::Rar4KeyOf("a\xef\xbf\xbd", salt);
  Rar4Key dropped = test::Rar4KeyOf("a", salt);
  EXPECT_EQ(ToBytes(bad.key), ToBytes(replaced.key));
  EXPECT_NE(ToBytes(bad.key), ToBytes(dropped.key));
}

// A derivation whose hashing fails part way says so and leaves the key as it
// was: it used to hand back a key of zeros that nothing could tell apart.
TEST(RarCryptoTest, Rar4DerivationReportsALibcryptoFailure) {
  struct Restore {
    ~Restore() { SetCryptoLibraryForTesting("libcrypto.so.3"); }
  } restore;
  SetCryptoLibraryForTesting(EXTRAER_FAILING_LIBCRYPTO);
  ASSERT_TRUE(CryptoAvailable());
  const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Rar4Key k;
  std::memset(&k, 0xA5, sizeof k);
  EXPECT_FALSE(DeriveRar4Key("", salt, &k));
  EXPECT_EQ(ToBytes(k.key), std::vector<uint8_t>(16, 0xA5));
  EXPECT_EQ(ToBytes(k.iv), std::vector<uint8_t>(16, 0xA5));
}

struct Rar5Case {
  const char* password;
  uint8_t salt[16];
  unsigned log2Count;
  uint8_t key[32];
  uint8_t hashKey[32];
  uint8_t check[8];
  uint8_t checkSum[4];
};

// rar_kdf_reference.py, second table.
const Rar5Case kRar5Cases[] = {
    {"",
     {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f},
     15,
     {0x9d, 0xa3, 0x9d, 0x92, 0xa6, 0x48, 0xcb, 0x0b, 0xc8, 0xff, 0xce, 0xa3, 0xf9, 0xa0, 0xc4, 0x99,
      0xfc, 0x8f, 0x24, 0x38, 0x82, 0x9b, 0x0b, 0x70, 0x4f, 0xa2, 0x21, 0x0f, 0xe9, 0x84, 0x84, 0x95},
     {0xf5, 0x34, 0xed, 0xdf, 0xc6, 0xc5, 0x72, 0xa9, 0xc0, 0xbd, 0x42, 0x54, 0xb6, 0xb3, 0x31, 0x34,
      0xb3, 0x11, 0x1f, 0xce, 0x63, 0x6b, 0x7c, 0xef, 0x07, 0x19, 0xfa, 0x0e, 0xcf, 0xcb, 0x90, 0x20},
     {0x06, 0xc4, 0x21, 0x40, 0x3e, 0xee, 0x7d, 0x2a},
     {0xcd, 0x84, 0x0f, 0xe2}},
    {"",
     {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f},
     0,
     {0xc6, 0xb7, 0x41, 0x3b, 0xeb, 0xb7, 0x63, 0xbd, 0xa9, 0x62, 0xe5, 0xd9, 0x4e, 0x24, 0x32, 0x7e,
      0x07, 0xd4, 0xda, 0xa9, 0xe9, 0x7c, 0x14, 0xea, 0x41, 0x26, 0xba, 0x4b, 0x7c, 0xcb, 0x0d, 0x16},
     {0x33, 0x73, 0x3b, 0x59, 0x9b, 0x86, 0x37, 0x5a, 0xff, 0x18, 0x56, 0xe5, 0xbd, 0xe1, 0x94, 0x10,
      0xcd, 0x75, 0x29, 0xf4, 0x78, 0xc0, 0xae, 0x44, 0x54, 0x0f, 0x1c, 0x43, 0x82, 0xcd, 0x9a, 0x14},
     {0x18, 0x80, 0x0c, 0x26, 0x85, 0xe3, 0x00, 0x21},
     {0x92, 0x8c, 0x26, 0xdb}},
    {"password",
     {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff},
     15,
     {0x83, 0x2f, 0xb1, 0x73, 0xf2, 0x73, 0xef, 0x93, 0xc1, 0x1e, 0x88, 0xb0, 0x56, 0xf1, 0x0e, 0x3c,
      0x9b, 0x65, 0x35, 0xb0, 0x05, 0x0d, 0xcf, 0x72, 0x03, 0xa9, 0xc7, 0xbe, 0xa5, 0x1c, 0xbd, 0x44},
     {0x15, 0x70, 0xc9, 0x69, 0x2d, 0x7d, 0x04, 0x55, 0xce, 0xc3, 0xe4, 0x16, 0x4d, 0x47, 0xeb, 0x01,
      0x78, 0xda, 0x76, 0x85, 0x76, 0x54, 0x85, 0x6e, 0xdf, 0x18, 0xda, 0xf9, 0x6d, 0x7d, 0xfe, 0x8a},
     {0xdc, 0x19, 0x42, 0x41, 0x0d, 0x00, 0x69, 0x57},
     {0xe1, 0x18, 0xd4, 0xf9}},
    {"p\xc3\xa4ssw\xc3\xb6rd \xd0\xba\xd0\xbb\xd1\x8e\xd1\x87",
     {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00},
     4,
     {0x35, 0x04, 0xb9, 0x7a, 0xdd, 0xad, 0x85, 0x92, 0x1e, 0x4b, 0x0a, 0x9d, 0x91, 0xcd, 0xbc, 0x71,
      0x02, 0xa8, 0x0f, 0x2c, 0x6d, 0x94, 0x72, 0xa4, 0x5b, 0xca, 0x7d, 0xa9, 0x44, 0xad, 0x5a, 0x66},
     {0xa8, 0x06, 0x45, 0x5f, 0xf2, 0xcd, 0xdd, 0x79, 0xb7, 0x4d, 0xd1, 0x50, 0x71, 0xc7, 0xb0, 0xfc,
      0xe6, 0x06, 0xe9, 0x3e, 0x51, 0x2f, 0x09, 0xc1, 0x5d, 0x49, 0x9c, 0xd2, 0x5b, 0x66, 0xd1, 0x1a},
     {0xf2, 0x0a, 0x70, 0x30, 0x08, 0x93, 0x41, 0x5d},
     {0x37, 0x0e, 0xc8, 0x77}},
    {"\xf0\x9f\x94\x91key",
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
     1,
     {0x08, 0x4f, 0x01, 0xcf, 0x48, 0x59, 0x1e, 0x63, 0x39, 0x21, 0x1f, 0xba, 0x39, 0x80, 0x87, 0xa9,
      0xaf, 0xe9, 0x43, 0x06, 0x40, 0x70, 0x01, 0xc7, 0x95, 0x7e, 0x49, 0xcb, 0xc9, 0x22, 0xd8, 0x77},
     {0x0d, 0xf4, 0x50, 0xe0, 0xdc, 0x35, 0xea, 0x20, 0x51, 0xd4, 0xf1, 0xe6, 0x79, 0xa4, 0x41, 0xe1,
      0xbe, 0xf9, 0x64, 0x25, 0xf5, 0x41, 0x7d, 0xfa, 0x07, 0xda, 0x41, 0x15, 0x39, 0xbf, 0x3c, 0x78},
     {0xa2, 0x78, 0x54, 0x76, 0xf0, 0x50, 0x69, 0x73},
     {0x2e, 0x4d, 0x64, 0x49}},
    {"a password longer than the 64-byte HMAC block, so HMAC hashes it first",
     {0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a},
     3,
     {0x3f, 0xb7, 0x6f, 0x8c, 0xf0, 0x99, 0xa7, 0x39, 0x28, 0xb4, 0x2c, 0xe4, 0xc0, 0x35, 0x77, 0x1d,
      0xe9, 0x93, 0xaf, 0xd9, 0xaa, 0x8c, 0x31, 0x44, 0x68, 0xe5, 0xdf, 0xd8, 0xf4, 0xe7, 0x5f, 0x82},
     {0x3a, 0x0a, 0x91, 0x0c, 0x2c, 0xde, 0x6c, 0xe2, 0xcd, 0xb1, 0x05, 0x74, 0x6e, 0xb2, 0xfc, 0xae,
      0x2e, 0x1b, 0x43, 0xc8, 0xf6, 0x4d, 0xcb, 0xb0, 0xa5, 0x0f, 0xb5, 0x58, 0x2d, 0x20, 0x11, 0x30},
     {0xf2, 0x37, 0x96, 0x38, 0x8c, 0x4b, 0x6b, 0xf5},
     {0x46, 0xb2, 0x7d, 0x71}},
};

TEST(RarCryptoTest, Rar5KeysMatchReference) {
  for (const Rar5Case& c : kRar5Cases) {
    SCOPED_TRACE(std::string("password \"") + c.password + "\", log2 count " + std::to_string(c.log2Count));
    Rar5Keys k;
    ASSERT_TRUE(DeriveRar5Keys(c.password, c.salt, c.log2Count, &k));
    EXPECT_EQ(ToBytes(k.key), ToBytes(c.key));
    EXPECT_EQ(ToBytes(k.hashKey), ToBytes(c.hashKey));
    EXPECT_EQ(ToBytes(k.pswCheck), ToBytes(c.check));
    EXPECT_TRUE(Rar5CheckValueIntact(c.check, c.checkSum));
  }
}

TEST(RarCryptoTest, Rar5RefusesCountsAboveTheFormatLimit) {
  const uint8_t salt[16] = {};
  Rar5Keys k;
  EXPECT_FALSE(DeriveRar5Keys("", salt, kRar5MaxLog2Count + 1, &k));
  EXPECT_FALSE(DeriveRar5Keys("", salt, 255, &k));
}

TEST(RarCryptoTest, Rar5DamagedCheckSumIsNotIntact) {
  const Rar5Case& c = kRar5Cases[0];
  for (size_t bit = 0; bit < 8 * 12; bit += 7) {
    SCOPED_TRACE("bit " + std::to_string(bit));
    uint8_t check[8];
    uint8_t sum[4];
    std::memcpy(check, c.check, 8);
    std::memcpy(sum, c.checkSum, 4);
    if (bit < 64) {
      check[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    } else {
      sum[(bit - 64) / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    EXPECT_FALSE(Rar5CheckValueIntact(check, sum));
  }
}

TEST(RarCryptoTest, Rar5KeyedCrcMatchesReference) {
  // rar_kdf_reference.py, third table: keyed with the "password" case's hash key.
  const struct {
    uint32_t crc;
    uint32_t keyed;
  } kCases[] = {
      {0x00000000, 0x2cdd8c2e},
      {0xcbf43926, 0x1442e3ae},
      {0xdeadbeef, 0x35c25454},
  };
  const uint8_t* hashKey = kRar5Cases[2].hashKey;
  ASSERT_STREQ(kRar5Cases[2].password, "password");
  for (const auto& c : kCases) {
    SCOPED_TRACE("crc " + std::to_string(c.crc));
    EXPECT_EQ(Rar5KeyedCrc(c.crc, hashKey), c.keyed);
  }
}

// ---- the derivations on data written by the RAR archiver ----

TEST(RarCryptoTest, Rar4KeyDecryptsAnArchiveHeader) {
  // The salt and first encrypted header of an archive made by RAR 3.x with
  // the password "12345678" and encrypted headers
  // (corpus: la_test_read_format_rar_encryption_header.rar).
  const uint8_t salt[8] = {0xe3, 0x2e, 0xab, 0x64, 0xa7, 0x5c, 0x76, 0x8c};
  uint8_t header[48] = {0x84, 0x47, 0x42, 0x00, 0xcb, 0xca, 0xcc, 0x9f, 0x17, 0x67, 0x91, 0x97, 0x1b, 0x71, 0x76, 0x04,
                        0x73, 0x33, 0xb1, 0x1a, 0x43, 0x9f, 0x1b, 0x1e, 0x76, 0x3f, 0x8d, 0x09, 0x05, 0x4a, 0xc0, 0x9a,
                        0x29, 0xb3, 0xa2, 0x2a, 0xcb, 0x50, 0x04, 0xc0, 0x4e, 0x48, 0x1c, 0xa2, 0xd5, 0xf2, 0xc0, 0x93};
  Rar4Key k = test::Rar4KeyOf("12345678", salt);
  AesCbcDecryptor aes;
  ASSERT_TRUE(aes.Init(k.key, k.iv));
  ASSERT_TRUE(aes.Decrypt(header, sizeof header));
  // A file header: CRC16, type 0x74, flags, size, ... and the name foo.txt,
  // its CRC the low half of the CRC-32 of everything after the CRC field.
  EXPECT_EQ(header[2], 0x74);
  const size_t size = header[5] | header[6] << 8;
  ASSERT_EQ(size, 47u);
  const uint32_t crc = Crc32(0, header + 2, size - 2) & 0xFFFF;
  EXPECT_EQ(crc, uint32_t(header[0] | header[1] << 8));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header) + 32, 7), "foo.txt");
}

TEST(RarCryptoTest, Rar5KeysOpenAnArchiveEntry) {
  // From a stored entry of a RAR 5.0 archive with the password "password":
  // its encryption record (count 2^15, keyed checksums), the start of its
  // data, and its stored BLAKE2sp value, keyed by the archiver
  // (corpus: rf_rar5-psw-blake.rar, entry stest2.txt).
  const uint8_t salt[16] = {0x9d, 0xb5, 0x98, 0x8f, 0x74, 0xa0, 0x09, 0x51,
                            0x9a, 0x40, 0x73, 0xbd, 0xfd, 0xa0, 0xe0, 0x46};
  const uint8_t iv[16] = {0xe4, 0x20, 0xcd, 0xee, 0x55, 0xa9, 0x0d, 0x84,
                          0xa6, 0x34, 0x1b, 0xa9, 0x0d, 0x41, 0xd6, 0xe0};
  const uint8_t check[8] = {0x39, 0x78, 0x90, 0x94, 0x99, 0xdd, 0xfd, 0xb8};
  const uint8_t checkSum[4] = {0x0d, 0xfc, 0x89, 0x9e};
  uint8_t data[32] = {0xaf, 0x33, 0xbf, 0xb4, 0xc4, 0x5a, 0x42, 0xab, 0xfc, 0x70, 0x85, 0xc0, 0x8e, 0x1c, 0xc9, 0x3f,
                      0xce, 0xd2, 0x06, 0x32, 0xf2, 0x09, 0x7f, 0xc0, 0xf8, 0xec, 0xfb, 0x84, 0xd9, 0xf9, 0x78, 0x38};
  const uint8_t storedHash[32] = {0x5c, 0xdb, 0xd3, 0xf4, 0x9f, 0x59, 0x4a, 0x35, 0xed, 0xb6, 0x3c,
                                  0x92, 0x3b, 0x64, 0xab, 0xda, 0xdb, 0xa3, 0xbf, 0x14, 0x68, 0xb6,
                                  0x25, 0x9e, 0xe1, 0xe1, 0xc5, 0x4b, 0xa2, 0xf0, 0xd6, 0x5e};
  // BLAKE2sp of the entry's 2048 plain bytes (python3 hashlib.blake2s in the
  // BLAKE2sp tree layout, over the data decrypted with the key found here).
  uint8_t plainHash[32] = {0x7c, 0xd5, 0xc1, 0xac, 0x31, 0xf0, 0xcf, 0x58, 0x84, 0x4a, 0x57,
                           0xfb, 0x90, 0x72, 0xc4, 0x47, 0x68, 0xdb, 0xea, 0x14, 0x56, 0xe3,
                           0x7c, 0x21, 0xe4, 0x91, 0xf4, 0x85, 0x39, 0x82, 0xed, 0xe0};

  EXPECT_TRUE(Rar5CheckValueIntact(check, checkSum));
  Rar5Keys k;
  ASSERT_TRUE(DeriveRar5Keys("password", salt, 15, &k));
  EXPECT_EQ(ToBytes(k.pswCheck), ToBytes(check));

  AesCbcDecryptor aes;
  ASSERT_TRUE(aes.Init(k.key, iv));
  ASSERT_TRUE(aes.Decrypt(data, sizeof data));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), sizeof data), "000\n001\n002\n003\n004\n005\n006\n007\n");

  Rar5KeyedHash(k.hashKey, plainHash);
  EXPECT_EQ(ToBytes(plainHash), ToBytes(storedHash));

  Rar5Keys wrong;
  ASSERT_TRUE(DeriveRar5Keys("", salt, 15, &wrong));
  EXPECT_NE(ToBytes(wrong.pswCheck), ToBytes(check));
}

// ---- AES-CBC ----

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& v : b) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    v = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

const uint8_t kIv[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                         0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

TEST(RarCryptoTest, AesCbcChainsAcrossCalls) {
  const Bytes plain = Pattern(16 * 40, 1);
  for (size_t keySize : {16u, 32u}) {
    SCOPED_TRACE("key of " + std::to_string(keySize) + " bytes");
    const Bytes key = Pattern(keySize, 2);
    const Bytes cipher = test::AesCbcEncrypt(key, kIv, plain);
    ASSERT_EQ(cipher.size(), plain.size());

    AesCbcDecryptor aes;
    ASSERT_TRUE(aes.Init(key, kIv));
    Bytes out = cipher;
    // Uneven whole-block pieces, an empty one among them; the second half
    // goes through a moved-to decryptor, which must keep the chain.
    const size_t pieces[] = {1, 3, 0, 7, 2, 7};
    size_t at = 0;
    for (size_t blocks : pieces) {
      ASSERT_TRUE(aes.Decrypt(out.data() + at, blocks * 16));
      at += blocks * 16;
    }
    AesCbcDecryptor moved = std::move(aes);
    EXPECT_FALSE(aes.Ready());  // NOLINT(bugprone-use-after-move): checking the moved-from state
    ASSERT_TRUE(moved.Decrypt(out.data() + at, out.size() - at));
    EXPECT_EQ(out, plain);

    // Init again restarts the chain from a new IV on the same context.
    ASSERT_TRUE(moved.Init(key, kIv));
    Bytes again(cipher.begin(), cipher.begin() + 32);
    ASSERT_TRUE(moved.Decrypt(again.data(), again.size()));
    EXPECT_EQ(again, Bytes(plain.begin(), plain.begin() + 32));
  }
}

TEST(RarCryptoTest, AesCbcRejectsBadKeysAndPartialBlocks) {
  AesCbcDecryptor aes;
  uint8_t block[32] = {};
  EXPECT_FALSE(aes.Decrypt(block, 16));  // never initialised
  const Bytes key24 = Pattern(24, 3);
  EXPECT_FALSE(aes.Init(key24, kIv));
  EXPECT_FALSE(aes.Ready());
  const Bytes key16 = Pattern(16, 3);
  ASSERT_TRUE(aes.Init(key16, kIv));
  EXPECT_FALSE(aes.Decrypt(block, 15));
  EXPECT_FALSE(aes.Decrypt(block, 17));
  EXPECT_TRUE(aes.Decrypt(block, 32));
}

// ---- DecryptingStream ----

// Hands out its bytes in the given sizes (cycled), then ends with the given
// state; the last bytes come together with that state.
class ChunkedSource final : public ByteStream {
 public:
  ChunkedSource(Bytes data, std::vector<size_t> chunks, ReadState last = ReadState::kEnd)
      : data_(std::move(data)), chunks_(std::move(chunks)), last_(last) {}

  ReadResult Read(std::span<uint8_t> buf) override {
    EXPECT_FALSE(buf.empty());
    EXPECT_FALSE(finished_) << "read after the end";
    size_t n = chunks_[next_++ % chunks_.size()];
    n = std::min({n, buf.size(), data_.size() - pos_});
    if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    if (pos_ < data_.size()) return ReadResult::More(n);
    finished_ = true;
    if (last_ == ReadState::kError) return ReadResult::Fail(n, Error("disk on fire"));
    return ReadResult::End(n);
  }

 private:
  Bytes data_;
  std::vector<size_t> chunks_;
  ReadState last_;
  size_t pos_ = 0;
  size_t next_ = 0;
  bool finished_ = false;
};

// Reads the stream to its end or error with the given read sizes (cycled).
ReadResult Drain(ByteStream& s, const std::vector<size_t>& sizes, Bytes* out) {
  Bytes buf;
  for (size_t i = 0;; ++i) {
    buf.resize(sizes[i % sizes.size()]);
    ReadResult r = s.Read(buf);
    EXPECT_LE(r.count, buf.size());
    out->insert(out->end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.count));
    if (r.state != ReadState::kMore) return r;
    if (i > 100000) {
      ADD_FAILURE() << "stream does not end";
      return r;
    }
  }
}

const char kDecryptFailure[] = "owner's decryption failure";

AesCbcDecryptor Decryptor(const Bytes& key) {
  AesCbcDecryptor aes;
  EXPECT_TRUE(aes.Init(key, kIv));
  return aes;
}

TEST(RarCryptoTest, DecryptingStreamMatchesOneShotForAnyReadSizes) {
  const Bytes key = Pattern(32, 4);
  const Bytes plain = Pattern(16 * 97, 5);
  const Bytes cipher = test::AesCbcEncrypt(key, kIv, plain);
  const struct {
    std::vector<size_t> sourceChunks;
    std::vector<size_t> readSizes;
  } kCases[] = {
      {{1 << 20}, {1 << 20}},         // everything at once
      {{1}, {1}},                     // byte by byte on both sides
      {{5, 16, 17, 100}, {1, 3, 7}},  // reads smaller than a block
      {{3, 29}, {15, 16, 17, 31}},    // reads around the block size
      {{16}, {64, 1, 48, 2}},         // mixed: large reads after a partial block
      {{7, 0, 9}, {33, 5}},           // the source makes no progress at times
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("source chunk " + std::to_string(c.sourceChunks[0]) + ", read " + std::to_string(c.readSizes[0]));
    ChunkedSource source(cipher, c.sourceChunks);
    DecryptingStream stream(&source, Decryptor(key), Error(kDecryptFailure));
    Bytes out;
    ReadResult r = Drain(stream, c.readSizes, &out);
    EXPECT_EQ(r.state, ReadState::kEnd);
    EXPECT_EQ(out, plain);
    // Stays ended.
    uint8_t more[32];
    EXPECT_EQ(stream.Read(more).state, ReadState::kEnd);
    EXPECT_TRUE(stream.Failure().Ok());
  }
}

TEST(RarCryptoTest, DecryptingStreamDropsATrailingPartialBlock) {
  const Bytes key = Pattern(16, 6);
  const Bytes plain = Pattern(16 * 5, 7);
  Bytes cipher = test::AesCbcEncrypt(key, kIv, plain);
  cipher.resize(cipher.size() + 9, 0x55);  // a cut-off sixth block
  for (size_t readSize : {1u, 10u, 16u, 4096u}) {
    SCOPED_TRACE("read " + std::to_string(readSize));
    ChunkedSource source(cipher, {13});
    DecryptingStream stream(&source, Decryptor(key), Error(kDecryptFailure));
    Bytes out;
    EXPECT_EQ(Drain(stream, {readSize}, &out).state, ReadState::kEnd);
    EXPECT_EQ(out, plain);
  }
}

TEST(RarCryptoTest, DecryptingStreamPassesSourceErrorsThrough) {
  const Bytes key = Pattern(16, 8);
  const Bytes plain = Pattern(16 * 6, 9);
  Bytes cipher = test::AesCbcEncrypt(key, kIv, plain);
  cipher.resize(cipher.size() - 5);  // the error comes mid-block
  for (size_t readSize : {1u, 16u, 4096u}) {
    SCOPED_TRACE("read " + std::to_string(readSize));
    ChunkedSource source(cipher, {20}, ReadState::kError);
    DecryptingStream stream(&source, Decryptor(key), Error(kDecryptFailure));
    Bytes out;
    ReadResult r = Drain(stream, {readSize}, &out);
    ASSERT_EQ(r.state, ReadState::kError);
    EXPECT_EQ(r.error.Text(), "disk on fire");
    // Every whole block before the error was delivered.
    EXPECT_EQ(out, Bytes(plain.begin(), plain.begin() + 16 * 5));
    uint8_t more[32];
    EXPECT_EQ(stream.Read(more).state, ReadState::kError);
    // A decoder reading the stream keeps only a status; its owner finds the
    // text here.
    ASSERT_FALSE(stream.Failure().Ok());
    EXPECT_EQ(stream.Failure().GetError().Text(), "disk on fire");
  }
}

// A decryptor that fails (here one whose key was refused) stops the stream
// with the owner's text, whichever read path meets the failure; it used to
// carry a text of its own that a reader could not map to its failures.
TEST(RarCryptoTest, DecryptingStreamReportsItsOwnersFailureText) {
  const Bytes cipher = Pattern(16 * 4, 11);
  for (size_t readSize : {1u, 16u, 4096u}) {
    SCOPED_TRACE("read " + std::to_string(readSize));
    ChunkedSource source(cipher, {16});
    AesCbcDecryptor refused;
    EXPECT_FALSE(refused.Init(Pattern(15, 12), kIv));
    DecryptingStream stream(&source, std::move(refused), Error(kDecryptFailure));
    Bytes out;
    ReadResult r = Drain(stream, {readSize}, &out);
    ASSERT_EQ(r.state, ReadState::kError);
    EXPECT_EQ(r.error.Text(), kDecryptFailure);
    EXPECT_TRUE(out.empty());
    ASSERT_FALSE(stream.Failure().Ok());
    EXPECT_EQ(stream.Failure().GetError().Text(), kDecryptFailure);
  }
}

TEST(RarCryptoTest, DecryptingStreamOfAnEmptySourceEnds) {
  ChunkedSource source({}, {1});
  DecryptingStream stream(&source, Decryptor(Pattern(16, 10)), Error(kDecryptFailure));
  uint8_t buf[64];
  ReadResult r = stream.Read(buf);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.state, ReadState::kEnd);
}

}  // namespace
}  // namespace extraer::rar::detail
