/*
 * Looks up the keys for a salt among a few slots and, on a miss, derives them into the slot whose
 * turn it is. A miss first needs libcrypto, then has its work charged, and only then runs the
 * derivation. The charge uses up the archive's own share before it touches the remainder shared by
 * the whole process.
 */
#include "rar/crypto/key_cache.h"

#include <string.h>

#include <cstring>

namespace extraer::rar::detail {
namespace {

DerivationAllowance gAllowance = kDerivationAllowance;
// The run's share not yet spent: one process is one run.
uint64_t gRunLeft = kDerivationAllowance.perRun;

}  // namespace

void SetDerivationAllowanceForTesting(const DerivationAllowance& allowance) {
  gAllowance = allowance;
  gRunLeft = allowance.perRun;
}

void ResetDerivationAllowanceForTesting() { SetDerivationAllowanceForTesting(kDerivationAllowance); }

KeyCache::KeyCache(std::string_view passwordUtf8) : password_(passwordUtf8) {}

KeyCache::~KeyCache() {
  // A plain memset of an object about to die could be optimised away; explicit_bzero is not.
  explicit_bzero(slots4_, sizeof slots4_);
  explicit_bzero(slots5_, sizeof slots5_);
}

bool KeyCache::Charge(uint64_t work, uint64_t bytesRead) {
  // Saturating: perArchive + perByteRead * bytesRead.
  uint64_t own = UINT64_MAX;
  // Dividing first keeps the product and sum below from wrapping; the zero test guards the
  // division.
  if (gAllowance.perByteRead == 0 || bytesRead <= (UINT64_MAX - gAllowance.perArchive) / gAllowance.perByteRead) {
    own = gAllowance.perArchive + gAllowance.perByteRead * bytesRead;
  }
  const uint64_t ownLeft = own > ownSpent_ ? own - ownSpent_ : 0;
  // With the default allowance and nothing read, a 2^24 derivation takes 65,536 from the archive's
  // share and 16,711,680 from the run's.
  const uint64_t fromOwn = work < ownLeft ? work : ownLeft;
  const uint64_t fromRun = work - fromOwn;
  if (fromRun > gRunLeft) return false;
  gRunLeft -= fromRun;
  ownSpent_ += fromOwn;
  spent_ += work;
  return true;
}

KeyStatus KeyCache::Rar4(const uint8_t salt[kRar4SaltSize], uint64_t bytesRead, const Rar4Key** out) {
  for (const Slot4& s : slots4_) {
    if (s.used && std::memcmp(s.salt, salt, kRar4SaltSize) == 0) {
      *out = &s.key;
      return KeyStatus::kOk;
    }
  }
  if (!CryptoAvailable()) return KeyStatus::kNoCrypto;
  if (!Charge(Rar4DerivationWork(password_), bytesRead)) return KeyStatus::kOverBudget;
  Slot4& s = slots4_[next4_];
  s.used = false;
  // On failure the work stays charged and next4_ does not move, so the next miss reuses this slot.
  if (!DeriveRar4Key(password_, salt, &s.key)) return KeyStatus::kFailed;
  next4_ = (next4_ + 1) % kSlots;
  std::memcpy(s.salt, salt, kRar4SaltSize);
  s.used = true;
  *out = &s.key;
  return KeyStatus::kOk;
}

KeyStatus KeyCache::Rar5(const uint8_t salt[kRar5SaltSize], unsigned log2Count, uint64_t bytesRead,
                         const Rar5Keys** out) {
  for (const Slot5& s : slots5_) {
    if (s.used && s.log2Count == log2Count && std::memcmp(s.salt, salt, kRar5SaltSize) == 0) {
      *out = &s.keys;
      return KeyStatus::kOk;
    }
  }
  if (!CryptoAvailable()) return KeyStatus::kNoCrypto;
  // Tested before charging, so an excessive count costs nothing and never reaches the shift in
  // Rar5DerivationWork.
  if (log2Count > kRar5MaxLog2Count) return KeyStatus::kFailed;
  if (!Charge(Rar5DerivationWork(log2Count), bytesRead)) return KeyStatus::kOverBudget;
  Slot5& s = slots5_[next5_];
  // A failed derivation leaves the keys unspecified, so the old salt must stop matching first.
  s.used = false;
  if (!DeriveRar5Keys(password_, salt, log2Count, &s.keys)) return KeyStatus::kFailed;
  next5_ = (next5_ + 1) % kSlots;
  std::memcpy(s.salt, salt, kRar5SaltSize);
  s.log2Count = log2Count;
  s.used = true;
  *out = &s.keys;
  return KeyStatus::kOk;
}

}  // namespace extraer::rar::detail
