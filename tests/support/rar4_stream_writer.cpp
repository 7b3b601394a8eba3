/*
 * Writes the LZ and PPMd blocks of RAR 1.5-4.x compressed streams, symbol by symbol as the caller
 * asks, along with the filter records and programs they can carry. Tables or TablesRaw must come
 * before any LZ symbol, since they set the codes that Symbol looks up. Literals, matches and end
 * codes then go through Symbol into the shared bit writer. Rar4FilterRecord::Build produces the
 * bytes that Filter embeds, and Rar4ForgeProgram the program bytes such a record can hold.
 */
#include "support/rar4_stream_writer.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <iterator>

#include "common/crc32.h"

namespace extraer::testing {
namespace {

// The four tables lie end to end in one list of lengths: main codes, distance slots, low distance
// bits, lengths for old distances. The same order indexes codes_ and lens_.
constexpr unsigned kSizes[4] = {kRar4MainSymbols, kRar4DistSymbols, kRar4LowDistSymbols, kRar4RepLenSymbols};
constexpr unsigned kOffsets[4] = {0, kRar4MainSymbols, kRar4MainSymbols + kRar4DistSymbols,
                                  kRar4MainSymbols + kRar4DistSymbols + kRar4LowDistSymbols};
static_assert(kOffsets[3] + kRar4RepLenSymbols == kRar4TableSize);

// Main-table codes above the literals.
constexpr unsigned kEndOfBlock = 256;     // then a bit: new tables follow, or (0) a second bit
constexpr unsigned kFilterCode = 257;     // a filter record follows
constexpr unsigned kLastMatchCode = 258;  // the last match again
constexpr unsigned kOldDistCode = 259;    // 259-262: one of the four last distances
constexpr unsigned kShortDistCode = 263;  // 263-270: two bytes at a short distance
constexpr unsigned kNewMatchCode = 271;   // 271-298: the length slot of a match with a new distance

// A value split for coding: the slot's symbol index, the offset from the slot's first value, and
// the number of bits that offset takes.
struct Slot {
  unsigned index;
  uint32_t extra;
  unsigned bits;
};

// Length slots: eight of no extra bits (lengths 0-7 above the minimum), then
// four slots for each extra bit count 1 to 5.
Slot LengthSlot(uint32_t v) {
  uint32_t base = 0;
  for (unsigned s = 0; s < 28; ++s) {
    const unsigned bits = s < 8 ? 0 : (s - 8) / 4 + 1;
    // For v = 10, slots 0-7 cover 0-7 and slot 8 covers 8-9, so the result is slot 9 with extra 0
    // in one bit. The 28 slots end at 255.
    if (v >= base && v - base < (1u << bits)) return {s, v - base, bits};
    base += 1u << bits;
  }
  std::abort();  // length out of range for the format
}

// Distance slots, each with its count of extra bits; a slot's first distance
// follows the previous slot's last.
constexpr uint8_t kDistanceSlotBits[60] = {
    0,  0,  0,  0,  1,  1,  2,  2,  3,  3,  4,  4,  5,  5,  6,  6,  7,  7,  8,  8,
    9,  9,  10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18,
};

Slot DistanceSlot(uint32_t dv) {
  uint32_t base = 0;
  for (unsigned s = 0; s < 60; ++s) {
    const unsigned bits = kDistanceSlotBits[s];
    // For dv = 100 this is slot 13, which covers 96-127: extra 4 in five bits.
    if (dv >= base && dv - base < (1u << bits)) return {s, dv - base, bits};
    base += 1u << bits;
  }
  std::abort();
}

// Distance slots up to this one send all their extra bits plainly; above
// it the low four come from the low-distance table (16 there: the previous
// low bits again).
constexpr unsigned kLastPlainDistSlot = 9;
constexpr unsigned kLowRepeatCode = 16;

// Short distances (codes 263-270): the first distance and the extra bits.
constexpr struct {
  uint8_t base;
  uint8_t bits;
} kShortDistances[8] = {{0, 2}, {4, 2}, {8, 3}, {16, 4}, {32, 5}, {64, 6}, {128, 6}, {192, 6}};

// A two-bit tag selects a field of 4, 8, 16 or 32 bits, and the smallest that fits is used: 300
// takes tag 2 and 16 bits.
void PutNumber(MsbBitWriter& w, uint32_t v) {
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

Rar4Lengths Rar4Lengths::Flat() {
  Rar4Lengths l;
  l.all.assign(kRar4TableSize, 0);
  // One length per table, large enough to give every symbol a code: 9 bits allow 512 codes for
  // main symbols up to 298, and 6 bits allow 64 for the 60 distance slots.
  const uint8_t kLen[4] = {9, 6, 5, 5};
  for (unsigned t = 0; t < 4; ++t) {
    for (unsigned i = 0; i < kSizes[t]; ++i) l.all[kOffsets[t] + i] = kLen[t];
  }
  return l;
}

std::vector<uint32_t> Rar4CanonicalCodes(const std::vector<uint8_t>& lengths) { return CanonicalCodes(lengths); }

void Rar4StreamWriter::Symbol(const std::vector<uint32_t>& codes, const std::vector<uint8_t>& lens, unsigned sym) {
  // A symbol of length 0 has no code, and Put would write nothing for it.
  assert(sym < lens.size() && lens[sym] != 0);
  w_.Put(codes[sym], lens[sym]);
}

void Rar4StreamWriter::Tables(const Rar4Lengths& lengths, bool keepOld) {
  // The code-length code: every symbol 5 bits.
  uint8_t bl[20];
  std::fill(std::begin(bl), std::end(bl), 5);
  w_.AlignByte();
  // This is the bit that PpmBlock sets with 0x80; it tells the two block types apart, and both
  // start on a byte boundary.
  w_.Put(0, 1);  // LZ
  w_.Put(keepOld ? 1 : 0, 1);
  PutCodeLengthCode(w_, bl);
  const std::vector<uint8_t>& len = lengths.all;
  // Must run before AssumeTables, which replaces old_: the differences are taken against the table
  // sent before this one.
  PutLengthCodeSymbols(w_, EncodeLengthRuns(len.data(), len.size(), keepOld ? old_.data() : nullptr), bl);
  AssumeTables(lengths);
  // New tables also reset the low-bits memory, so a repeat can't reach back across them.
  prevLow_ = 0;
  lowRepeat_ = 0;
}

// Sends length symbols exactly as the caller spells them, such as runs that EncodeLengthRuns would
// not choose. expect must be the lengths they decode to: it is not checked, and the codes of
// everything written afterwards come from it.
void Rar4StreamWriter::TablesRaw(const std::vector<std::pair<int, int>>& symbols, const Rar4Lengths& expect,
                                 bool keepOld, const std::vector<uint8_t>& bitLengths) {
  assert(bitLengths.size() == 20);
  uint8_t bl[20];
  std::copy(bitLengths.begin(), bitLengths.end(), bl);
  w_.AlignByte();
  w_.Put(0, 1);
  w_.Put(keepOld ? 1 : 0, 1);
  PutCodeLengthCode(w_, bl);
  std::vector<LengthCodeSymbol> raw;
  for (auto [sym, extra] : symbols) {
    const unsigned extraBits = sym == 16 || sym == 18 ? 3 : sym == 17 || sym == 19 ? 7 : 0;
    raw.push_back({static_cast<unsigned>(sym), static_cast<uint32_t>(extra), extraBits});
  }
  PutLengthCodeSymbols(w_, raw, bl);
  AssumeTables(expect);
  prevLow_ = 0;
  lowRepeat_ = 0;
}

// Takes the lengths as the current tables without writing anything: keeps them for a later
// keepOld, then cuts the list into four and numbers each part's codes separately.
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
  // The shortest match is 3 bytes, 4 from distance 0x2000 and 5 from 0x40000, so the stored value
  // drops by one at each threshold: length 5 at 0x2000 is sent as 1. A shorter match wraps around
  // and makes LengthSlot abort.
  uint32_t v = length - 3;
  if (distance >= 0x2000) --v;
  if (distance >= 0x40000) --v;
  Slot ls = LengthSlot(v);
  Symbol(codes_[0], lens_[0], kNewMatchCode + ls.index);
  w_.Put(ls.extra, ls.bits);
  Slot ds = DistanceSlot(distance - 1);
  Symbol(codes_[1], lens_[1], ds.index);
  if (ds.bits == 0) return;
  if (ds.index <= kLastPlainDistSlot) {
    w_.Put(ds.extra, ds.bits);
    return;
  }
  // Distance 101 has slot 13 and extra 4 in five bits: the upper bit, 0, is written plainly and
  // the low four, 4, through the low-distance table.
  if (ds.bits > 4) w_.Put(ds.extra >> 4, ds.bits - 4);
  uint32_t low = ds.extra & 15;
  // While a repeat runs, the low bits are implied and nothing is written, so the distance must end
  // in the same four bits. Matches in plain slots return earlier and do not count down.
  if (lowRepeat_ > 0) {
    assert(low == prevLow_);
    --lowRepeat_;
  } else if (lowRepeat) {
    assert(low == prevLow_);
    Symbol(codes_[2], lens_[2], kLowRepeatCode);
    // This match and the next 15 that need low bits share prevLow_, 16 in all.
    lowRepeat_ = 15;
  } else {
    Symbol(codes_[2], lens_[2], low);
    prevLow_ = low;
  }
}

void Rar4StreamWriter::Match(uint32_t length, uint32_t distance) { MatchImpl(length, distance, false); }
void Rar4StreamWriter::MatchLowRepeat(uint32_t length, uint32_t distance) { MatchImpl(length, distance, true); }

// index is 0 to 3 and selects one of the last four distances. The writer keeps no distance
// history, so the caller must know what the index refers to. Lengths start at 2 here and use the
// fourth table, without the reduction for far distances.
void Rar4StreamWriter::OldDistance(unsigned index, uint32_t length) {
  Symbol(codes_[0], lens_[0], kOldDistCode + index);
  Slot ls = LengthSlot(length - 2);
  Symbol(codes_[3], lens_[3], ls.index);
  w_.Put(ls.extra, ls.bits);
}

void Rar4StreamWriter::RepeatLast() { Symbol(codes_[0], lens_[0], kLastMatchCode); }

void Rar4StreamWriter::ShortDistance(uint32_t distance) {
  const uint32_t dv = distance - 1;
  for (unsigned i = 0; i < 8; ++i) {
    const uint32_t base = kShortDistances[i].base;
    const unsigned bits = kShortDistances[i].bits;
    // Distance 20 gives dv 19, which lies in the range from 16: code 266, then 3 in four bits.
    // Distances 1 to 256 fit; others abort.
    if (dv >= base && dv - base < (1u << bits)) {
      Symbol(codes_[0], lens_[0], kShortDistCode + i);
      w_.Put(dv - base, bits);
      return;
    }
  }
  std::abort();
}

void Rar4StreamWriter::EndOfFile(bool newTablesNext) {
  Symbol(codes_[0], lens_[0], kEndOfBlock);
  // A 0 bit ends the file, and a second bit says whether new tables come next. NewTablesFollow
  // sends a single 1 instead, and the same file goes on.
  w_.Put(0, 1);
  w_.Put(newTablesNext ? 1 : 0, 1);
}

void Rar4StreamWriter::NewTablesFollow() {
  Symbol(codes_[0], lens_[0], kEndOfBlock);
  w_.Put(1, 1);
}

// record[0] holds the flags with its low three bits clear, because the size code is merged into
// them here. The rest must be at least one byte long, which Build ensures by always writing a
// start.
void Rar4StreamWriter::Filter(const std::vector<uint8_t>& record) {
  Symbol(codes_[0], lens_[0], kFilterCode);
  uint32_t first = record[0];
  size_t len = record.size() - 1;
  // Sizes 1-6 are stored as size - 1, 7-262 as code 6 and a byte, larger ones as code 7 and 16
  // bits. Ten bytes give code 6, then 3.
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
  // The optional bytes go in this order, each only when its flag is set; otherwise maxMb or
  // escChar is ignored.
  if (flags & 0x20) w_.Put(static_cast<uint32_t>(maxMb), 8);
  if (flags & 0x40) w_.Put(static_cast<uint32_t>(escChar), 8);
  for (uint8_t b : coded) w_.Put(b, 8);
}

std::vector<uint8_t> Rar4FilterRecord::Build() const {
  uint8_t first = 0;
  if (slot >= 0) first |= 0x80;
  uint32_t start = blockStart;
  // Starts from 258 up are sent 258 lower with flag 0x40: 300 becomes 42.
  if (start >= 258) {
    first |= 0x40;
    start -= 258;
  }
  if (sendLength) first |= 0x20;
  if (!registers.empty()) first |= 0x10;
  if (withUserData) first |= 0x08;
  MsbBitWriter w;
  // Slot 0 is sent as 0, but slot 1 as 2, so the value 1 is not used.
  if (slot >= 0) PutNumber(w, slot == 0 ? 0 : static_cast<uint32_t>(slot) + 1);
  PutNumber(w, start);
  if (sendLength) PutNumber(w, blockLength);
  if (!registers.empty()) {
    uint32_t mask = 0;
    for (auto [i, v] : registers) mask |= 1u << i;
    w.Put(mask, 7);
    // Values follow in register order, whatever the order of the list, because the mask tells just
    // which registers are present. Registers 4 and 0 give mask 17, and register 0's value comes
    // first.
    for (int i = 0; i < 7; ++i) {
      for (auto [j, v] : registers) {
        if (j == i) PutNumber(w, v);
      }
    }
  }
  // No bit in the first byte announces the program, unlike the user data; its size follows
  // directly after the registers.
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
  for (char c : body) out.push_back(static_cast<uint8_t>(c));
  return out;
}

// The last four bytes are solved for so the whole has the wanted CRC32 (the
// register after four bytes is affine in them); the first byte and one free
// byte are varied until the XOR check holds as well.
std::vector<uint8_t> Rar4ForgeProgram(uint32_t length, uint32_t crc) {
  // Two varied bytes at the front and four solved ones at the end must not overlap.
  assert(length >= 6);
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  uint8_t reverse[256];
  // The 256 table entries have distinct top bytes, so the top byte of a CRC register reveals which
  // entry was used last.
  for (uint32_t i = 0; i < 256; ++i) reverse[table[i] >> 24] = static_cast<uint8_t>(i);
  std::vector<uint8_t> p(length, 0);
  for (uint32_t free = 0; free < 256 * 256; ++free) {
    p[0] = static_cast<uint8_t>(free & 0xFF);
    p[1] = static_cast<uint8_t>(free >> 8);
    // Crc32 returns the inverted register; inverting again gives the raw state before the last
    // four bytes.
    uint32_t reg = ~Crc32(0, p.data(), length - 4);
    uint32_t want = ~crc;
    for (int k = 0; k < 4; ++k) {
      uint8_t idx = reverse[want >> 24];
      // Undoes one byte step: removes the table entry, shifts back and puts the index in the low
      // byte. After four rounds, the XOR with reg gives the four bytes that lead from reg to the
      // wanted CRC, lowest byte first.
      want = ((want ^ table[idx]) << 8) | idx;
    }
    uint32_t tail = want ^ reg;
    for (int k = 0; k < 4; ++k) p[length - 4 + k] = static_cast<uint8_t>(tail >> (8 * k));
    uint8_t x = 0;
    for (size_t i = 1; i < length; ++i) x ^= p[i];
    // The first byte must equal the XOR of all the others, including the solved tail, so the tail
    // has to be computed anew for each pair tried.
    if (x == p[0]) {
      assert(Crc32(0, p.data(), length) == crc);
      return p;
    }
  }
  std::abort();
}

}  // namespace extraer::testing
