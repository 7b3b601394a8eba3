// The keys one archive has derived, and the budget on deriving more.
//
// A derivation runs thousands to millions of hash rounds, and an archive
// names a salt for each encrypted entry (and, in RAR 1.5-4.x with encrypted
// headers, for each header). Archives reuse salts, and encrypted headers
// alternate theirs with the entries', so a few slots per generation make each
// distinct salt cost one derivation. A hostile archive can still name a fresh
// salt every few dozen bytes: the budget caps what one archive may spend in
// derivations, checked before each one runs.
#pragma once

#include <cstdint>
#include <string_view>

#include "rar/crypto/crypto.h"

namespace extraer::rar::detail {

// The derivation work one archive may spend, in PBKDF2-HMAC-SHA256
// iterations (see Rar5DerivationWork): about 8 s of CPU here. Real archivers
// stay far below it: a RAR 5.0 archive derives one key (one salt for the whole
// archive, 2^15 iterations by default; this allows 2,048 distinct ones), and
// a RAR 1.5-4.x one derives a key per encrypted entry (22,528 units with the
// empty password: about 2,980 entries). The largest count the format allows,
// 2^24, fits four times.
inline constexpr uint64_t kKeyDerivationBudget = uint64_t{1} << 26;

// Tests only: the budget of caches made from now on; 0 restores the default.
void SetKeyDerivationBudgetForTesting(uint64_t work);

enum class KeyStatus {
  kOk,
  kNoCrypto,    // libcrypto could not be opened
  kFailed,      // the derivation itself failed (a count above the limit, libcrypto)
  kOverBudget,  // the derivation would take the archive past its budget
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

  // The keys for a salt (and count), derived unless a slot holds them. *out
  // stays valid until the next call.
  KeyStatus Rar4(const uint8_t salt[kRar4SaltSize], const Rar4Key** out);
  KeyStatus Rar5(const uint8_t salt[kRar5SaltSize], unsigned log2Count, const Rar5Keys** out);

  // Work spent so far.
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

  // Charges work to the budget; false, charging nothing, when it does not fit.
  bool Charge(uint64_t work);

  std::string_view password_;
  uint64_t budget_;
  uint64_t spent_ = 0;
  Slot4 slots4_[kSlots];
  Slot5 slots5_[kSlots];
  // The slot each generation overwrites next: the oldest derivation.
  size_t next4_ = 0;
  size_t next5_ = 0;
};

}  // namespace extraer::rar::detail
