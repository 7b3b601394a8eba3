#include "rar/decode/filters.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "common/endian.h"

namespace extraer::rar::detail {

void UndoX86(uint8_t* data, size_t size, uint32_t fileOffset, bool alsoE9, uint32_t offsetMask) {
  if (size < 5) return;
  const uint8_t second = alsoE9 ? 0xE9 : 0xE8;
  size_t pos = 0;
  // An opcode needs its four operand bytes inside the block.
  const size_t end = size - 4;
  while (pos < end) {
#if defined(__SSE2__)
    // Skip to the next candidate byte, 16 at a time (the loads stay inside
    // the block and its slack: end + 16 <= size + 12).
    const __m128i e8 = _mm_set1_epi8(static_cast<char>(0xE8));
    const __m128i e9 = _mm_set1_epi8(static_cast<char>(second));
    for (;;) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
      unsigned hits =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, e8), _mm_cmpeq_epi8(v, e9))));
      if (hits != 0) {
        pos += static_cast<size_t>(__builtin_ctz(hits));
        break;
      }
      pos += 16;
      if (pos >= end) break;
    }
    if (pos >= end) break;
    ++pos;
#else
    uint8_t b = data[pos++];
    if (b != 0xE8 && b != second) continue;
#endif
    // Addresses were made absolute within a 16 MiB image; only values that
    // land inside it were converted, so only those are converted back.
    const uint32_t offset = (static_cast<uint32_t>(pos) + fileOffset) & offsetMask;
    const uint32_t addr = LoadLe32(data + pos);
    if (addr & 0x80000000u) {
      if (((addr + offset) & 0x80000000u) == 0) StoreLe32(data + pos, addr + kX86ImageSize);
    } else if ((addr - kX86ImageSize) & 0x80000000u) {
      StoreLe32(data + pos, addr - offset);
    }
    pos += 4;
  }
}

#if defined(__SSE2__)
namespace {

// One output vector of DeltaInterleaved: deltas holds 16 / C samples of C
// channels, interleaved; the running sum over them plus the previous
// vector's last sample (carry, in every sample slot) gives the bytes, written
// at out + offset (strided: sample k of the vector at out + (offset / C + k)
// * step). carry becomes this vector's last sample.
template <unsigned C, bool kStrided>
[[gnu::always_inline]] inline void EmitDelta(uint8_t* out, size_t offset, __m128i deltas, size_t step, __m128i& carry) {
  __m128i v = _mm_sub_epi8(_mm_setzero_si128(), deltas);
  if constexpr (C <= 2) v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
  if constexpr (C <= 4) v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
  v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
  v = _mm_add_epi8(v, carry);
  if constexpr (!kStrided) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + offset), v);
  } else {
    // The vector's 16 / C samples, C bytes each, a sample's stride apart.
    uint8_t* at = out + offset / C * step;
    if constexpr (C == 8) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(at), v);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(at + step), _mm_unpackhi_epi64(v, v));
    } else if constexpr (C == 4) {
      __m128i w = v;
      for (unsigned k = 0; k < 4; ++k, w = _mm_srli_si128(w, 4)) {
        StoreLe32(at + k * step, static_cast<uint32_t>(_mm_cvtsi128_si32(w)));
      }
    } else {
      __m128i w = v;
      for (unsigned k = 0; k < 8; ++k, w = _mm_srli_si128(w, 2)) {
        StoreLe16(at + k * step, static_cast<uint32_t>(_mm_cvtsi128_si32(w)));
      }
    }
  }
  if constexpr (C == 8) {
    carry = _mm_unpackhi_epi64(v, v);
  } else if constexpr (C == 4) {
    carry = _mm_shuffle_epi32(v, 0xFF);
  } else {
    carry = _mm_shuffle_epi32(_mm_shufflehi_epi16(v, 0xFF), 0xFF);
  }
}

// Samples j..j+15 of channel run c.
[[gnu::always_inline]] inline __m128i LoadRun(const uint8_t* const* runs, unsigned c, size_t j) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(runs[c] + j));
}

// Delta filter over C = 2, 4 or 8 channel runs (runs[c], each at least jEnd
// bytes), for samples jBegin..jEnd-1 of every run (both multiples of 16),
// written from dst on: the runs are interleaved by unpacking, so each
// output vector holds 16 / C whole samples of all channels, and the
// differences are undone in that order: a running sum over the vector's
// samples plus the previous vector's last sample. carry holds that sample in
// every sample slot, in and out.
//
// kStrided: the C channels are a group of a block with more (stride of them);
// each sample's C bytes go to dst + sample * stride, the other groups' bytes
// between them left alone.
template <unsigned C, bool kStrided>
void DeltaInterleaved(const uint8_t* const* runs, size_t jBegin, size_t jEnd, uint8_t* dst, size_t stride,
                      __m128i& carryInOut) {
  static_assert(C == 2 || C == 4 || C == 8);
  __m128i carry = carryInOut;
  const size_t step = kStrided ? stride : C;  // output bytes per sample
  for (size_t j = jBegin; j < jEnd; j += 16) {
    uint8_t* out = dst + (j - jBegin) * step;
    if constexpr (C == 2) {
      __m128i a = LoadRun(runs, 0, j), b = LoadRun(runs, 1, j);
      EmitDelta<C, kStrided>(out, 0, _mm_unpacklo_epi8(a, b), step, carry);
      EmitDelta<C, kStrided>(out, 16, _mm_unpackhi_epi8(a, b), step, carry);
    } else if constexpr (C == 4) {
      __m128i v0 = LoadRun(runs, 0, j), v1 = LoadRun(runs, 1, j), v2 = LoadRun(runs, 2, j), v3 = LoadRun(runs, 3, j);
      __m128i a0 = _mm_unpacklo_epi8(v0, v1), a1 = _mm_unpackhi_epi8(v0, v1);
      __m128i b0 = _mm_unpacklo_epi8(v2, v3), b1 = _mm_unpackhi_epi8(v2, v3);
      EmitDelta<C, kStrided>(out, 0, _mm_unpacklo_epi16(a0, b0), step, carry);
      EmitDelta<C, kStrided>(out, 16, _mm_unpackhi_epi16(a0, b0), step, carry);
      EmitDelta<C, kStrided>(out, 32, _mm_unpacklo_epi16(a1, b1), step, carry);
      EmitDelta<C, kStrided>(out, 48, _mm_unpackhi_epi16(a1, b1), step, carry);
    } else {
      __m128i v[8];
      for (unsigned c = 0; c < 8; ++c) v[c] = LoadRun(runs, c, j);
      // Bytes of channel pairs, then 16-bit pairs of those, then 32-bit.
      __m128i a[8], b[8];
      for (unsigned c = 0; c < 8; c += 2) {
        a[c] = _mm_unpacklo_epi8(v[c], v[c + 1]);      // samples 0-7
        a[c + 1] = _mm_unpackhi_epi8(v[c], v[c + 1]);  // samples 8-15
      }
      // b[0..3]: channels 0-3, samples 0-3, 4-7, 8-11, 12-15; b[4..7]: channels 4-7.
      for (unsigned h = 0; h < 2; ++h) {
        __m128i x0 = a[4 * h], x1 = a[4 * h + 1], y0 = a[4 * h + 2], y1 = a[4 * h + 3];
        b[4 * h + 0] = _mm_unpacklo_epi16(x0, y0);
        b[4 * h + 1] = _mm_unpackhi_epi16(x0, y0);
        b[4 * h + 2] = _mm_unpacklo_epi16(x1, y1);
        b[4 * h + 3] = _mm_unpackhi_epi16(x1, y1);
      }
      for (unsigned q = 0; q < 4; ++q) {
        EmitDelta<C, kStrided>(out, 32 * q, _mm_unpacklo_epi32(b[q], b[4 + q]), step, carry);
        EmitDelta<C, kStrided>(out, 32 * q + 16, _mm_unpackhi_epi32(b[q], b[4 + q]), step, carry);
      }
    }
  }
  carryInOut = carry;
}

// The carry of DeltaInterleaved<C> from the last sample of each channel.
__m128i CarryFrom(const uint8_t* prev, unsigned channels) {
  if (channels == 8) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(prev));
    return _mm_unpacklo_epi64(v, v);
  }
  if (channels == 4) return _mm_set1_epi32(static_cast<int>(LoadLe32(prev)));
  return _mm_set1_epi16(static_cast<short>(prev[0] | prev[1] << 8));
}

// Whether DeltaGroups takes this many channels: an even count, as a number
// of groups of 8, 4 or 2.
bool GroupedChannels(unsigned channels) { return channels % 2 == 0 && channels <= kMaxDeltaChannels; }

// Out of line: inlined into DeltaGroups, the three shapes together leave the
// 8-channel loop fewer registers and cost it 2% more instructions.
template <unsigned G>
[[gnu::noinline]] void DeltaGroupsOf(const uint8_t* src, size_t q, size_t r, unsigned channels, size_t jBegin,
                                     size_t jEnd, uint8_t* dst, uint8_t* prev) {
  for (unsigned c = 0; c < channels; c += G) {
    const uint8_t* runs[G];
    for (unsigned k = 0; k < G; ++k) runs[k] = src + (c + k) * q + std::min<size_t>(c + k, r);
    __m128i carry = CarryFrom(prev + c, G);
    if (channels == G) {
      DeltaInterleaved<G, false>(runs, jBegin, jEnd, dst, G, carry);
    } else {
      DeltaInterleaved<G, true>(runs, jBegin, jEnd, dst + c, channels, carry);
    }
    alignas(16) uint8_t last[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), carry);
    for (unsigned k = 0; k < G; ++k) prev[c + k] = last[k];
  }
}

// Runs DeltaInterleaved over the channels in groups of the widest vector
// shape that divides their count, from the carry in prev, and leaves the
// last sample of each channel there. The block holds q samples of every
// channel and one more of the first r, one channel after the other.
// REQUIRES: GroupedChannels(channels), jEnd <= q.
void DeltaGroups(const uint8_t* src, size_t q, size_t r, unsigned channels, size_t jBegin, size_t jEnd, uint8_t* dst,
                 uint8_t* prev) {
  if (channels % 8 == 0) {
    DeltaGroupsOf<8>(src, q, r, channels, jBegin, jEnd, dst, prev);
  } else if (channels % 4 == 0) {
    DeltaGroupsOf<4>(src, q, r, channels, jBegin, jEnd, dst, prev);
  } else {
    DeltaGroupsOf<2>(src, q, r, channels, jBegin, jEnd, dst, prev);
  }
}

}  // namespace
#endif

void UndoDelta(const uint8_t* src, uint8_t* dst, size_t size, unsigned channels) {
#if defined(__SSE2__)
  // An even number of channels of equal length: 16 bytes of every channel
  // at a time, the few left over one by one.
  if (GroupedChannels(channels) && size % channels == 0 && size / channels >= 16) {
    const size_t n = size / channels;
    const size_t count = n & ~size_t{15};
    uint8_t last[kMaxDeltaChannels] = {};
    DeltaGroups(src, n, 0, channels, 0, count, dst, last);
    for (unsigned ch = 0; ch < channels; ++ch) {
      uint8_t prev = last[ch];
      for (size_t j = count; j < n; ++j) {
        prev = static_cast<uint8_t>(prev - src[ch * n + j]);
        dst[j * channels + ch] = prev;
      }
    }
    return;
  }
#endif
  for (unsigned ch = 0; ch < channels; ++ch) {
    uint8_t prev = 0;
    for (size_t i = ch; i < size; i += channels) {
      prev = static_cast<uint8_t>(prev - *src++);
      dst[i] = prev;
    }
  }
}

namespace {

// Filtered bytes [from, to) of a delta stream, one channel after the other,
// to dst (which holds the byte at offset d.done): byte k is sample
// k / channels of channel k % channels. Channel c holds q bytes, one more for
// the first r channels, and starts at c * q + min(c, r) in the block.
[[gnu::always_inline]] inline void DeltaScalar(DeltaStream& d, size_t q, size_t r, size_t from, size_t to,
                                               uint8_t* dst) {
  if (from >= to) return;
  const unsigned channels = d.channels;
  for (unsigned c = 0; c < channels; ++c) {
    // Samples whose byte lies in [from, to).
    const size_t jBegin = from > c ? (from - c + channels - 1) / channels : 0;
    const size_t jEnd = to > c ? (to - c + channels - 1) / channels : 0;
    if (jBegin >= jEnd) continue;
    const uint8_t* in = d.src + c * q + (c < r ? c : r);
    uint8_t b = d.prev[c];
    uint8_t* out = dst + (jBegin * channels + c - d.done);
    for (size_t j = jBegin; j < jEnd; ++j) {
      b = static_cast<uint8_t>(b - in[j]);
      *out = b;
      out += channels;
    }
    d.prev[c] = b;
  }
}

}  // namespace

void DeltaStream::Begin(const uint8_t* block, size_t blockSize, unsigned channelCount) {
  src = block;
  size = blockSize;
  channels = channelCount;
  done = 0;
  std::memset(prev, 0, sizeof prev);
}

void DeltaStream::Next(uint8_t* dst, size_t n) {
  size_t i = done;
  const size_t end = i + n;
  // Channel c holds q bytes, one more for the first r channels, and starts
  // at c * q + min(c, r) in the block.
  const size_t q = size / channels;
  const size_t r = size % channels;
#if defined(__SSE2__)
  // An even number of channels: whole groups of 16 samples of every channel
  // at once (as far as every channel has them), the bytes before the first
  // and after the last group of this piece one by one.
  if (GroupedChannels(channels)) {
    const size_t group = size_t{16} * channels;
    const size_t groupsEnd = (q & ~size_t{15}) * channels;  // past the last whole group
    const size_t first = (i + group - 1) / group * group;
    const size_t last = std::min(end / group * group, groupsEnd);
    if (first < last) {
      DeltaScalar(*this, q, r, i, first, dst);
      DeltaGroups(src, q, r, channels, first / channels, last / channels, dst + (first - done), prev);
      i = last;
    }
  }
#endif
  DeltaScalar(*this, q, r, i, end, dst);
  done = end;
}

}  // namespace extraer::rar::detail
