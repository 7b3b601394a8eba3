// The keys one archive has derived, and the allowance for deriving more.
//
// A derivation runs thousands to millions of hash rounds, and an archive
// names a salt for each encrypted entry (and, in RAR 1.5-4.x with encrypted
// headers, for each header). Archives reuse salts, and encrypted headers
// alternate theirs with the entries', so a few slots per generation make each
// distinct salt cost one derivation. A hostile archive can still name a fresh
// salt every few dozen bytes, and a folder can hold thousands of such
// archives: the allowance ties what a run may spend in derivations to what it
// reads, and is checked before each derivation runs.
#pragma once

#include <cstdint>
#include <string_view>

#include "rar/crypto/crypto.h"

namespace extraer::rar::detail {

// What derivations may cost, in PBKDF2-HMAC-SHA256 iterations (see
// Rar5DerivationWork; about 125 ns each here).
//
// An archive may spend perArchive, and perByteRead for each byte of it read
// so far (bytes passed over by moving the file position do not count). That
// share is the archive's own and ends with it. Past it, a derivation draws on
// perRun, which the whole run (the process) shares and which never refills.
//
// Why these sizes. What real archives ask for is covered by their own share:
// RAR 5.0 archivers use one salt per archive at 2^15 iterations, and a
// RAR 1.5-4.x entry that needs its own derivation (22,528 units with the
// empty password) takes at least a 41-byte header with its salt and a
// 16-byte data block, so 1,024 units per byte read cover it more than twice
// over; perArchive pays for the first derivation before much has been read.
// So a run's total is at most perRun plus, per archive, 8 ms and 128 us per
// byte read: a folder of hostile archives costs in proportion to its size,
// not seconds each. perRun (about 8 s) is what one archive could spend
// before: a few archives with the largest count the format allows (2^24,
// about 2 s each) still read, four derivations in all.
struct DerivationAllowance {
  uint64_t perArchive;
  uint64_t perByteRead;
  uint64_t perRun;
};
inline constexpr DerivationAllowance kDerivationAllowance = {uint64_t{1} << 16, 1024, uint64_t{1} << 26};

// Tests only: the allowance from now on, with the run's share full again.
void SetDerivationAllowanceForTesting(const DerivationAllowance& allowance);
// Tests only: back to kDerivationAllowance, the run's share full again.
void ResetDerivationAllowanceForTesting();

enum class KeyStatus {
  kOk,
  kNoCrypto,    // libcrypto could not be opened
  kFailed,      // the derivation itself failed (a count above the limit, libcrypto)
  kOverBudget,  // the derivation would take the archive past its allowance
};

// Holds no allocation: the slots live inside the object, and are wiped when
// it goes.
class KeyCache {
 public:
  // password must outlive the cache.
  explicit KeyCache(std::string_view passwordUtf8);
  ~KeyCache();
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // The keys for a salt (and count), derived unless a slot holds them.
  // bytesRead: what the archive has read so far (see DerivationAllowance).
  // *out stays valid until the next call.
  KeyStatus Rar4(const uint8_t salt[kRar4SaltSize], uint64_t bytesRead, const Rar4Key** out);
  KeyStatus Rar5(const uint8_t salt[kRar5SaltSize], unsigned log2Count, uint64_t bytesRead, const Rar5Keys** out);

  // Work spent so far by this archive.
  uint64_t Spent() const { return spent_; }

 private:
  static constexpr size_t kSlots = 4;
  struct Slot4 {
    bool used = false;
    uint8_t salt[kRar4SaltSize] = {};
    Rar4Key key{};
  };
  struct Slot5 {
    bool used = false;
    unsigned log2Count = 0;
    uint8_t salt[kRar5SaltSize] = {};
    Rar5Keys keys{};
  };

  // Charges work to the archive's share, then to the run's; false, charging
  // nothing, when the two together cannot pay for it.
  bool Charge(uint64_t work, uint64_t bytesRead);

  std::string_view password_;
  uint64_t spent_ = 0;     // all this archive's derivations
  uint64_t ownSpent_ = 0;  // the part paid from its own share
  Slot4 slots4_[kSlots];
  Slot5 slots5_[kSlots];
  // The slot each generation overwrites next: the oldest derivation.
  size_t next4_ = 0;
  size_t next5_ = 0;
};

}  // namespace extraer::rar::detail
