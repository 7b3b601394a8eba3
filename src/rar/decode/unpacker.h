// Interface between the RAR container reader and its decompressors. Internal
// to the RAR reader library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_stream.h"
#include "common/work_meter.h"

namespace extraer::rar::detail {

// What a decoder's steps, Start and Decode report. kOk, kMore and kEnd are
// the three ways to go on or stop cleanly; everything after them is a failure,
// which ends the entry. A decoder pulls its packed bytes from its stream
// itself, so there is no "needs more input" for the caller to answer: packed
// data that runs out is final (kDataExhausted).
enum class UnpackStatus {
  kOk,             // a step (or Start) succeeded: carry on. Decode never reports it.
  kMore,           // Decode filled the output buffer: call again for the rest
  kEnd,            // the entry's output is complete (may come with bytes)
  kDataExhausted,  // the packed data ended before the decoder was done
  kCorruptData,    // malformed tables, distances, filters, PPMd data...
  kNoMemory,       // the dictionary could not be allocated
  kInputError,     // the packed source failed; its error is kept by the caller
  kRestTooLong,    // the stream codes more past the declared size than the allowance
};

// The packed input's state after a step, as the step's status: the source
// failed, the step consumed bytes past the end of the data (zeros, not data),
// or everything it consumed was data. The one place where input state becomes
// a status, for the bit reader (BitReader::StepStatus) and for the PPMd range
// decoder's byte reads alike.
constexpr UnpackStatus InputStatus(bool sourceFailed, bool pastEnd) {
  if (sourceFailed) return UnpackStatus::kInputError;
  return pastEnd ? UnpackStatus::kDataExhausted : UnpackStatus::kOk;
}

struct UnpackResult {
  size_t count = 0;  // bytes written to the output buffer; valid for every status
  UnpackStatus status = UnpackStatus::kMore;
};

inline constexpr uint64_t kUnknownSize = ~uint64_t{0};

// A decompressor. One object lives for a whole archive so that a solid entry
// continues the previous entry's window and tables.
//
// Start: prepare a new entry. `packed` yields the entry's packed bytes
// (already decrypted, continued across volume blocks): kEnd when they are
// used up, kError with a text the caller keeps (report kInputError then).
// dictSize is the header's dictionary size in bytes; the window is allocated
// here (the one large allocation), kept across entries and replaced only by a
// larger one. solid: continue the previous entry's state. unpackedSize: the
// declared size or kUnknownSize. Start may read the first block header and
// tables, so it returns kCorruptData/kDataExhausted/kInputError/kNoMemory, or
// kOk on success.
//
// Decode: write up to out.size() bytes of the entry's output. kMore when out
// is full (call again). Never writes past unpackedSize in total for this
// entry; reports kEnd once that many bytes were produced, or when the stream
// itself ends (last block / end marker) for an entry of unknown size. For a
// known size, a stream that ends early makes Decode report kEnd with fewer
// bytes; the caller turns that into the short-data failure. Any other status
// is the entry's failure; the bytes decoded before it come first.
//
// Running out of packed data follows one rule in both decoders
// (BitReader::StepStatus): a step (a symbol and the fields after it, a
// block header, a table, a filter record) that read past the data is taken
// back, so its bytes never go out, and the entry ends with kDataExhausted.
// One case ends cleanly instead: a RAR 1.5-4.x entry of unknown size whose
// stream stops without its end code, where the data runs out at a step
// boundary or inside the last byte's padding (the step that found the end
// began with fewer than 8 bits left). Its stream has no other end marker
// than that code, which archivers may leave out; Decode reports kEnd there.
// A RAR 5.0 stream always ends at its last block's declared end, so running
// out before that is kDataExhausted whatever the entry's size.
//
// DecodeRest: in a solid archive, after Decode reported the entry's end
// (or its failure) and before the next entry's Start: what the entry's
// stream codes past its declared size, up to its own end, goes into the
// window only, so that the next entry continues from where the encoder
// was. Filters are not run (they change output, never the window); their
// records still update the stream's filter table. At most about maxBytes
// bytes are decoded (a step may end a match past it). count: the bytes
// decoded; status: kEnd once the stream's end was reached (or the entry had
// nothing more), kMore when maxBytes ran out first, or the failure met
// (including the entry's own earlier failure; kRestTooLong where the
// decoder's own allowance ran out). A decoder whose Decode
// already leaves nothing past the declared size needed keeps the default.
class Unpacker {
 public:
  virtual ~Unpacker() = default;
  virtual UnpackStatus Start(ByteStream* packed, uint64_t dictSize, bool solid, uint64_t unpackedSize) = 0;
  virtual UnpackResult Decode(std::span<uint8_t> out) = 0;
  virtual UnpackResult DecodeRest(uint64_t maxBytes) {
    (void)maxBytes;
    return {0, UnpackStatus::kEnd};
  }
};

// Adds what a decoder produced into its window during one call (handed out
// or not) to the run's work counts: set up at the top of Decode.
class DecodedMeter {
 public:
  explicit DecodedMeter(const uint64_t& pos) : pos_(pos), start_(pos) {}
  // A failed step may take the position back a little: nothing is counted then.
  ~DecodedMeter() {
    if (pos_ > start_) work::Decoded(pos_ - start_);
  }
  DecodedMeter(const DecodedMeter&) = delete;
  DecodedMeter& operator=(const DecodedMeter&) = delete;

 private:
  const uint64_t& pos_;
  const uint64_t start_;
};

}  // namespace extraer::rar::detail

#include <memory>

namespace extraer::rar::detail {

// RAR 5.0 compression version 0, methods 1-5 (rar5/decoder.cpp).
std::unique_ptr<Unpacker> NewRar5Unpacker();
// RAR 1.5-4.x (unpack version 29): LZ, PPMd and the standard filters (rar4/decoder.cpp).
std::unique_ptr<Unpacker> NewRar4Unpacker();

}  // namespace extraer::rar::detail
