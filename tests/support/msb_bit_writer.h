// The bit writer and the code-length run encoder both RAR stream writers
// share: both generations write their streams most significant bit first
// and send their code lengths with the same twenty-symbol code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace extraer::testing {

// Most significant bit first; the last byte is padded with zero bits.
class MsbBitWriter {
 public:
  void Put(uint32_t value, unsigned bits);  // the low `bits` bits of value, bits 0..32
  void PutBytes(const std::string& bytes);  // 8 bits each
  void AlignByte();                         // zero bits up to the next byte boundary
  std::string Bytes() const;
  size_t BitCount() const { return out_.size() * 8 + used_; }  // written so far

 private:
  std::string out_;
  uint64_t acc_ = 0;
  unsigned used_ = 0;
};

// Canonical codes from code lengths (0 = no code): shorter codes first,
// codes of one length in symbol order, each code the previous one plus one.
std::vector<uint32_t> CanonicalCodes(const uint8_t* lengths, size_t count);
inline std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lengths) {
  return CanonicalCodes(lengths.data(), lengths.size());
}

// One symbol of the code-length code and the extra bits that follow it.
struct LengthCodeSymbol {
  unsigned symbol;  // 0..19
  uint32_t extra;
  unsigned extraBits;
};

// The code-length symbols of both generations:
//   0-15  one length (RAR 1.5-4.x: with `previous`, the difference to the
//         previous table's length there, modulo 16);
//   16    the length before again, 3-10 times (3 extra bits);
//   17    the length before again, 11-138 times (7 extra bits);
//   18    3-10 zero lengths (3 extra bits);
//   19    11-138 zero lengths (7 extra bits).
// Runs of three or more use the run symbols.
std::vector<LengthCodeSymbol> EncodeLengthRuns(const uint8_t* lengths, size_t count, const uint8_t* previous = nullptr);

// The twenty lengths of the code-length code, four bits each; 15 is an
// escape: 15 then 0 is the length 15, 15 then n > 0 is n + 2 zero lengths
// (used here for runs of three or more zeros).
void PutCodeLengthCode(MsbBitWriter& w, const uint8_t (&codeLengths)[20]);

// Writes the symbols with the code of the given twenty code lengths.
void PutLengthCodeSymbols(MsbBitWriter& w, const std::vector<LengthCodeSymbol>& symbols,
                          const uint8_t (&codeLengths)[20]);

}  // namespace extraer::testing
