// Counts of the work a run does where hostile input could make it large:
// bytes the decoders produce (handed out or not), bytes run through filters,
// key-derivation work, and the bytes delivered to the output. The
// fuzzers hold each input to a budget of these, so that an input which makes
// a run work far beyond what it reads and writes is a finding, like a crash.
// The program itself only counts: one add per batch or call, never per byte.
#pragma once

#include <cstdint>

namespace extraer::work {

struct Counts {
  uint64_t decoded = 0;    // bytes a decoder produced into its window
  uint64_t filtered = 0;   // bytes a filter read
  uint64_t kdfWork = 0;    // key derivations, in PBKDF2-HMAC-SHA256 iterations' worth
  uint64_t delivered = 0;  // bytes handed to the output files
};

inline Counts counts;

inline void Decoded(uint64_t n) { counts.decoded += n; }
inline void Filtered(uint64_t n) { counts.filtered += n; }
inline void KeyDerivation(uint64_t work) { counts.kdfWork += work; }
inline void Delivered(uint64_t n) { counts.delivered += n; }

}  // namespace extraer::work
