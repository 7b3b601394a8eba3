// Key derivations and AES-CBC decryption for encrypted RAR archives.
//
// libcrypto does the primitives (AES, SHA-1, SHA-256, HMAC); the ways the two
// archive generations turn a password and salt into keys are written here.
// Nothing in this file logs or formats secret material, and intermediate
// buffers holding key material are wiped before they go out of scope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "common/byte_stream.h"
#include "common/error.h"

// Keeps <openssl/evp.h> out of every includer.
struct evp_cipher_ctx_st;

namespace extraer::rar::detail {

inline constexpr size_t kAesBlockSize = 16;

// Whether libcrypto could be opened (it is, at the first call). Without it
// every derivation and decryption below fails; callers check this first to
// report the real cause.
bool CryptoAvailable();

// Tests only: the next use opens this file instead of libcrypto.so.3 (the
// messages still name libcrypto.so.3). Objects made with the library opened
// before must be gone.
void SetCryptoLibraryForTesting(const char* fileName);

// ---- RAR 1.5-4.x (AES-128) ----

inline constexpr size_t kRar4SaltSize = 8;

struct Rar4Key {
  uint8_t key[16];
  uint8_t iv[16];
};

// The password is UTF-8; the format hashes it as UTF-16LE (code points above
// U+FFFF as surrogate pairs, malformed UTF-8 as U+FFFD). The empty password
// is valid and hashes just the salt. Runs the full 0x40000 SHA-1 rounds.
// Returns false, leaving *out as it was, when libcrypto is missing or fails
// part way: a key made of what a failed hash left would decrypt to garbage
// that only a checksum might catch.
[[nodiscard]] bool DeriveRar4Key(std::string_view passwordUtf8, const uint8_t salt[kRar4SaltSize], Rar4Key* out);

// ---- Derivation work ----
//
// Derivations are weighed in PBKDF2-HMAC-SHA256 iterations, the RAR 5.0 unit:
// one iteration is two 64-byte SHA-256 compressions. A RAR 4 round feeds the
// UTF-16 password, the salt and a 3-byte counter to SHA-1, so its 0x40000
// rounds weigh their bytes at 128 to the iteration: 22,528 iterations with the
// empty password. Measured here, both derivations then take the same ~125 ns
// per unit (a RAR 4 derivation 2.8 ms, a RAR 5.0 one of 2^24 iterations
// 2.1 s), so a budget in this unit is a budget in CPU time.

// The work of one RAR 1.5-4.x derivation with this password.
uint64_t Rar4DerivationWork(std::string_view passwordUtf8);
// The work of one RAR 5.0 derivation: 2^log2Count (the 32 iterations more for
// the hash key and the check value are left out).
inline uint64_t Rar5DerivationWork(unsigned log2Count) { return uint64_t{1} << log2Count; }

// ---- RAR 5.0 (AES-256) ----

inline constexpr size_t kRar5SaltSize = 16;
// Archives may ask for at most 2^24 PBKDF2 iterations; larger counts are
// malformed, and refusing them bounds the time one derivation can take.
inline constexpr unsigned kRar5MaxLog2Count = 24;
inline constexpr size_t kRar5CheckSize = 8;
inline constexpr size_t kRar5CheckSumSize = 4;

struct Rar5Keys {
  uint8_t key[32];                   // AES-256 key for headers and file data
  uint8_t hashKey[32];               // keys the stored CRC-32 / BLAKE2sp values
  uint8_t pswCheck[kRar5CheckSize];  // compared with the stored check value
};

// PBKDF2-HMAC-SHA256 of the UTF-8 password with 2^log2Count iterations gives
// the key; the same chain run 16 and 32 iterations further gives the hash key
// and (xor-folded to 8 bytes) the password check. Returns false, leaving *out
// unspecified, when log2Count > kRar5MaxLog2Count or libcrypto fails.
[[nodiscard]] bool DeriveRar5Keys(std::string_view passwordUtf8, const uint8_t salt[kRar5SaltSize], unsigned log2Count,
                                  Rar5Keys* out);

// A stored check value is only usable when its own 4-byte checksum (the first
// bytes of its SHA-256) matches; otherwise the record is treated as having no
// check value rather than as a wrong password.
bool Rar5CheckValueIntact(const uint8_t check[kRar5CheckSize], const uint8_t sum[kRar5CheckSumSize]);

// The form in which an entry's CRC-32 is stored when its encryption record
// asks for keyed checksums (so the CRC of known plaintext reveals nothing).
uint32_t Rar5KeyedCrc(uint32_t crc, const uint8_t hashKey[32]);

// The same for a BLAKE2sp digest: replaced in place by HMAC-SHA256(hashKey,
// digest).
void Rar5KeyedHash(const uint8_t hashKey[32], uint8_t digest[32]);

// ---- AES-CBC ----

// CBC decryption that keeps its chaining state across calls, so data can be
// decrypted in pieces of any whole number of blocks. Padding is never
// stripped: the archive formats pad to the block size themselves and know the
// real length. Move-only; owns its libcrypto context.
class AesCbcDecryptor {
 public:
  AesCbcDecryptor() = default;
  AesCbcDecryptor(AesCbcDecryptor&& other) noexcept : ctx_(other.ctx_), ready_(other.ready_) {
    other.ctx_ = nullptr;
    other.ready_ = false;
  }
  AesCbcDecryptor& operator=(AesCbcDecryptor&& other) noexcept;
  AesCbcDecryptor(const AesCbcDecryptor&) = delete;
  AesCbcDecryptor& operator=(const AesCbcDecryptor&) = delete;
  ~AesCbcDecryptor();

  // key.size() must be 16 (AES-128) or 32 (AES-256). May be called again to
  // restart with another key or IV (each RAR 5.0 header has its own IV);
  // the context is reused. Returns false on a bad key size or libcrypto
  // failure, after which the object is not Ready().
  [[nodiscard]] bool Init(std::span<const uint8_t> key, const uint8_t iv[kAesBlockSize]);
  bool Ready() const { return ctx_ != nullptr && ready_; }

  // Decrypts n bytes in place; n must be a multiple of 16. Returns false when
  // it is not, when not Ready(), or on libcrypto failure.
  [[nodiscard]] bool Decrypt(uint8_t* data, size_t n);

 private:
  evp_cipher_ctx_st* ctx_ = nullptr;
  bool ready_ = false;
};

// Yields the decryption of a source stream that holds an encrypted data area.
// Valid archives pad that area to whole blocks; a trailing partial block
// (a cut-short archive) cannot be decrypted and is dropped, so the consumer
// sees the data end early and reports it the way it reports any short data.
// Source errors pass through unchanged, after the whole blocks read before
// them; a failure to decrypt is reported with the text the owner gave. Reads from the source straight into the caller's
// buffer when it has room for a block, so large reads cost no extra copy.
class DecryptingStream final : public ByteStream {
 public:
  // REQUIRES: decryptor.Ready(). source must outlive this stream.
  // decryptFailure: the error to report when the decryptor fails.
  DecryptingStream(ByteStream* source, AesCbcDecryptor decryptor, Error decryptFailure)
      : source_(source), decryptor_(std::move(decryptor)), decryptFailure_(std::move(decryptFailure)) {}
  ReadResult Read(std::span<uint8_t> buf) override;

  // The error this stream stopped with (the source's or decryptFailure), or
  // success. A consumer that reports failures as codes (a decoder) drops the
  // text; its owner gets it back here.
  Status Failure() const {
    if (sourceDone_ && doneState_ == ReadState::kError) return error_;
    return {};
  }

 private:
  // Hands out decrypted bytes kept from a block the caller had no room for.
  size_t TakeDecrypted(std::span<uint8_t> buf);
  // The state to report with n bytes once nothing decrypted is left over.
  ReadResult Finish(size_t n);
  ReadResult ReadIntoCaller(std::span<uint8_t> buf);
  ReadResult ReadOneBlock(std::span<uint8_t> buf);
  // Stops the stream with decryptFailure_.
  ReadResult DecryptFailed();

  ByteStream* source_;
  AesCbcDecryptor decryptor_;
  Error decryptFailure_;
  // Encrypted bytes of a block not yet complete.
  uint8_t cipher_[kAesBlockSize] = {};
  size_t cipherLen_ = 0;
  // Decrypted bytes of the last block not yet handed out.
  uint8_t plain_[kAesBlockSize] = {};
  size_t plainPos_ = 0;
  size_t plainLen_ = 0;
  // Set once the source reported its end or an error.
  bool sourceDone_ = false;
  ReadState doneState_ = ReadState::kEnd;
  Error error_;
};

}  // namespace extraer::rar::detail
