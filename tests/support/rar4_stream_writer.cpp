#include "support/rar4_stream_writer.h"

#include <cassert>
#include <cstdlib>

#include "common/crc32.h"
#include "rar/rar4/format.h"

namespace extraer::testing {
namespace {

using namespace rar::detail::rar4;  // the format's table sizes and length slots

constexpr unsigned kSizes[4] = {kNC, kDC, kLDC, kRC};
constexpr unsigned kOffsets[4] = {0, kNC, kNC + kDC, kNC + kDC + kLDC};

struct Slot {
  unsigned index;
  uint32_t extra;
  unsigned bits;
};

Slot LengthSlot(uint32_t v) {
  for (unsigned s = 0; s < 28; ++s) {
    if (v >= kLengthBase[s] && v < kLengthBase[s] + (1u << kLengthBits[s])) {
      return {s, v - kLengthBase[s], kLengthBits[s]};
    }
  }
  std::abort();  // length out of range for the format
}

Slot DistanceSlot(uint32_t dv) {
  static const uint8_t kCounts[19] = {4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 14, 0, 12};
  uint32_t base = 0;
  unsigned slot = 0;
  for (unsigned bits = 0; bits < 19; ++bits) {
    for (unsigned j = 0; j < kCounts[bits]; ++j, ++slot, base += 1u << bits) {
      if (dv >= base && dv - base < (1u << bits)) return {slot, dv - base, bits};
    }
  }
  std::abort();
}

void PutNumber(Rar4BitWriter& w, uint32_t v) {
  if (v < 16) {
    w.Put(0, 2);
    w.Put(v, 4);
  } else if (v < 256) {
    w.Put(1, 2);
    w.Put(v, 8);
  } else if (v < 65536) {
    w.Put(2, 2);
    w.Put(v, 16);
  } else {
    w.Put(3, 2);
    w.Put(v, 32);
  }
}

}  // namespace

void Rar4BitWriter::Put(uint32_t value, unsigned bits) {
  for (unsigned i = bits; i > 0; --i) {
    acc_ = (acc_ << 1) | ((value >> (i - 1)) & 1);
    if (++used_ == 8) {
      out_.push_back(static_cast<char>(acc_ & 0xFF));
      acc_ = 0;
      used_ = 0;
    }
  }
}

void Rar4BitWriter::PutBytes(const std::string& bytes) {
  for (char c : bytes) Put(static_cast<uint8_t>(c), 8);
}

void Rar4BitWriter::AlignByte() {
  if (used_ > 0) Put(0, 8 - used_);
}

std::string Rar4BitWriter::Bytes() const {
  std::string s = out_;
  if (used_ > 0) s.push_back(static_cast<char>((acc_ << (8 - used_)) & 0xFF));
  return s;
}

Rar4Lengths Rar4Lengths::Flat() {
  Rar4Lengths l;
  l.all.assign(kTableSize, 0);
  const uint8_t kLen[4] = {9, 6, 5, 5};
  for (unsigned t = 0; t < 4; ++t) {
    for (unsigned i = 0; i < kSizes[t]; ++i) l.all[kOffsets[t] + i] = kLen[t];
  }
  return l;
}

std::vector<uint32_t> Rar4CanonicalCodes(const std::vector<uint8_t>& lengths) {
  std::vector<uint32_t> codes(lengths.size(), 0);
  uint32_t code = 0;
  for (unsigned len = 1; len <= 15; ++len) {
    for (size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s] == len) codes[s] = code++;
    }
    code <<= 1;
  }
  return codes;
}

void Rar4StreamWriter::Symbol(const std::vector<uint32_t>& codes, const std::vector<uint8_t>& lens, unsigned sym) {
  assert(sym < lens.size() && lens[sym] != 0);
  w_.Put(codes[sym], lens[sym]);
}

void Rar4StreamWriter::Tables(const Rar4Lengths& lengths, bool keepOld) {
  // The code-length code: every symbol 5 bits.
  std::vector<uint8_t> bl(20, 5);
  std::vector<uint32_t> blCodes = Rar4CanonicalCodes(bl);
  w_.AlignByte();
  w_.Put(0, 1);  // LZ
  w_.Put(keepOld ? 1 : 0, 1);
  for (uint8_t l : bl) w_.Put(l, 4);
  const std::vector<uint8_t>& len = lengths.all;
  for (size_t i = 0; i < len.size();) {
    size_t run = 1;
    if (len[i] == 0) {
      while (i + run < len.size() && len[i + run] == 0 && run < 138) ++run;
      if (run >= 3) {
        if (run <= 10) {
          w_.Put(blCodes[18], 5);
          w_.Put(static_cast<uint32_t>(run - 3), 3);
        } else {
          w_.Put(blCodes[19], 5);
          w_.Put(static_cast<uint32_t>(run - 11), 7);
        }
        i += run;
        continue;
      }
    } else if (i > 0 && len[i] == len[i - 1]) {
      while (i + run < len.size() && len[i + run] == len[i - 1] && run < 138) ++run;
      if (run >= 3) {
        if (run <= 10) {
          w_.Put(blCodes[16], 5);
          w_.Put(static_cast<uint32_t>(run - 3), 3);
        } else {
          w_.Put(blCodes[17], 5);
          w_.Put(static_cast<uint32_t>(run - 11), 7);
        }
        i += run;
        continue;
      }
    }
    uint8_t base = keepOld ? old_[i] : 0;
    w_.Put(blCodes[(len[i] - base) & 15], 5);
    ++i;
  }
  old_ = len;
  for (unsigned t = 0; t < 4; ++t) {
    lens_[t].assign(len.begin() + kOffsets[t], len.begin() + kOffsets[t] + kSizes[t]);
    codes_[t] = Rar4CanonicalCodes(lens_[t]);
  }
  prevLow_ = 0;
  lowRepeat_ = 0;
}

void Rar4StreamWriter::TablesRaw(const std::vector<std::pair<int, int>>& symbols, const Rar4Lengths& expect,
                                 bool keepOld, const std::vector<uint8_t>& bitLengths) {
  std::vector<uint32_t> blCodes = Rar4CanonicalCodes(bitLengths);
  w_.AlignByte();
  w_.Put(0, 1);
  w_.Put(keepOld ? 1 : 0, 1);
  // Bit lengths with the 15-escape: a run of zeros as 15 + (count - 2).
  for (size_t i = 0; i < bitLengths.size();) {
    if (bitLengths[i] == 15) {
      w_.Put(15, 4);
      w_.Put(0, 4);
      ++i;
      continue;
    }
    size_t run = 0;
    while (i + run < bitLengths.size() && bitLengths[i + run] == 0 && run < 17) ++run;
    if (run >= 3) {
      w_.Put(15, 4);
      w_.Put(static_cast<uint32_t>(run - 2), 4);
      i += run;
      continue;
    }
    w_.Put(bitLengths[i], 4);
    ++i;
  }
  for (auto [sym, extra] : symbols) {
    w_.Put(blCodes[sym], bitLengths[sym]);
    if (sym == 16 || sym == 18) w_.Put(static_cast<uint32_t>(extra), 3);
    if (sym == 17 || sym == 19) w_.Put(static_cast<uint32_t>(extra), 7);
  }
  old_ = expect.all;
  for (unsigned t = 0; t < 4; ++t) {
    lens_[t].assign(expect.all.begin() + kOffsets[t], expect.all.begin() + kOffsets[t] + kSizes[t]);
    codes_[t] = Rar4CanonicalCodes(lens_[t]);
  }
  prevLow_ = 0;
  lowRepeat_ = 0;
}

void Rar4StreamWriter::AssumeTables(const Rar4Lengths& lengths) {
  old_ = lengths.all;
  for (unsigned t = 0; t < 4; ++t) {
    lens_[t].assign(lengths.all.begin() + kOffsets[t], lengths.all.begin() + kOffsets[t] + kSizes[t]);
    codes_[t] = Rar4CanonicalCodes(lens_[t]);
  }
}

void Rar4StreamWriter::Literal(uint8_t b) { Symbol(codes_[0], lens_[0], b); }

void Rar4StreamWriter::Literals(const std::string& s) {
  for (char c : s) Literal(static_cast<uint8_t>(c));
}

void Rar4StreamWriter::MatchImpl(uint32_t length, uint32_t distance, bool lowRepeat) {
  uint32_t v = length - 3;
  if (distance >= 0x2000) --v;
  if (distance >= 0x40000) --v;
  Slot ls = LengthSlot(v);
  Symbol(codes_[0], lens_[0], kSymNewDist + ls.index);
  w_.Put(ls.extra, ls.bits);
  Slot ds = DistanceSlot(distance - 1);
  Symbol(codes_[1], lens_[1], ds.index);
  if (ds.bits == 0) return;
  if (ds.index <= 9) {
    w_.Put(ds.extra, ds.bits);
    return;
  }
  if (ds.bits > 4) w_.Put(ds.extra >> 4, ds.bits - 4);
  uint32_t low = ds.extra & 15;
  if (lowRepeat_ > 0) {
    assert(low == prevLow_);
    --lowRepeat_;
  } else if (lowRepeat) {
    assert(low == prevLow_);
    Symbol(codes_[2], lens_[2], 16);
    lowRepeat_ = 15;
  } else {
    Symbol(codes_[2], lens_[2], low);
    prevLow_ = low;
  }
}

void Rar4StreamWriter::Match(uint32_t length, uint32_t distance) { MatchImpl(length, distance, false); }
void Rar4StreamWriter::MatchLowRepeat(uint32_t length, uint32_t distance) { MatchImpl(length, distance, true); }

void Rar4StreamWriter::OldDistance(unsigned index, uint32_t length) {
  Symbol(codes_[0], lens_[0], kSymOldDist + index);
  Slot ls = LengthSlot(length - 2);
  Symbol(codes_[3], lens_[3], ls.index);
  w_.Put(ls.extra, ls.bits);
}

void Rar4StreamWriter::RepeatLast() { Symbol(codes_[0], lens_[0], kSymRepeatLast); }

void Rar4StreamWriter::ShortDistance(uint32_t distance) {
  uint32_t dv = distance - 1;
  for (unsigned i = 0; i < 8; ++i) {
    if (dv >= kShortBase[i] && dv - kShortBase[i] < (1u << kShortBits[i])) {
      Symbol(codes_[0], lens_[0], kSymShortDist + i);
      w_.Put(dv - kShortBase[i], kShortBits[i]);
      return;
    }
  }
  std::abort();
}

void Rar4StreamWriter::EndOfFile(bool newTablesNext) {
  Symbol(codes_[0], lens_[0], kSymEndBlock);
  w_.Put(0, 1);
  w_.Put(newTablesNext ? 1 : 0, 1);
}

void Rar4StreamWriter::NewTablesFollow() {
  Symbol(codes_[0], lens_[0], kSymEndBlock);
  w_.Put(1, 1);
}

void Rar4StreamWriter::Filter(const std::vector<uint8_t>& record) {
  Symbol(codes_[0], lens_[0], kSymFilter);
  uint32_t first = record[0];
  size_t len = record.size() - 1;
  if (len <= 6) {
    w_.Put(first | static_cast<uint32_t>(len - 1), 8);
  } else if (len <= 262) {
    w_.Put(first | 6, 8);
    w_.Put(static_cast<uint32_t>(len - 7), 8);
  } else {
    w_.Put(first | 7, 8);
    w_.Put(static_cast<uint32_t>(len), 16);
  }
  for (size_t i = 1; i < record.size(); ++i) w_.Put(record[i], 8);
}

void Rar4StreamWriter::PpmBlock(uint8_t flags, int maxMb, int escChar, const std::vector<uint8_t>& coded) {
  w_.AlignByte();
  w_.Put(flags | 0x80, 8);
  if (flags & 0x20) w_.Put(static_cast<uint32_t>(maxMb), 8);
  if (flags & 0x40) w_.Put(static_cast<uint32_t>(escChar), 8);
  for (uint8_t b : coded) w_.Put(b, 8);
}

std::vector<uint8_t> Rar4FilterRecord::Build() const {
  uint8_t first = 0;
  if (slot >= 0) first |= 0x80;
  uint32_t start = blockStart;
  if (start >= 258) {
    first |= 0x40;
    start -= 258;
  }
  if (sendLength) first |= 0x20;
  if (!registers.empty()) first |= 0x10;
  if (withUserData) first |= 0x08;
  Rar4BitWriter w;
  if (slot >= 0) PutNumber(w, slot == 0 ? 0 : static_cast<uint32_t>(slot) + 1);
  PutNumber(w, start);
  if (sendLength) PutNumber(w, blockLength);
  if (!registers.empty()) {
    uint32_t mask = 0;
    for (auto [i, v] : registers) mask |= 1u << i;
    w.Put(mask, 7);
    for (int i = 0; i < 7; ++i) {
      for (auto [j, v] : registers) {
        if (j == i) PutNumber(w, v);
      }
    }
  }
  if (!program.empty()) {
    PutNumber(w, static_cast<uint32_t>(program.size()));
    for (uint8_t b : program) w.Put(b, 8);
  }
  if (withUserData) {
    PutNumber(w, static_cast<uint32_t>(userData.size()));
    for (uint8_t b : userData) w.Put(b, 8);
  }
  std::string body = w.Bytes();
  std::vector<uint8_t> out;
  out.push_back(first);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The last four bytes are solved for so the whole has the wanted CRC32 (the
// register after four bytes is affine in them); the first byte and one free
// byte are varied until the XOR check holds as well.
std::vector<uint8_t> Rar4ForgeProgram(uint32_t length, uint32_t crc) {
  assert(length >= 6);
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  uint8_t reverse[256];
  for (uint32_t i = 0; i < 256; ++i) reverse[table[i] >> 24] = static_cast<uint8_t>(i);
  std::vector<uint8_t> p(length, 0);
  for (uint32_t free = 0; free < 256 * 256; ++free) {
    p[0] = static_cast<uint8_t>(free & 0xFF);
    p[1] = static_cast<uint8_t>(free >> 8);
    uint32_t reg = ~Crc32(0, p.data(), length - 4);
    uint32_t want = ~crc;
    for (int k = 0; k < 4; ++k) {
      uint8_t idx = reverse[want >> 24];
      want = ((want ^ table[idx]) << 8) | idx;
    }
    uint32_t tail = want ^ reg;
    for (int k = 0; k < 4; ++k) p[length - 4 + k] = static_cast<uint8_t>(tail >> (8 * k));
    uint8_t x = 0;
    for (size_t i = 1; i < length; ++i) x ^= p[i];
    if (x == p[0]) {
      assert(Crc32(0, p.data(), length) == crc);
      return p;
    }
  }
  std::abort();
}

}  // namespace extraer::testing
