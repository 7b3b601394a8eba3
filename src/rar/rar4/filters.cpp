#include "rar/rar4/filters.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/crc32.h"
#include "common/endian.h"
#include "common/work_meter.h"
#include "rar/decode/filters.h"

namespace extraer::rar::detail {
namespace {

struct Fingerprint {
  uint32_t length;
  uint32_t crc;
  Rar4FilterType type;
};

// Length and CRC32 of the programs that archivers write for each filter.
constexpr Fingerprint kKnownPrograms[] = {
    {53, 0xad576887, Rar4FilterType::kE8},       {57, 0x3cd7e57e, Rar4FilterType::kE8E9},
    {120, 0x3769893f, Rar4FilterType::kItanium}, {29, 0x0e06077d, Rar4FilterType::kDelta},
    {149, 0x1c2c5dc8, Rar4FilterType::kRgb},     {216, 0xbc85e701, Rar4FilterType::kAudio},
};
static_assert([] {
  uint32_t longest = 0;
  for (const Fingerprint& f : kKnownPrograms) longest = f.length > longest ? f.length : longest;
  return longest == kRar4MaxProgramSize;
}());

inline uint32_t ItaniumGetBits(const uint8_t* data, uint32_t bitPos, uint32_t count) {
  uint32_t v = LoadLe32(data + bitPos / 8) >> (bitPos & 7);
  return v & (0xFFFFFFFFu >> (32 - count));
}

inline void ItaniumSetBits(uint8_t* data, uint32_t value, uint32_t bitPos, uint32_t count) {
  uint8_t* p = data + bitPos / 8;
  uint32_t shift = bitPos & 7;
  uint32_t andMask = ~((0xFFFFFFFFu >> (32 - count)) << shift);
  value <<= shift;
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>((p[i] & andMask) | value);
    andMask = (andMask >> 8) | 0xFF000000u;
    value >>= 8;
  }
}

// IA-64 bundles: branch targets in the slots selected by the template.
bool RunItanium(uint8_t* data, uint32_t size, uint32_t fileOffset) {
  if (size > kRar4FilterMemSize || size < 21) return false;
  static constexpr uint8_t kMasks[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
  fileOffset >>= 4;
  for (uint32_t pos = 0; pos < size - 21; pos += 16, data += 16, ++fileOffset) {
    int tmpl = (data[0] & 0x1F) - 0x10;
    if (tmpl < 0) continue;
    uint8_t mask = kMasks[tmpl];
    if (mask == 0) continue;
    for (uint32_t slot = 0; slot <= 2; ++slot) {
      if (!(mask & (1u << slot))) continue;
      uint32_t start = slot * 41 + 5;
      if (ItaniumGetBits(data, start + 37, 4) != 5) continue;
      uint32_t offset = ItaniumGetBits(data, start + 13, 20);
      ItaniumSetBits(data, (offset - fileOffset) & 0xFFFFF, start + 13, 20);
    }
  }
  return true;
}

// Each channel's bytes were stored as differences, one channel after the
// other; the result goes to the upper half, the channels interleaved again.
bool RunDelta(uint8_t* mem, uint32_t size, uint32_t channels) {
  if (size > kRar4FilterMemSize / 2 || channels == 0 || channels > 1024) return false;
  UndoDelta(mem, mem + size, size, channels);
  return true;
}

// 24-bit pixels predicted from left, upper and upper-left neighbours (Paeth),
// then green added back to red and blue.
bool RunRgb(uint8_t* mem, uint32_t size, uint32_t widthParam, uint32_t posR) {
  uint32_t width = widthParam - 3;
  if (size > kRar4FilterMemSize / 2 || size < 3 || width > size || posR > 2) return false;
  const uint8_t* src = mem;
  uint8_t* dst = mem + size;
  // Bytes before width + 3 have no upper row: predicted from the left only.
  const uint32_t firstRow = std::min(size, width + 3);
  for (uint32_t ch = 0; ch < 3; ++ch) {
    uint32_t prev = 0;
    uint32_t i = ch;
    for (; i < firstRow; i += 3) {
      prev = static_cast<uint8_t>(prev - *src++);
      dst[i] = static_cast<uint8_t>(prev);
    }
    for (; i < size; i += 3) {
      const uint8_t* upper = dst + i - width;
      const int up = upper[0];
      const int upLeft = *(upper - 3);
      const int left = static_cast<int>(prev);
      // p - left is up - upLeft, p - up is left - upLeft, p - upLeft the sum.
      const int pa = std::abs(up - upLeft);
      const int pb = std::abs(left - upLeft);
      const int pc = std::abs(left + up - 2 * upLeft);
      const int predicted = (pa <= pb && pa <= pc) ? left : (pb <= pc ? up : upLeft);
      prev = static_cast<uint8_t>(predicted - *src++);
      dst[i] = static_cast<uint8_t>(prev);
    }
  }
  for (uint32_t i = posR; i + 2 < size; i += 3) {
    uint8_t g = dst[i + 1];
    dst[i] = static_cast<uint8_t>(dst[i] + g);
    dst[i + 2] = static_cast<uint8_t>(dst[i + 2] + g);
  }
  return true;
}

// Per-channel linear prediction whose three weights adapt every 32 samples
// toward the one that would have given the smallest error. The weights move
// after samples 0, 32, 64, ...: the samples go in runs of 1, then 32, each
// run's error sums in locals and the adaptation between runs.
bool RunAudio(uint8_t* mem, uint32_t size, uint32_t channels) {
  if (size > kRar4FilterMemSize / 2 || channels == 0 || channels > 128) return false;
  const uint8_t* src = mem;
  uint8_t* dst = mem + size;
  for (uint32_t ch = 0; ch < channels && ch < size; ++ch) {
    const uint32_t samples = (size - ch + channels - 1) / channels;
    uint8_t* out = dst + ch;
    uint32_t prevByte = 0;
    int prevDelta = 0;
    int d1 = 0, d2 = 0, d3 = 0;
    int k1 = 0, k2 = 0, k3 = 0;
    uint32_t run = 1;
    for (uint32_t done = 0; done < samples;) {
      const uint32_t m = std::min(run, samples - done);
      uint32_t e0 = 0, e1 = 0, e2 = 0, e3 = 0, e4 = 0, e5 = 0, e6 = 0;
      for (uint32_t j = 0; j < m; ++j) {
        d3 = d2;
        d2 = prevDelta - d1;
        d1 = prevDelta;
        uint32_t predicted = 8 * prevByte + static_cast<uint32_t>(k1 * d1 + k2 * d2 + k3 * d3);
        predicted = (predicted >> 3) & 0xFF;
        const uint32_t cur = *src++;
        predicted -= cur;
        *out = static_cast<uint8_t>(predicted);
        out += channels;
        prevDelta = static_cast<int8_t>(predicted - prevByte);
        prevByte = predicted & 0xFF;
        const int d = static_cast<int8_t>(cur) * 8;
        e0 += static_cast<uint32_t>(std::abs(d));
        e1 += static_cast<uint32_t>(std::abs(d - d1));
        e2 += static_cast<uint32_t>(std::abs(d + d1));
        e3 += static_cast<uint32_t>(std::abs(d - d2));
        e4 += static_cast<uint32_t>(std::abs(d + d2));
        e5 += static_cast<uint32_t>(std::abs(d - d3));
        e6 += static_cast<uint32_t>(std::abs(d + d3));
      }
      done += m;
      run = 32;
      // The first smallest sum wins; a cut last run is followed by nothing.
      uint32_t minDif = e0;
      uint32_t best = 0;
      const uint32_t dif[6] = {e1, e2, e3, e4, e5, e6};
      for (uint32_t j = 0; j < 6; ++j) {
        if (dif[j] < minDif) {
          minDif = dif[j];
          best = j + 1;
        }
      }
      switch (best) {
        case 1:
          if (k1 >= -16) --k1;
          break;
        case 2:
          if (k1 < 16) ++k1;
          break;
        case 3:
          if (k2 >= -16) --k2;
          break;
        case 4:
          if (k2 < 16) ++k2;
          break;
        case 5:
          if (k3 >= -16) --k3;
          break;
        case 6:
          if (k3 < 16) ++k3;
          break;
        default: break;
      }
    }
  }
  return true;
}

}  // namespace

Rar4FilterType RecogniseRar4Filter(const uint8_t* code, size_t size) {
  if (size == 0) return Rar4FilterType::kNone;
  uint8_t x = 0;
  for (size_t i = 1; i < size; ++i) x ^= code[i];
  if (x != code[0]) return Rar4FilterType::kNone;
  uint32_t crc = Crc32(0, code, size);
  for (const Fingerprint& f : kKnownPrograms) {
    if (f.length == size && f.crc == crc) return f.type;
  }
  return Rar4FilterType::kNone;
}

Rar4FilterResult RunRar4Filter(Rar4FilterType type, const uint32_t r[7], uint8_t* mem) {
  const uint32_t size = r[4];
  const uint32_t outSize = size & kRar4FilterMemMask;
  bool ok = false;
  bool upperHalf = false;
  switch (type) {
    case Rar4FilterType::kE8:
    case Rar4FilterType::kE8E9:
      // The memory's guard covers the filter's reads past the block.
      static_assert(kRar4FilterMemGuard >= kX86FilterSlack);
      ok = size <= kRar4FilterMemSize;
      if (ok) UndoX86(mem, size, r[6], type == Rar4FilterType::kE8E9, 0xFFFFFFFFu);
      break;
    case Rar4FilterType::kItanium: ok = RunItanium(mem, size, r[6]); break;
    case Rar4FilterType::kDelta:
      ok = RunDelta(mem, size, r[0]);
      upperHalf = true;
      break;
    case Rar4FilterType::kRgb:
      ok = RunRgb(mem, size, r[0], r[1]);
      upperHalf = true;
      break;
    case Rar4FilterType::kAudio:
      ok = RunAudio(mem, size, r[0]);
      upperHalf = true;
      break;
    case Rar4FilterType::kNone: break;
  }
  // Only a filter that accepted its size ran over it.
  if (ok) work::Filtered(size);
  Rar4FilterResult res;
  res.size = outSize;
  res.offset = (upperHalf && ok && 2 * outSize <= kRar4FilterMemSize) ? outSize : 0;
  return res;
}

}  // namespace extraer::rar::detail
