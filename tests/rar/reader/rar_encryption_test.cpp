// Encrypted archives through the container: the reader takes a password (the
// program always gives the empty one), and each way of encrypting fails where
// it must with the wrong key and reads back with the right one.
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "common/crc32.h"
#include "rar/crypto/crypto.h"
#include "rar/rar_reader.h"
#include "support/aes_cbc.h"
#include "support/rar_walk.h"
#include "support/rar_writer.h"

namespace extraer::rar {
namespace {

using namespace extraer::testing;
using Lines = std::vector<std::string>;

const std::string kPassword = "s3cret";
const std::string kPlain = "sixteen+ bytes of secret text\n";  // 30 bytes
const uint8_t kSalt16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kIv[16] = {9, 9, 9, 9, 8, 8, 8, 8, 7, 7, 7, 7, 6, 6, 6, 6};

// Entry data shows as "<plain>" when it is kPlain, else as its size.
Lines Walk(const std::string& archive, const std::string& password) {
  WalkOptions o;
  o.password = password;
  o.inPiece = 11;
  o.outPiece = 64;
  o.show = [](const std::string& data) {
    return data == kPlain ? std::string("<plain>") : std::to_string(data.size());
  };
  return WalkRar(archive, o);
}

std::string Padded(std::string s) {
  s.resize((s.size() + 15) & ~size_t{15}, '\0');
  return s;
}

std::string Encrypt(const uint8_t* key, size_t keySize, const uint8_t* iv, const std::string& plain) {
  std::vector<uint8_t> c = test::AesCbcEncrypt(std::span<const uint8_t>(key, keySize),
                                               std::span<const uint8_t, 16>(iv, 16),
                                               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  return std::string(c.begin(), c.end());
}

detail::Rar5Keys Keys5() {
  detail::Rar5Keys k;
  EXPECT_TRUE(detail::DeriveRar5Keys(kPassword, kSalt16, 15, &k));
  return k;
}

// The 12 bytes of a stored check value: the value and its own checksum.
std::string CheckValue(const detail::Rar5Keys& k, bool damageSum) {
  uint8_t digest[32];
  SHA256(k.pswCheck, 8, digest);
  if (damageSum) digest[0] ^= 1;
  return std::string(reinterpret_cast<const char*>(k.pswCheck), 8) + std::string(reinterpret_cast<const char*>(digest), 4);
}

std::string CryptRecord5(bool withCheck, bool damageSum, bool keyedCrc) {
  const detail::Rar5Keys k = Keys5();
  std::string body = Vint(1) + Vint(0) + Vint((withCheck ? 1 : 0) | (keyedCrc ? 2 : 0)) + "\x0f" +
                     std::string(reinterpret_cast<const char*>(kSalt16), 16) +
                     std::string(reinterpret_cast<const char*>(kIv), 16);
  if (withCheck) body += CheckValue(k, damageSum);
  return Vint(body.size()) + body;
}

std::string EncryptedFile5(bool withCheck, bool damageSum, bool keyedCrc) {
  const detail::Rar5Keys k = Keys5();
  Rar5FileOptions o;
  o.unpSize = kPlain.size();
  uint32_t crc = Crc32(0, reinterpret_cast<const uint8_t*>(kPlain.data()), kPlain.size());
  o.crc = keyedCrc ? detail::Rar5KeyedCrc(crc, k.hashKey) : crc;
  o.extra = CryptRecord5(withCheck, damageSum, keyedCrc);
  return Rar5File("secret.txt", Encrypt(k.key, 32, kIv, Padded(kPlain)), o);
}

TEST(RarEncryption, Rar5EncryptedEntries) {
  const std::string head = Rar5Marker() + Rar5Main() + Rar5File("first", "1");
  struct Case {
    const char* label;
    std::string archive;
    std::string password;
    Lines want;
  } cases[] = {
      {"check value, right password", head + EncryptedFile5(true, false, false) + Rar5End(), kPassword,
       {"f first =1", "f secret.txt =<plain>", "end"}},
      {"keyed checksum, right password", head + EncryptedFile5(true, false, true) + Rar5End(), kPassword,
       {"f first =1", "f secret.txt =<plain>", "end"}},
      {"check value, empty password", head + EncryptedFile5(true, false, false) + Rar5End(), "",
       {"f first =1", "next: rar: incorrect password"}},
      // A check value whose own checksum is damaged is not used: the data is
      // decrypted with the wrong key and fails its checksum.
      {"damaged check value", head + EncryptedFile5(true, true, false) + Rar5End(), "",
       {"f first =1", "f secret.txt =30", "read: rar: bad file checksum"}},
      {"no check value", head + EncryptedFile5(false, false, true) + Rar5End(), "",
       {"f first =1", "f secret.txt =30", "read: rar: bad file checksum"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Walk(c.archive, c.password), c.want);
  }
}

// Every header after the archive encryption header is IV + AES-256-CBC of
// the header padded to 16 bytes.
TEST(RarEncryption, Rar5EncryptedHeaders) {
  const detail::Rar5Keys k = Keys5();
  auto sealed = [&](const std::string& header) {
    return std::string(reinterpret_cast<const char*>(kIv), 16) + Encrypt(k.key, 32, kIv, Padded(header));
  };
  auto archive = [&](bool withCheck) {
    std::string crypt = Vint(0) + Vint(withCheck ? 1 : 0) + "\x0f" + std::string(reinterpret_cast<const char*>(kSalt16), 16);
    if (withCheck) crypt += CheckValue(k, false);
    std::string file = Rar5File("plain.txt", kPlain);
    // The data area follows its header unencrypted (the entry is not encrypted).
    const std::string fileHeader = file.substr(0, file.size() - kPlain.size());
    return Rar5Marker() + Rar5Block(4, 0, crypt) + sealed(Rar5Main()) + sealed(fileHeader) + kPlain + sealed(Rar5End());
  };
  EXPECT_EQ(Walk(archive(true), kPassword), (Lines{"f plain.txt =<plain>", "end"}));
  EXPECT_EQ(Walk(archive(true), ""), (Lines{"next: rar: incorrect password"}));
  Lines noCheck = Walk(archive(false), "");
  ASSERT_EQ(noCheck.size(), 1u);
  EXPECT_EQ(noCheck[0].rfind("next: ", 0), 0u) << noCheck[0];
}

TEST(RarEncryption, Rar4EncryptedEntries) {
  const uint8_t salt8[8] = {'s', 's', 's', 's', 's', 's', 's', 's'};  // the writer's salt
  const detail::Rar4Key k = detail::DeriveRar4Key(kPassword, salt8);
  Rar4FileOptions o;
  o.extraFlags = 0x0004 | 0x0400;  // encrypted, salt present
  o.unpSize = kPlain.size();
  o.crc = Crc32(0, reinterpret_cast<const uint8_t*>(kPlain.data()), kPlain.size());
  const std::string encrypted = Rar4Marker() + Rar4Main() + Rar4File("s.txt", Encrypt(k.key, 16, k.iv, Padded(kPlain)), o) + Rar4End();
  EXPECT_EQ(Walk(encrypted, kPassword), (Lines{"f s.txt =<plain>", "end"}));
  EXPECT_EQ(Walk(encrypted, ""), (Lines{"f s.txt =30", "read: rar: bad file checksum"}));

  // Flagged encrypted without a salt: the bytes are taken as they are.
  Rar4FileOptions noSalt;
  noSalt.extraFlags = 0x0004;
  EXPECT_EQ(Walk(Rar4Marker() + Rar4Main() + Rar4File("p.txt", kPlain, noSalt) + Rar4End(), ""),
            (Lines{"f p.txt =<plain>", "end"}));
}

// Headers after the main header: an 8-byte salt, then the header encrypted
// with the key of that salt, padded to 16 bytes.
TEST(RarEncryption, Rar4EncryptedHeaders) {
  const uint8_t salt8[8] = {1, 1, 2, 3, 5, 8, 13, 21};
  const detail::Rar4Key k = detail::DeriveRar4Key(kPassword, salt8);
  auto sealed = [&](const std::string& block, size_t dataSize) {
    std::string header = block.substr(0, block.size() - dataSize);
    return std::string(reinterpret_cast<const char*>(salt8), 8) + Encrypt(k.key, 16, k.iv, Padded(header)) +
           block.substr(block.size() - dataSize);
  };
  const std::string archive = Rar4Marker() + Rar4Main(0x0080) + sealed(Rar4File("h.txt", kPlain), kPlain.size()) +
                              sealed(Rar4End(), 0);
  EXPECT_EQ(Walk(archive, kPassword), (Lines{"f h.txt =<plain>", "end"}));
  Lines wrong = Walk(archive, "");
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_EQ(wrong[0].rfind("next: ", 0), 0u) << wrong[0];
}

// Without libcrypto every way of encrypting fails with the message that
// names the missing library, and an archive without encryption still reads.
TEST(RarEncryption, MissingCryptoLibraryIsNamed) {
  const uint8_t salt8[8] = {'s', 's', 's', 's', 's', 's', 's', 's'};  // the writer's salt
  Rar4FileOptions o4;
  o4.extraFlags = 0x0004 | 0x0400;  // encrypted, salt present
  const std::string rar4Entry = Rar4Marker() + Rar4Main() + Rar4File("s.txt", Padded(kPlain), o4) + Rar4End();
  const std::string rar4Headers = Rar4Marker() + Rar4Main(0x0080) + std::string(reinterpret_cast<const char*>(salt8), 8) +
                                  std::string(32, 'x');
  const std::string rar5Entry = Rar5Marker() + Rar5Main() + EncryptedFile5(false, false, false) + Rar5End();
  const std::string rar5Headers = Rar5Marker() + Rar5Block(4, 0, Vint(0) + Vint(0) + "\x0f" +
                                                                   std::string(reinterpret_cast<const char*>(kSalt16), 16));
  const std::string plain = Rar5Marker() + Rar5Main() + Rar5File("p.txt", kPlain) + Rar5End();

  struct Restore {
    ~Restore() { detail::SetCryptoLibraryForTesting("libcrypto.so.3"); }
  } restore;
  detail::SetCryptoLibraryForTesting("libextraer-test-no-such-library.so");
  const std::string missing = "next: rar: cannot load libcrypto.so.3, needed for encrypted archives";
  struct Case {
    const char* label;
    const std::string& archive;
    Lines want;
  } cases[] = {
      {"RAR 4 entry", rar4Entry, {missing}},
      {"RAR 4 headers", rar4Headers, {missing}},
      {"RAR 5.0 entry", rar5Entry, {missing}},
      {"RAR 5.0 headers", rar5Headers, {missing}},
      {"no encryption", plain, {"f p.txt =<plain>", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Walk(c.archive, kPassword), c.want);
  }
}

}  // namespace
}  // namespace extraer::rar
