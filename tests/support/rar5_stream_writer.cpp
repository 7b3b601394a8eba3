#include "support/rar5_stream_writer.h"

#include <cstdlib>

namespace extraer::testing {
namespace {

constexpr unsigned kDistAt = kRar5MainSymbols;
constexpr unsigned kAlignAt = kDistAt + kRar5DistSymbols;
constexpr unsigned kLenAt = kAlignAt + kRar5AlignSymbols;
static_assert(kLenAt + kRar5LenSymbols == kRar5TableSize);
constexpr unsigned kTableBase[4] = {0, kDistAt, kAlignAt, kLenAt};
constexpr unsigned kTableSymbols[4] = {kRar5MainSymbols, kRar5DistSymbols, kRar5AlignSymbols, kRar5LenSymbols};
enum { kMain, kDist, kAlign, kLen };

// Main-table codes above the literals.
constexpr unsigned kFilterCode = 256;     // a filter record follows
constexpr unsigned kLastMatchCode = 257;  // the last match again
constexpr unsigned kOldDistCode = 258;    // 258-261: one of the four last distances
constexpr unsigned kNewMatchCode = 262;   // 262-305: the length slot of a match with a new distance
constexpr unsigned kLengthSlots = 44;
// A match of a new distance is stored one byte shorter for each of these
// its distance exceeds.
constexpr uint64_t kShorterAbove[3] = {0x100, 0x2000, 0x40000};

// Bit-length code: symbols 0-11 four bits, 12-19 five bits.
constexpr uint8_t kBitLengthLengths[20] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5};

unsigned HighBit(uint64_t v) {
  unsigned b = 0;
  while (v >>= 1) ++b;
  return b;
}

}  // namespace

Rar5Lengths DefaultRar5Lengths() {
  Rar5Lengths l{};
  // 206 codes of 8 bits and 100 of 9 fill the main code space exactly.
  for (unsigned i = 0; i < kRar5MainSymbols; ++i) l[i] = i < 206 ? 8 : 9;
  for (unsigned i = 0; i < kRar5DistSymbols; ++i) l[kDistAt + i] = 6;
  for (unsigned i = 0; i < kRar5AlignSymbols; ++i) l[kAlignAt + i] = 4;
  for (unsigned i = 0; i < kRar5LenSymbols; ++i) l[kLenAt + i] = i < 20 ? 5 : 6;
  return l;
}

Rar5StreamWriter::Rar5StreamWriter(const Rar5Lengths& lengths) : lengths_(lengths) { BeginBlock(true); }

void Rar5StreamWriter::BeginBlock(bool withTables) {
  body_ = MsbBitWriter();
  blockHasTables_ = withTables;
  for (unsigned t = 0; t < 4; ++t) codes_[t] = CanonicalCodes(lengths_.data() + kTableBase[t], kTableSymbols[t]);
  tablesPending_ = withTables;
}

void Rar5StreamWriter::Flush() {
  // Tables go out with the block's first symbol, so that options set after
  // construction still apply to the first block.
  if (tablesPending_) {
    tablesPending_ = false;
    WriteTables();
  }
}

void Rar5StreamWriter::WriteTables() {
  PutCodeLengthCode(body_, kBitLengthLengths);
  std::vector<LengthCodeSymbol> symbols;
  if (repeatFirst) symbols.push_back({16, 0, 3});
  // Runs of equal lengths use the repeat codes so the decoder's run handling
  // is exercised: 18/19 for zeros, 16/17 for repeats of the previous length.
  const std::vector<LengthCodeSymbol> runs = EncodeLengthRuns(lengths_.data(), lengths_.size());
  symbols.insert(symbols.end(), runs.begin(), runs.end());
  PutLengthCodeSymbols(body_, symbols, kBitLengthLengths);
}

void Rar5StreamWriter::PutSymbol(unsigned table, unsigned symbol) {
  Flush();
  uint8_t len = lengths_[kTableBase[table] + symbol];
  if (len == 0) std::abort();  // the test asked for a symbol its table lacks
  body_.Put(codes_[table][symbol], len);
}

void Rar5StreamWriter::Literal(uint8_t b) {
  PutSymbol(kMain, b);
  plain_.push_back(static_cast<char>(b));
}

void Rar5StreamWriter::Literals(std::string_view s) {
  for (char c : s) Literal(static_cast<uint8_t>(c));
}

void Rar5StreamWriter::PutLength(unsigned slotBase, uint32_t storedLength) {
  uint32_t v = storedLength - 2;
  unsigned table = slotBase == kNewMatchCode ? kMain : kLen;
  if (v < 8) {
    PutSymbol(table, slotBase + v);
    return;
  }
  unsigned lbits = HighBit(v) - 2;
  unsigned slot = 4 * (lbits + 1) + ((v >> lbits) & 3);
  if (slot >= kLengthSlots) std::abort();  // longer than a length slot can say
  PutSymbol(table, slotBase + slot);
  body_.Put(v & ((1u << lbits) - 1), lbits);
}

void Rar5StreamWriter::Copy(uint64_t distance, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    // Distances beyond the plain output are for damaged streams; keep the
    // model defined.
    char c = distance <= plain_.size() ? plain_[plain_.size() - distance] : 0;
    plain_.push_back(c);
  }
}

void Rar5StreamWriter::Match(uint32_t length, uint64_t distance) {
  uint32_t stored = length;
  for (uint64_t shorterAbove : kShorterAbove) {
    if (distance > shorterAbove) --stored;
  }
  PutLength(kNewMatchCode, stored);
  uint64_t v = distance - 1;
  if (v < 4) {
    PutSymbol(kDist, static_cast<unsigned>(v));
  } else {
    unsigned dbits = HighBit(v) - 1;
    unsigned slot = 2 * (dbits + 1) + static_cast<unsigned>((v >> dbits) & 1);
    PutSymbol(kDist, slot);
    uint64_t extra = v & ((uint64_t{1} << dbits) - 1);
    if (dbits >= 4) {
      if (dbits > 4) body_.Put(static_cast<uint32_t>(extra >> 4), dbits - 4);
      PutSymbol(kAlign, static_cast<unsigned>(extra & 15));
    } else {
      body_.Put(static_cast<uint32_t>(extra), dbits);
    }
  }
  oldDist_[3] = oldDist_[2];
  oldDist_[2] = oldDist_[1];
  oldDist_[1] = oldDist_[0];
  oldDist_[0] = distance;
  lastLength_ = length;
  Copy(distance, length);
}

void Rar5StreamWriter::RepeatMatch(unsigned index, uint32_t length) {
  PutSymbol(kMain, kOldDistCode + index);
  uint64_t d = oldDist_[index];
  for (unsigned i = index; i > 0; --i) oldDist_[i] = oldDist_[i - 1];
  oldDist_[0] = d;
  PutLength(0, length);
  lastLength_ = length;
  Copy(d, length);
}

void Rar5StreamWriter::RepeatLast() {
  PutSymbol(kMain, kLastMatchCode);
  if (lastLength_) Copy(oldDist_[0], lastLength_);
}

void Rar5StreamWriter::Filter(uint32_t startOffset, uint32_t length, unsigned type, unsigned channels) {
  PutSymbol(kMain, kFilterCode);
  for (uint32_t v : {startOffset, length}) {
    unsigned n = v < 0x100 ? 1 : v < 0x10000 ? 2 : v < 0x1000000 ? 3 : 4;
    body_.Put(n - 1, 2);
    for (unsigned i = 0; i < n; ++i) body_.Put((v >> (8 * i)) & 0xFF, 8);
  }
  body_.Put(type, 3);
  if (type == 0) body_.Put(channels - 1, 5);
}

void Rar5StreamWriter::CloseBlock(bool last) {
  Flush();
  size_t bits = body_.BitCount();
  std::string bytes = body_.Bytes();
  if (bytes.empty()) {
    // A block holds at least one byte; its valid bit count says how much.
    bytes.push_back(0);
    bits = 8;
  }
  unsigned lastBits = static_cast<unsigned>((bits - 1) % 8 + 1);
  uint32_t size = static_cast<uint32_t>(bytes.size());
  unsigned sizeBytes = size < 0x100 ? 1 : size < 0x10000 ? 2 : 3;
  uint8_t flags =
      static_cast<uint8_t>((lastBits - 1) | ((sizeBytes - 1) << 3) | (last ? 0x40 : 0) | (blockHasTables_ ? 0x80 : 0));
  uint8_t sum = 0x5A ^ flags;
  for (unsigned i = 0; i < sizeBytes; ++i) sum ^= static_cast<uint8_t>(size >> (8 * i));
  if (corruptChecksum) sum ^= 1;
  out_.push_back(static_cast<char>(flags));
  out_.push_back(static_cast<char>(sum));
  for (unsigned i = 0; i < sizeBytes; ++i) out_.push_back(static_cast<char>(size >> (8 * i)));
  out_.append(bytes.begin(), bytes.end());
}

void Rar5StreamWriter::EndBlock(const Rar5Lengths* nextLengths, bool endsEntry) {
  CloseBlock(endsEntry);
  if (nextLengths) lengths_ = *nextLengths;
  BeginBlock(nextLengths != nullptr);
}

std::string Rar5StreamWriter::Finish() {
  CloseBlock(true);
  return out_;
}

void Rar5ForwardE8(uint8_t* data, size_t size, uint32_t fileOffset, bool alsoE9) {
  // The encoder turns relative call targets into absolute ones inside a
  // 16 MiB image; targets outside it stay as they are.
  constexpr int64_t kImage = 0x1000000;
  size_t i = 0;
  while (i + 4 < size) {
    uint8_t op = data[i++];
    if (op != 0xE8 && !(alsoE9 && op == 0xE9)) continue;
    int64_t offset = (fileOffset + i) % kImage;
    int32_t rel = static_cast<int32_t>(uint32_t{data[i]} | uint32_t{data[i + 1]} << 8 | uint32_t{data[i + 2]} << 16 |
                                       uint32_t{data[i + 3]} << 24);
    int64_t stored = rel;
    if (rel >= -offset && rel < kImage - offset) {
      stored = rel + offset;
    } else if (rel >= kImage - offset && rel < kImage) {
      stored = rel - kImage;
    }
    uint32_t s = static_cast<uint32_t>(stored);
    for (int k = 0; k < 4; ++k) data[i + k] = static_cast<uint8_t>(s >> (8 * k));
    i += 4;
  }
}

void Rar5ForwardArm(uint8_t* data, size_t size, uint32_t fileOffset) {
  for (size_t i = 0; i + 3 < size; i += 4) {
    if (data[i + 3] != 0xEB) continue;
    uint32_t v = uint32_t{data[i]} | uint32_t{data[i + 1]} << 8 | uint32_t{data[i + 2]} << 16;
    v += (fileOffset + static_cast<uint32_t>(i)) / 4;
    for (int k = 0; k < 3; ++k) data[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
}

std::string ForwardDelta(std::string_view data, unsigned channels) {
  std::string out;
  for (unsigned c = 0; c < channels; ++c) {
    uint8_t prev = 0;
    for (size_t i = c; i < data.size(); i += channels) {
      uint8_t x = static_cast<uint8_t>(data[i]);
      out.push_back(static_cast<char>(static_cast<uint8_t>(prev - x)));
      prev = x;
    }
  }
  return out;
}

}  // namespace extraer::testing
