// The reader's failure kinds and their texts, turned into Error values only at
// the reader's public edge.
#pragma once

#include <string>

#include "common/error.h"

namespace extraer::rar::detail {

// Pairs each way that reading an archive can fail with one fixed text. MakeError passes a kind
// through FailText and builds the Error from the text alone, so the kind itself goes no further. A
// new kind needs an enumerator here and a case in the switch.
enum class Fail {
  kNoMarker,
  kCorruptHeader,
  kHeaderChecksum,
  kCorruptFileHeader,
  kUnsupportedMethod,
  // Depends on order: version 29 followed by 20 gives this, while 20 met first gives
  // kUnsupportedMethod.
  kUnknownMethod,
  kMixedMethod,
  // Raised only when a RAR 5.0 check value is intact and differs; RAR 4 has no such comparison.
  kWrongPassword,
  kUnknownEncryption,
  kCorruptEncryption,
  kNextVolume,
  kInvalidBlock,
  kArchiveEnded,
  // The stream stopped at a block boundary; kArchiveEnded means an end block was read instead.
  kUnexpectedArchiveEnd,
  kDataExhausted,
  kCorruptData,
  kShortData,
  kDataChecksum,
  kUnexpectedEof,
  kNoMemory,
  kNoBuffer,
  kNoCrypto,
  kTooManyDerivations,
  // Held back in restFailure_ until a solid entry needs the window.
  kRestTooLong,
};

// Users and scripts match on these texts in the log: keep each wording as it is.
inline const char* FailText(Fail f) {
  // Without a default label, compilers can warn about an enumerator that has no case.
  switch (f) {
    case Fail::kNoMarker: return "rar: no RAR marker found";
    case Fail::kCorruptHeader: return "rar: corrupt block header";
    case Fail::kHeaderChecksum: return "rar: bad header checksum";
    case Fail::kCorruptFileHeader: return "rar: corrupt file header";
    case Fail::kUnsupportedMethod: return "rar: unsupported compression method (old RAR compression)";
    case Fail::kUnknownMethod: return "rar: unknown compression method";
    case Fail::kMixedMethod: return "rar: mixed compression versions in one archive";
    case Fail::kWrongPassword: return "rar: incorrect password";
    case Fail::kUnknownEncryption: return "rar: unknown encryption method";
    case Fail::kCorruptEncryption: return "rar: corrupt encryption parameters";
    case Fail::kNextVolume: return "rar: archive continues in the next volume";
    case Fail::kInvalidBlock: return "rar: invalid block";
    case Fail::kArchiveEnded: return "rar: archive ended while a file continues";
    case Fail::kUnexpectedArchiveEnd: return "rar: unexpected end of archive while a file continues";
    case Fail::kDataExhausted: return "rar: compressed data ended too soon";
    case Fail::kCorruptData: return "rar: corrupt compressed data";
    case Fail::kShortData: return "rar: data shorter than its declared size";
    case Fail::kDataChecksum: return "rar: bad file checksum";
    case Fail::kUnexpectedEof: return "rar: unexpected end of input";
    case Fail::kNoMemory: return "rar: cannot allocate the dictionary";
    case Fail::kNoBuffer: return "rar: cannot allocate a read buffer";
    case Fail::kNoCrypto: return "rar: cannot load libcrypto.so.3, needed for encrypted archives";
    case Fail::kTooManyDerivations: return "rar: too many key derivations";
    case Fail::kRestTooLong: return "rar: compressed data runs too far past the declared size";
  }
  // Reached only by a value outside the enumerators; keeps the function from ending without a
  // return.
  return "rar: failure";
}

inline Error MakeError(Fail f) { return Error(FailText(f)); }

}  // namespace extraer::rar::detail
