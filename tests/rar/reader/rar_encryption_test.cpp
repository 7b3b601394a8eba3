// Encrypted archives through the container: the reader takes a password (the
// program always gives the empty one), and each way of encrypting fails where
// it must with the wrong key and reads back with the right one.
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "common/crc32.h"
#include "rar/crypto/crypto.h"
#include "rar/crypto/key_cache.h"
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
  return std::string(reinterpret_cast<const char*>(k.pswCheck), 8) +
         std::string(reinterpret_cast<const char*>(digest), 4);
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
  return Rar5File("secret.txt", test::RarEncrypt(k.key, 32, kIv, kPlain), o);
}

TEST(RarEncryption, Rar5EncryptedEntries) {
  const std::string head = Rar5Marker() + Rar5Main() + Rar5File("first", "1");
  struct Case {
    const char* label;
    std::string archive;
    std::string password;
    Lines want;
  } cases[] = {
      {"check value, right password",
       head + EncryptedFile5(true, false, false) + Rar5End(),
       kPassword,
       {"f first =1", "f secret.txt =<plain>", "end"}},
      {"keyed checksum, right password",
       head + EncryptedFile5(true, false, true) + Rar5End(),
       kPassword,
       {"f first =1", "f secret.txt =<plain>", "end"}},
      {"check value, empty password",
       head + EncryptedFile5(true, false, false) + Rar5End(),
       "",
       {"f first =1", "next: rar: incorrect password"}},
      // A check value whose own checksum is damaged is not used: the data is
      // decrypted with the wrong key and fails its checksum.
      {"damaged check value",
       head + EncryptedFile5(true, true, false) + Rar5End(),
       "",
       {"f first =1", "f secret.txt =30", "read: rar: bad file checksum"}},
      {"no check value",
       head + EncryptedFile5(false, false, true) + Rar5End(),
       "",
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
    return std::string(reinterpret_cast<const char*>(kIv), 16) + test::RarEncrypt(k.key, 32, kIv, header);
  };
  auto archive = [&](bool withCheck) {
    std::string crypt =
        Vint(0) + Vint(withCheck ? 1 : 0) + "\x0f" + std::string(reinterpret_cast<const char*>(kSalt16), 16);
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
  const detail::Rar4Key k = test::Rar4KeyOf(kPassword, salt8);
  Rar4FileOptions o;
  o.extraFlags = 0x0004 | 0x0400;  // encrypted, salt present
  o.unpSize = kPlain.size();
  o.crc = Crc32(0, reinterpret_cast<const uint8_t*>(kPlain.data()), kPlain.size());
  const std::string encrypted =
      Rar4Marker() + Rar4Main() + Rar4File("s.txt", test::RarEncrypt(k.key, 16, k.iv, kPlain), o) + Rar4End();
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
  const detail::Rar4Key k = test::Rar4KeyOf(kPassword, salt8);
  auto sealed = [&](const std::string& block, size_t dataSize) {
    std::string header = block.substr(0, block.size() - dataSize);
    return std::string(reinterpret_cast<const char*>(salt8), 8) + test::RarEncrypt(k.key, 16, k.iv, header) +
           block.substr(block.size() - dataSize);
  };
  const std::string archive =
      Rar4Marker() + Rar4Main(0x0080) + sealed(Rar4File("h.txt", kPlain), kPlain.size()) + sealed(Rar4End(), 0);
  EXPECT_EQ(Walk(archive, kPassword), (Lines{"f h.txt =<plain>", "end"}));
  Lines wrong = Walk(archive, "");
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_EQ(wrong[0].rfind("next: ", 0), 0u) << wrong[0];
}

// ---- key derivations: only when used, once per salt, within a budget ----

// Gives each reader made while it lives `work` to spend on derivations, and
// nothing per byte read or from the run's share.
struct DerivationBudget {
  explicit DerivationBudget(uint64_t work) { detail::SetDerivationAllowanceForTesting({work, 0, 0}); }
  ~DerivationBudget() { detail::ResetDerivationAllowanceForTesting(); }
};

std::string Bytes16(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p), 16); }

// A RAR 5.0 salt per number.
std::string Salt16(int n) {
  std::string salt(16, '\x5a');
  salt[0] = static_cast<char>(n);
  salt[1] = static_cast<char>(n >> 8);
  return salt;
}

struct File5Crypt {
  int salt = 0;
  unsigned log2Count = 24;
  bool data = false;   // kPlain, encrypted with the salt's key
  bool check = false;  // a check value (intact, for the right password)
  bool damagedCheck = false;
  bool keyedCrc = false;  // the entry's CRC in keyed form
  bool dir = false;
};

// An encrypted RAR 5.0 entry. Its keys are derived for counts below 2^24
// only: entries at 2^24 cost nothing to build, and must fail or be passed
// before anything would use their (zero) keys.
std::string File5(const std::string& name, const File5Crypt& c) {
  const std::string salt = Salt16(c.salt);
  detail::Rar5Keys k{};
  if (c.log2Count < 24 && (c.data || c.check || c.keyedCrc)) {
    EXPECT_TRUE(detail::DeriveRar5Keys(kPassword, reinterpret_cast<const uint8_t*>(salt.data()), c.log2Count, &k));
  }
  std::string body = Vint(1) + Vint(0) + Vint((c.check ? 1 : 0) | (c.keyedCrc ? 2 : 0)) +
                     std::string(1, static_cast<char>(c.log2Count)) + salt + Bytes16(kIv);
  if (c.check) body += CheckValue(k, c.damagedCheck);
  Rar5FileOptions o;
  o.dir = c.dir;
  o.extra = Vint(body.size()) + body;
  const std::string plain = c.data ? kPlain : "";
  uint32_t crc = Crc32(0, reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
  o.crc = c.keyedCrc ? detail::Rar5KeyedCrc(crc, k.hashKey) : crc;
  o.unpSize = plain.size();
  return Rar5File(name, c.data ? test::RarEncrypt(k.key, 32, kIv, kPlain) : "", o);
}

// Archive from a list of entries, and the walk lines of its first n entries.
std::string Archive5(const std::vector<File5Crypt>& files) {
  std::string out = Rar5Marker() + Rar5Main();
  for (size_t i = 0; i < files.size(); ++i) out += File5(std::string("e").append(std::to_string(i)), files[i]);
  return out + Rar5End();
}
Lines Lines5(const std::vector<File5Crypt>& files, size_t n, const std::string& last) {
  Lines out;
  for (size_t i = 0; i < n; ++i) {
    const std::string name = std::string("e").append(std::to_string(i));
    out.push_back(files[i].dir ? "d " + name : "f " + name + " =" + (files[i].data ? "<plain>" : "0"));
  }
  out.push_back(last);
  return out;
}

std::vector<File5Crypt> Repeat5(size_t n, File5Crypt c, int salts) {
  std::vector<File5Crypt> out(n, c);
  for (size_t i = 0; i < n; ++i) out[i].salt = static_cast<int>(i % static_cast<size_t>(salts));
  return out;
}

// A hostile archive names a fresh salt with the largest count in every entry
// header: that used to cost 2 s of derivation per 57-byte header, whether or
// not anything used the key. Now a key is derived only to decrypt data, key a
// checksum or compare a check value, each (salt, count) once per archive, and
// an archive that asks for more work than its budget fails with one text.
TEST(RarEncryption, Rar5DerivesOnlyWhatIsUsedWithinTheBudget) {
  const std::string tooMany = "next: rar: too many key derivations";
  File5Crypt empty24;  // no data, no check value, count 2^24
  File5Crypt damaged24 = empty24;
  damaged24.check = true;
  damaged24.damagedCheck = true;
  File5Crypt dir24 = empty24;
  dir24.dir = true;
  File5Crypt data10;
  data10.log2Count = 10;
  data10.data = true;
  File5Crypt check10;
  check10.log2Count = 10;
  check10.check = true;
  File5Crypt keyed10;
  keyed10.log2Count = 10;
  keyed10.keyedCrc = true;
  File5Crypt data24 = empty24;
  data24.data = true;

  struct Case {
    const char* label;
    std::vector<File5Crypt> files;
    uint64_t budget;
    size_t entriesOk;  // entries read before the failure (all: no failure)
  } cases[] = {
      // Nothing uses these keys: a budget of one iteration is never touched.
      {"empty entries at 2^24", Repeat5(200, empty24, 200), 1, 200},
      {"damaged check values are not compared", Repeat5(50, damaged24, 50), 1, 50},
      {"directories at 2^24", Repeat5(50, dir24, 50), 1, 50},
      // Each fresh salt costs 2^10; the fourth does not fit in 3 * 2^10.
      {"data, fresh salts", Repeat5(6, data10, 6), 3 << 10, 3},
      {"check values, fresh salts", Repeat5(6, check10, 6), 3 << 10, 3},
      {"keyed checksums of empty data, fresh salts", Repeat5(6, keyed10, 6), 3 << 10, 3},
      // The cache: a repeated salt, and salts alternating (as the headers' and
      // the entries' do), are derived once; each entry gets its own salt's key.
      {"one salt", Repeat5(20, data10, 1), 1 << 10, 20},
      {"two salts alternating", Repeat5(20, data10, 2), 2 << 10, 20},
      {"four salts in turn", Repeat5(20, data10, 4), 4 << 10, 20},
      // The budget is checked before the work: a derivation that cannot fit is
      // not started.
      {"2^24 over the budget", Repeat5(3, data24, 3), (uint64_t{1} << 24) - 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DerivationBudget budget(c.budget);
    const bool all = c.entriesOk == c.files.size();
    EXPECT_EQ(Walk(Archive5(c.files), kPassword), Lines5(c.files, c.entriesOk, all ? "end" : tooMany));
  }
  // A mixed archive: the salts of the empty entries between cost nothing.
  DerivationBudget budget(2 << 10);
  std::vector<File5Crypt> mixed = {data10, empty24, check10, empty24, dir24, data10};
  mixed[2].salt = 1;
  mixed[5].salt = 1;
  mixed[1].salt = 7;
  mixed[3].salt = 8;
  mixed[4].salt = 9;
  EXPECT_EQ(Walk(Archive5(mixed), kPassword), Lines5(mixed, mixed.size(), "end"));
}

// What a run may spend on derivations follows what it reads: each archive has
// a share of its own, a fixed part and a part per byte read, and past it
// draws on a share of the whole run that never refills. A folder of small
// hostile archives used to cost the whole per-archive budget (8 s) each.
TEST(RarEncryption, DerivationsAreBoundedByWhatTheRunReads) {
  File5Crypt data10;
  data10.log2Count = 10;
  data10.data = true;
  const std::vector<File5Crypt> files = Repeat5(5, data10, 5);  // a fresh salt each
  const std::string archive = Archive5(files);
  const uint64_t k = 1 << 10;  // one derivation
  struct Case {
    const char* label;
    detail::DerivationAllowance allowance;
    std::vector<size_t> entriesOk;  // of each archive of the run in turn
  } cases[] = {
      {"the run's share alone", {0, 0, 7 * k}, {5, 2, 0, 0}},
      {"an archive's own share, nothing carried over", {3 * k, 0, 0}, {3, 3, 3, 3}},
      // Each entry is about a hundred bytes: 64 per byte pays for its key, 2
      // does not pay for the first.
      {"per byte read, enough", {0, 64, 0}, {5, 5, 5, 5}},
      {"per byte read, too little", {0, 2, 0}, {0, 0, 0, 0}},
      {"the archive's own share first, then the run's", {2 * k, 0, 4 * k}, {5, 3, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    detail::SetDerivationAllowanceForTesting(c.allowance);
    for (size_t n : c.entriesOk) {
      EXPECT_EQ(Walk(archive, kPassword),
                Lines5(files, n, n == files.size() ? "end" : "next: rar: too many key derivations"));
    }
  }
  detail::ResetDerivationAllowanceForTesting();
}

// The same in RAR 1.5-4.x, whose derivation has no count: each costs
// Rar4DerivationWork. Entries name a fresh salt each (as real archivers do);
// with encrypted headers each header names one too, and the archiver's
// header salt alternates with the entries'.
TEST(RarEncryption, Rar4DerivesOnceEachSaltWithinTheBudget) {
  const uint64_t work = detail::Rar4DerivationWork(kPassword);
  const std::string tooMany = "next: rar: too many key derivations";
  const uint32_t plainCrc = Crc32(0, reinterpret_cast<const uint8_t*>(kPlain.data()), kPlain.size());
  auto salt8 = [](int n) {
    std::string s(8, 's');
    s[0] = static_cast<char>(n);
    return s;
  };
  auto key = [](const std::string& salt) {
    return test::Rar4KeyOf(kPassword, reinterpret_cast<const uint8_t*>(salt.data()));
  };
  // Entries with data, salts as numbered; the writer stores "ssssssss" as the
  // salt, so the header is patched.
  auto entries = [&](const std::vector<int>& salts, bool withData) {
    std::string out = Rar4Marker() + Rar4Main();
    for (size_t i = 0; i < salts.size(); ++i) {
      const std::string salt = salt8(salts[i]);
      const detail::Rar4Key k = key(salt);
      Rar4FileOptions o;
      o.extraFlags = 0x0004 | 0x0400;  // encrypted, salt present
      o.unpSize = withData ? kPlain.size() : 0;
      o.crc = withData ? plainCrc : 0;
      const std::string data = withData ? test::RarEncrypt(k.key, 16, k.iv, kPlain) : "";
      std::string file = Rar4File(std::string("e").append(std::to_string(i)), data, o);
      const size_t saltAt = file.size() - data.size() - 8;
      file.replace(saltAt, 8, salt);
      // The header CRC covers the salt: recompute it.
      const size_t headSize = file.size() - data.size();
      const uint32_t crc = Crc32(0, reinterpret_cast<const uint8_t*>(file.data()) + 2, headSize - 2) & 0xFFFF;
      file[0] = static_cast<char>(crc);
      file[1] = static_cast<char>(crc >> 8);
      out += file;
    }
    return out + Rar4End();
  };
  // Encrypted headers: each sealed under its salt.
  auto headers = [&](const std::vector<int>& salts) {
    std::string out = Rar4Marker() + Rar4Main(0x0080);
    for (size_t i = 0; i < salts.size(); ++i) {
      const std::string salt = salt8(salts[i]);
      const detail::Rar4Key k = key(salt);
      const bool last = i + 1 == salts.size();
      const std::string block = last ? Rar4End() : Rar4File(std::string("h").append(std::to_string(i)), "");
      out += salt + test::RarEncrypt(k.key, 16, k.iv, block);
    }
    return out;
  };
  // n lines "f NAMEi =DATA", then last.
  auto lines = [](const char* name, const char* data, size_t n, const std::string& last) {
    Lines out;
    for (size_t i = 0; i < n; ++i)
      out.push_back(std::string("f ").append(name).append(std::to_string(i)).append(" =").append(data));
    out.push_back(last);
    return out;
  };

  struct Case {
    const char* label;
    std::string archive;
    uint64_t budget;
    Lines want;
  } cases[] = {
      {"fresh salts", entries({1, 2, 3, 4, 5}, true), 3 * work, lines("e", "<plain>", 3, tooMany)},
      {"one salt", entries({1, 1, 1, 1, 1}, true), work, lines("e", "<plain>", 5, "end")},
      // Entries without data need no key at all.
      {"fresh salts, no data", entries({1, 2, 3, 4, 5, 6, 7, 8}, false), 1, lines("e", "0", 8, "end")},
      // Two salts in turn (11 headers, the last the end block) derive twice.
      {"headers, two salts", headers({1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1}), 2 * work, lines("h", "0", 10, "end")},
      {"headers, fresh salts", headers({1, 2, 3, 4, 5, 6}), 3 * work, lines("h", "0", 3, tooMany)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DerivationBudget budget(c.budget);
    EXPECT_EQ(Walk(c.archive, kPassword), c.want);
  }
}

// A RAR 1.5-4.x key whose derivation fails part way fails the entry at once:
// the key of zeros it used to get decrypted the data to garbage.
TEST(RarEncryption, Rar4DerivationFailureFailsTheEntry) {
  Rar4FileOptions o;
  o.extraFlags = 0x0004 | 0x0400;  // encrypted, salt present
  const std::string archive =
      Rar4Marker() + Rar4Main() + Rar4File("a", "1") + Rar4File("s.txt", Padded(kPlain), o) + Rar4End();
  struct Restore {
    ~Restore() { detail::SetCryptoLibraryForTesting("libcrypto.so.3"); }
  } restore;
  detail::SetCryptoLibraryForTesting(EXTRAER_FAILING_LIBCRYPTO);
  EXPECT_EQ(Walk(archive, kPassword), (Lines{"f a =1", "next: rar: corrupt encryption parameters"}));
}

// Without libcrypto every way of encrypting fails with the message that
// names the missing library, and an archive without encryption still reads.
TEST(RarEncryption, MissingCryptoLibraryIsNamed) {
  const uint8_t salt8[8] = {'s', 's', 's', 's', 's', 's', 's', 's'};  // the writer's salt
  Rar4FileOptions o4;
  o4.extraFlags = 0x0004 | 0x0400;  // encrypted, salt present
  const std::string rar4Entry = Rar4Marker() + Rar4Main() + Rar4File("s.txt", Padded(kPlain), o4) + Rar4End();
  const std::string rar4Headers =
      Rar4Marker() + Rar4Main(0x0080) + std::string(reinterpret_cast<const char*>(salt8), 8) + std::string(32, 'x');
  const std::string rar5Entry = Rar5Marker() + Rar5Main() + EncryptedFile5(false, false, false) + Rar5End();
  const std::string rar5Headers =
      Rar5Marker() +
      Rar5Block(4, 0, Vint(0) + Vint(0) + "\x0f" + std::string(reinterpret_cast<const char*>(kSalt16), 16));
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
