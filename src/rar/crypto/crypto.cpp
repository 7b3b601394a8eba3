// The PBKDF2 inner loop uses libcrypto's low-level SHA-256 interface: copying
// a precomputed HMAC pad state is then a plain struct copy, where EVP's
// context copy allocates every time and makes the derivation about twice as
// slow. That interface is deprecated in OpenSSL 3 but still provided.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "rar/crypto/crypto.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <string.h>

#include <climits>
#include <cstring>
#include <type_traits>
#include <vector>

#include "common/utf8.h"
#include "common/work_meter.h"

namespace extraer::rar::detail {
namespace {

// libcrypto is opened at the first encrypted archive instead of being linked
// in: most runs meet none, and linking it costs every start a few
// milliseconds of relocations (its algorithm tables are thousands of
// pointers). Only the functions below are used; the headers give their types.
// clang-format off
#define EXTRAER_LIBCRYPTO_FUNCTIONS(X)                                                                    \
  X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) X(EVP_MD_CTX_copy_ex) X(EVP_DigestInit_ex) X(EVP_DigestUpdate)   \
  X(EVP_DigestFinal_ex) X(EVP_Digest) X(EVP_sha1) X(EVP_sha256) X(SHA256) X(SHA256_Init) X(SHA256_Update) \
  X(SHA256_Final) X(HMAC) X(EVP_aes_128_cbc) X(EVP_aes_256_cbc) X(EVP_CIPHER_CTX_new)                    \
  X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_set_padding) X(EVP_DecryptInit_ex) X(EVP_DecryptUpdate)
// clang-format on

struct Libcrypto {
#define EXTRAER_MEMBER(name) decltype(&::name) name = nullptr;
  EXTRAER_LIBCRYPTO_FUNCTIONS(EXTRAER_MEMBER)
#undef EXTRAER_MEMBER
};

// The library's file name; tests may name another (see
// SetCryptoLibraryForTesting).
const char* gLibName = "libcrypto.so.3";
bool gLibTried = false;

// The loaded library, or null when it cannot be opened (then every
// derivation and decryption reports failure). Opened once per process.
const Libcrypto* Lib() {
  static Libcrypto fns;
  static const Libcrypto* lib = nullptr;
  if (gLibTried) return lib;
  gLibTried = true;
  lib = nullptr;
  void* handle = dlopen(gLibName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  // Initialised before anything else is called, without its configuration
  // file: left to itself the library reads the file that OPENSSL_CONF names
  // (which .env may set) at its first use, and such a file can name provider
  // or engine modules to load, whose code would then run inside this
  // process. Without a configuration nothing else is loaded: the built-in
  // default provider serves AES, SHA-1, SHA-256 and HMAC, and the module
  // folders (OPENSSL_MODULES, OPENSSL_ENGINES) are only searched for
  // modules that a configuration or an explicit load names. The first
  // initialisation decides: a later implicit one with the configuration
  // finds the step done.
  const auto init = reinterpret_cast<decltype(&::OPENSSL_init_crypto)>(dlsym(handle, "OPENSSL_init_crypto"));
  if (init == nullptr || init(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
    dlclose(handle);
    return nullptr;
  }
  bool ok = true;
#define EXTRAER_RESOLVE(name)                                           \
  fns.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  ok = ok && fns.name != nullptr;
  EXTRAER_LIBCRYPTO_FUNCTIONS(EXTRAER_RESOLVE)
#undef EXTRAER_RESOLVE
  if (!ok) {
    dlclose(handle);
    return nullptr;
  }
  lib = &fns;
  return lib;
}

void Wipe(void* p, size_t n) { explicit_bzero(p, n); }

// Wipes a vector's bytes before it goes away.
struct SecretBytes {
  std::vector<uint8_t> bytes;
  ~SecretBytes() {
    if (!bytes.empty()) Wipe(bytes.data(), bytes.size());
  }
};

void PutUtf16Unit(std::vector<uint8_t>& out, uint32_t unit) {
  out.push_back(static_cast<uint8_t>(unit));
  out.push_back(static_cast<uint8_t>(unit >> 8));
}

void AppendUtf16Le(std::vector<uint8_t>& out, std::string_view utf8) {
  out.reserve(out.size() + utf8.size() * 2);
  for (size_t i = 0; i < utf8.size();) {
    DecodedChar c = DecodeUtf8At(utf8, i);
    i += c.width;
    uint32_t cp = c.cp;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      PutUtf16Unit(out, 0xD800 | (cp >> 10));
      PutUtf16Unit(out, 0xDC00 | (cp & 0x3FF));
    } else {
      PutUtf16Unit(out, cp);
    }
  }
}

class EvpMd {
 public:
  explicit EvpMd(const Libcrypto& lib) : lib_(lib), ctx_(lib.EVP_MD_CTX_new()) {}
  ~EvpMd() { lib_.EVP_MD_CTX_free(ctx_); }  // frees and wipes the hash state
  EvpMd(const EvpMd&) = delete;
  EvpMd& operator=(const EvpMd&) = delete;
  EVP_MD_CTX* get() const { return ctx_; }

 private:
  const Libcrypto& lib_;
  EVP_MD_CTX* ctx_;
};

constexpr uint32_t kRar4Rounds = 0x40000;
constexpr uint32_t kRar4IvStep = kRar4Rounds / 16;
constexpr size_t kSha1Size = 20;
// The rounds are fed to SHA-1 in batches of about this many bytes rather than
// one 11+ byte update per round.
constexpr size_t kRar4BatchBytes = size_t{1} << 16;

// HMAC-SHA256 with the key's inner and outer pad states computed once, so
// each MAC of a short message costs two compression calls and two state
// copies.
class HmacSha256 {
 public:
  HmacSha256(const Libcrypto& lib, std::string_view key) : lib_(lib) {
    uint8_t block[SHA256_CBLOCK] = {};
    if (key.size() > SHA256_CBLOCK) {
      lib_.SHA256(reinterpret_cast<const uint8_t*>(key.data()), key.size(), block);
    } else if (!key.empty()) {
      std::memcpy(block, key.data(), key.size());
    }
    for (uint8_t& b : block) b ^= 0x36;
    lib_.SHA256_Init(&inner_);
    lib_.SHA256_Update(&inner_, block, sizeof block);
    for (uint8_t& b : block) b ^= 0x36 ^ 0x5C;
    lib_.SHA256_Init(&outer_);
    lib_.SHA256_Update(&outer_, block, sizeof block);
    Wipe(block, sizeof block);
  }
  ~HmacSha256() {
    Wipe(&inner_, sizeof inner_);
    Wipe(&outer_, sizeof outer_);
    Wipe(&work_, sizeof work_);
  }
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  // out may alias msg.
  void Mac(const uint8_t* msg, size_t n, uint8_t out[SHA256_DIGEST_LENGTH]) {
    work_ = inner_;
    lib_.SHA256_Update(&work_, msg, n);
    lib_.SHA256_Final(out, &work_);
    work_ = outer_;
    lib_.SHA256_Update(&work_, out, SHA256_DIGEST_LENGTH);
    lib_.SHA256_Final(out, &work_);
  }

 private:
  const Libcrypto& lib_;
  SHA256_CTX inner_;
  SHA256_CTX outer_;
  SHA256_CTX work_;
};

// Runs PBKDF2's chain on: iterations more U(k+1) = HMAC(password, Uk) from
// u, each XORed into f.
void ExtendPbkdf2(HmacSha256& hmac, uint8_t (&u)[SHA256_DIGEST_LENGTH], uint8_t (&f)[SHA256_DIGEST_LENGTH],
                  uint32_t iterations) {
  for (uint32_t k = 0; k < iterations; ++k) {
    hmac.Mac(u, sizeof u, u);
    for (size_t b = 0; b < sizeof f; ++b) f[b] ^= u[b];
  }
}

}  // namespace

bool CryptoAvailable() { return Lib() != nullptr; }

void SetCryptoLibraryForTesting(const char* fileName) {
  gLibName = fileName;
  gLibTried = false;
}

bool DeriveRar4Key(std::string_view passwordUtf8, const uint8_t salt[kRar4SaltSize], Rar4Key* out) {
  work::KeyDerivation(Rar4DerivationWork(passwordUtf8));
  Rar4Key result;
  std::memset(&result, 0, sizeof result);

  // Each round hashes the password (UTF-16LE), the salt and the round number.
  SecretBytes round;
  AppendUtf16Le(round.bytes, passwordUtf8);
  round.bytes.insert(round.bytes.end(), salt, salt + kRar4SaltSize);
  const size_t counterAt = round.bytes.size();
  round.bytes.resize(counterAt + 3);
  const size_t roundSize = round.bytes.size();

  SecretBytes batch;
  batch.bytes.resize(roundSize > kRar4BatchBytes ? roundSize : kRar4BatchBytes);
  size_t batchLen = 0;

  const Libcrypto* lib = Lib();
  if (lib == nullptr) return false;
  EvpMd sha(*lib);
  EvpMd snapshot(*lib);
  if (sha.get() == nullptr || snapshot.get() == nullptr ||
      lib->EVP_DigestInit_ex(sha.get(), lib->EVP_sha1(), nullptr) != 1) {
    return false;
  }
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned digestLen = 0;
  bool ok = true;
  for (uint32_t i = 0; i < kRar4Rounds && ok; ++i) {
    uint8_t* at = batch.bytes.data() + batchLen;
    std::memcpy(at, round.bytes.data(), counterAt);
    at[counterAt] = static_cast<uint8_t>(i);
    at[counterAt + 1] = static_cast<uint8_t>(i >> 8);
    at[counterAt + 2] = static_cast<uint8_t>(i >> 16);
    batchLen += roundSize;
    const bool ivRound = i % kRar4IvStep == 0;
    if (ivRound || batch.bytes.size() - batchLen < roundSize) {
      ok = lib->EVP_DigestUpdate(sha.get(), batch.bytes.data(), batchLen) == 1;
      batchLen = 0;
    }
    if (ok && ivRound) {
      // The IV bytes come from the digest of everything hashed so far, taken
      // without disturbing the running hash.
      ok = lib->EVP_MD_CTX_copy_ex(snapshot.get(), sha.get()) == 1 &&
           lib->EVP_DigestFinal_ex(snapshot.get(), digest, &digestLen) == 1 && digestLen == kSha1Size;
      if (ok) result.iv[i / kRar4IvStep] = digest[kSha1Size - 1];
    }
  }
  ok = ok && (batchLen == 0 || lib->EVP_DigestUpdate(sha.get(), batch.bytes.data(), batchLen) == 1) &&
       lib->EVP_DigestFinal_ex(sha.get(), digest, &digestLen) == 1 && digestLen == kSha1Size;
  if (ok) {
    // The format takes the digest as five big-endian 32-bit words and stores
    // the first four little-endian, i.e. reverses the bytes of each word.
    for (size_t w = 0; w < 4; ++w) {
      for (size_t b = 0; b < 4; ++b) result.key[w * 4 + b] = digest[w * 4 + 3 - b];
    }
    *out = result;
  }
  Wipe(digest, sizeof digest);
  Wipe(&result, sizeof result);
  return ok;
}

uint64_t Rar4DerivationWork(std::string_view passwordUtf8) {
  uint64_t units = 0;  // UTF-16 code units, as DeriveRar4Key hashes them
  for (size_t i = 0; i < passwordUtf8.size();) {
    DecodedChar c = DecodeUtf8At(passwordUtf8, i);
    i += c.width;
    units += c.cp >= 0x10000 ? 2 : 1;
  }
  const uint64_t roundBytes = 2 * units + kRar4SaltSize + 3;
  return (uint64_t{kRar4Rounds} * roundBytes + 127) / 128;
}

bool DeriveRar5Keys(std::string_view passwordUtf8, const uint8_t salt[kRar5SaltSize], unsigned log2Count,
                    Rar5Keys* out) {
  if (log2Count > kRar5MaxLog2Count) return false;
  work::KeyDerivation(Rar5DerivationWork(log2Count));
  static_assert(sizeof out->key == SHA256_DIGEST_LENGTH && sizeof out->hashKey == SHA256_DIGEST_LENGTH);
  const Libcrypto* lib = Lib();
  if (lib == nullptr) return false;

  HmacSha256 hmac(*lib, passwordUtf8);
  // PBKDF2's first block: U1 = HMAC(password, salt || INT32_BE(1)), and
  // F = U1 ^ U2 ^ ... with U(k+1) = HMAC(password, Uk). Only one 32-byte block
  // is ever needed, and F keeps accumulating across the three outputs.
  uint8_t u[SHA256_DIGEST_LENGTH];
  uint8_t f[SHA256_DIGEST_LENGTH];
  uint8_t first[kRar5SaltSize + 4];
  std::memcpy(first, salt, kRar5SaltSize);
  first[kRar5SaltSize] = 0;
  first[kRar5SaltSize + 1] = 0;
  first[kRar5SaltSize + 2] = 0;
  first[kRar5SaltSize + 3] = 1;
  hmac.Mac(first, sizeof first, u);
  std::memcpy(f, u, sizeof f);

  ExtendPbkdf2(hmac, u, f, (uint32_t{1} << log2Count) - 1);
  std::memcpy(out->key, f, sizeof f);
  ExtendPbkdf2(hmac, u, f, 16);
  std::memcpy(out->hashKey, f, sizeof f);
  ExtendPbkdf2(hmac, u, f, 16);
  std::memset(out->pswCheck, 0, sizeof out->pswCheck);
  for (size_t b = 0; b < sizeof f; ++b) out->pswCheck[b % kRar5CheckSize] ^= f[b];

  Wipe(u, sizeof u);
  Wipe(f, sizeof f);
  return true;
}

bool Rar5CheckValueIntact(const uint8_t check[kRar5CheckSize], const uint8_t sum[kRar5CheckSumSize]) {
  const Libcrypto* lib = Lib();
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (lib == nullptr || lib->EVP_Digest(check, kRar5CheckSize, digest, &len, lib->EVP_sha256(), nullptr) != 1 ||
      len < kRar5CheckSumSize) {
    return false;
  }
  return std::memcmp(digest, sum, kRar5CheckSumSize) == 0;
}

uint32_t Rar5KeyedCrc(uint32_t crc, const uint8_t hashKey[32]) {
  const uint8_t raw[4] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
                          static_cast<uint8_t>(crc >> 24)};
  const Libcrypto* lib = Lib();
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (lib == nullptr || lib->HMAC(lib->EVP_sha256(), hashKey, 32, raw, sizeof raw, digest, &len) == nullptr) len = 0;
  // Fold the whole MAC into 32 bits so every byte of it counts.
  uint32_t result = 0;
  for (unsigned i = 0; i < len; ++i) result ^= uint32_t{digest[i]} << ((i & 3) * 8);
  return result;
}

void Rar5KeyedHash(const uint8_t hashKey[32], uint8_t digest[32]) {
  const Libcrypto* lib = Lib();
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (lib != nullptr && lib->HMAC(lib->EVP_sha256(), hashKey, 32, digest, 32, mac, &len) != nullptr && len == 32) {
    std::memcpy(digest, mac, 32);
  } else {
    // Cannot happen with a working libcrypto; make sure the result then
    // matches nothing rather than the unkeyed digest.
    for (size_t i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(~digest[i]);
  }
}

// ---- AesCbcDecryptor ----

AesCbcDecryptor& AesCbcDecryptor::operator=(AesCbcDecryptor&& other) noexcept {
  if (this != &other) {
    // A context exists only once libcrypto is loaded.
    if (ctx_ != nullptr) Lib()->EVP_CIPHER_CTX_free(ctx_);
    ctx_ = other.ctx_;
    ready_ = other.ready_;
    other.ctx_ = nullptr;
    other.ready_ = false;
  }
  return *this;
}

AesCbcDecryptor::~AesCbcDecryptor() {
  if (ctx_ != nullptr) Lib()->EVP_CIPHER_CTX_free(ctx_);  // also wipes the key schedule
}

bool AesCbcDecryptor::Init(std::span<const uint8_t> key, const uint8_t iv[kAesBlockSize]) {
  ready_ = false;
  const Libcrypto* lib = Lib();
  if (lib == nullptr) return false;
  const EVP_CIPHER* cipher = key.size() == 16   ? lib->EVP_aes_128_cbc()
                             : key.size() == 32 ? lib->EVP_aes_256_cbc()
                                                : nullptr;
  if (cipher == nullptr) return false;
  if (ctx_ == nullptr) {
    ctx_ = lib->EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr) return false;
  }
  if (lib->EVP_DecryptInit_ex(ctx_, cipher, nullptr, key.data(), iv) != 1) return false;
  // The formats pad to the block size themselves; libcrypto must neither
  // strip padding nor hold back the last block of each call.
  lib->EVP_CIPHER_CTX_set_padding(ctx_, 0);
  ready_ = true;
  return true;
}

bool AesCbcDecryptor::Decrypt(uint8_t* data, size_t n) {
  if (!Ready() || n % kAesBlockSize != 0) return false;
  // EVP takes int lengths; stay well inside them with whole blocks.
  constexpr size_t kMaxPiece = size_t{1} << 30;
  while (n > 0) {
    const size_t piece = n < kMaxPiece ? n : kMaxPiece;
    int outLen = 0;
    if (Lib()->EVP_DecryptUpdate(ctx_, data, &outLen, data, static_cast<int>(piece)) != 1 ||
        static_cast<size_t>(outLen) != piece) {
      ready_ = false;
      return false;
    }
    data += piece;
    n -= piece;
  }
  return true;
}

// ---- DecryptingStream ----

size_t DecryptingStream::TakeDecrypted(std::span<uint8_t> buf) {
  size_t n = plainLen_ - plainPos_;
  if (n > buf.size()) n = buf.size();
  std::memcpy(buf.data(), plain_ + plainPos_, n);
  plainPos_ += n;
  return n;
}

ReadResult DecryptingStream::Finish(size_t n) {
  if (!sourceDone_) return ReadResult::More(n);
  if (doneState_ == ReadState::kError) return ReadResult::Fail(n, error_);
  return ReadResult::End(n);
}

ReadResult DecryptingStream::DecryptFailed() {
  sourceDone_ = true;
  doneState_ = ReadState::kError;
  error_ = decryptFailure_;
  return Finish(0);
}

ReadResult DecryptingStream::Read(std::span<uint8_t> buf) {
  if (plainPos_ < plainLen_) {
    const size_t n = TakeDecrypted(buf);
    return plainPos_ < plainLen_ ? ReadResult::More(n) : Finish(n);
  }
  if (sourceDone_) return Finish(0);
  return buf.size() >= kAesBlockSize ? ReadIntoCaller(buf) : ReadOneBlock(buf);
}

namespace {

// Records how the source stopped. A partial block left at that point cannot
// be decrypted and is dropped.
void NoteSourceStop(ReadResult& r, bool& done, ReadState& state, Error& error, size_t& cipherLen) {
  if (r.state == ReadState::kMore) return;
  done = true;
  state = r.state;
  if (r.state == ReadState::kError) error = std::move(r.error);
  cipherLen = 0;
}

}  // namespace

ReadResult DecryptingStream::ReadIntoCaller(std::span<uint8_t> buf) {
  // The carried partial block goes in front so the caller's buffer holds whole
  // blocks to decrypt in place. buf.size() >= 16 > cipherLen_, so the source
  // is always offered at least one byte.
  std::memcpy(buf.data(), cipher_, cipherLen_);
  ReadResult r = source_->Read(buf.subspan(cipherLen_));
  const size_t total = cipherLen_ + r.count;
  const size_t whole = total - total % kAesBlockSize;
  cipherLen_ = total - whole;
  std::memcpy(cipher_, buf.data() + whole, cipherLen_);
  if (!decryptor_.Decrypt(buf.data(), whole)) return DecryptFailed();
  NoteSourceStop(r, sourceDone_, doneState_, error_, cipherLen_);
  return Finish(whole);
}

ReadResult DecryptingStream::ReadOneBlock(std::span<uint8_t> buf) {
  // The caller's buffer cannot take a whole block: collect one here.
  ReadResult r = source_->Read(std::span<uint8_t>(cipher_ + cipherLen_, kAesBlockSize - cipherLen_));
  cipherLen_ += r.count;
  if (cipherLen_ == kAesBlockSize) {
    std::memcpy(plain_, cipher_, kAesBlockSize);
    cipherLen_ = 0;
    if (!decryptor_.Decrypt(plain_, kAesBlockSize)) return DecryptFailed();
    plainPos_ = 0;
    plainLen_ = kAesBlockSize;
  }
  NoteSourceStop(r, sourceDone_, doneState_, error_, cipherLen_);
  const size_t n = TakeDecrypted(buf);
  return plainPos_ < plainLen_ ? ReadResult::More(n) : Finish(n);
}

}  // namespace extraer::rar::detail
