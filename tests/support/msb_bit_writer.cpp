/*
 * Packs values into bytes from the most significant bit down and writes Huffman code lengths in
 * the form RAR streams use. EncodeLengthRuns turns a table's lengths into symbols,
 * PutCodeLengthCode sends the lengths of the code for those symbols, and PutLengthCodeSymbols then
 * writes them with codes from CanonicalCodes. The last two must get the same twenty lengths, in
 * that order.
 */
#include "support/msb_bit_writer.h"

namespace extraer::testing {

void MsbBitWriter::Put(uint32_t value, unsigned bits) {
  for (unsigned i = bits; i > 0; --i) {
    acc_ = (acc_ << 1) | ((value >> (i - 1)) & 1);
    if (++used_ == 8) {
      out_.push_back(static_cast<char>(acc_ & 0xFF));
      acc_ = 0;
      used_ = 0;
    }
  }
}

void MsbBitWriter::PutBytes(const std::string& bytes) {
  for (char c : bytes) Put(static_cast<uint8_t>(c), 8);
}

void MsbBitWriter::AlignByte() {
  if (used_ > 0) Put(0, 8 - used_);
}

std::string MsbBitWriter::Bytes() const {
  std::string s = out_;
  // Pads a copy, so writing can go on afterwards: pending bits 101 appear as 0xA0 while acc_ and
  // used_ keep their values.
  if (used_ > 0) s.push_back(static_cast<char>((acc_ << (8 - used_)) & 0xFF));
  return s;
}

std::vector<uint32_t> CanonicalCodes(const uint8_t* lengths, size_t count) {
  std::vector<uint32_t> codes(count, 0);
  uint32_t code = 0;
  for (unsigned len = 1; len <= 15; ++len) {
    for (size_t s = 0; s < count; ++s) {
      if (lengths[s] == len) codes[s] = code++;
    }
    // One more bit doubles the next free code. Lengths {2, 1, 2} give symbol 1 the code 0, then
    // symbols 0 and 2 the codes 10 and 11.
    code <<= 1;
  }
  return codes;
}

std::vector<LengthCodeSymbol> EncodeLengthRuns(const uint8_t* lengths, size_t count, const uint8_t* previous) {
  constexpr size_t kLongestRun = 138;
  std::vector<LengthCodeSymbol> out;
  for (size_t i = 0; i < count;) {
    // A run of zeros, or of the length just before.
    const bool zeros = lengths[i] == 0;
    if (zeros || (i > 0 && lengths[i] == lengths[i - 1])) {
      size_t run = 1;
      while (i + run < count && lengths[i + run] == lengths[i] && run < kLongestRun) ++run;
      if (run >= 3) {
        // Twelve zeros become symbol 19 with extra 1. For 5, 5, 5, 5 the first goes out as itself
        // and the other three as symbol 16 with extra 0.
        const unsigned shortSym = zeros ? 18 : 16;
        if (run <= 10) {
          out.push_back({shortSym, static_cast<uint32_t>(run - 3), 3});
        } else {
          out.push_back({shortSym + 1, static_cast<uint32_t>(run - 11), 7});
        }
        i += run;
        continue;
      }
    }
    const unsigned base = previous ? previous[i] : 0;
    // The difference wraps modulo 16: length 3 over a previous 5 is sent as 14.
    out.push_back({(lengths[i] - base) & 15u, 0, 0});
    ++i;
  }
  return out;
}

void PutCodeLengthCode(MsbBitWriter& w, const uint8_t (&codeLengths)[20]) {
  for (size_t i = 0; i < 20;) {
    if (codeLengths[i] == 15) {
      w.Put(15, 4);
      w.Put(0, 4);
      ++i;
      continue;
    }
    size_t run = 0;
    while (i + run < 20 && codeLengths[i + run] == 0 && run < 17) ++run;
    // A pair of zeros can't use the escape, since its count would be 0, which means the length 15.
    // The longest run is 17 because the count has four bits (15 + 2).
    if (run >= 3) {
      w.Put(15, 4);
      w.Put(static_cast<uint32_t>(run - 2), 4);
      i += run;
      continue;
    }
    w.Put(codeLengths[i], 4);
    ++i;
  }
}

void PutLengthCodeSymbols(MsbBitWriter& w, const std::vector<LengthCodeSymbol>& symbols,
                          const uint8_t (&codeLengths)[20]) {
  const std::vector<uint32_t> codes = CanonicalCodes(codeLengths, 20);
  for (const LengthCodeSymbol& s : symbols) {
    // A symbol needs a nonzero code length here; with length 0, Put writes nothing.
    w.Put(codes[s.symbol], codeLengths[s.symbol]);
    if (s.extraBits > 0) w.Put(s.extra, s.extraBits);
  }
}

}  // namespace extraer::testing
