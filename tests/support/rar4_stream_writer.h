// Builds RAR 4 (RAR 1.5-4.x) compressed streams symbol by symbol, for
// decoder tests: table blocks, literals, matches by slot, old distances,
// filter records, end codes, PPMd block headers. No compressor exists in the
// test environment, so every stream a test feeds the decoder comes from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/msb_bit_writer.h"

namespace extraer::testing {

// The code lengths of an LZ table block, written from the format's
// description and on purpose not taken from the decoder's headers: a wrong
// constant there must not be mirrored here.
inline constexpr unsigned kRar4MainSymbols = 299;    // 256 literals, 15 control codes, 28 length slots
inline constexpr unsigned kRar4DistSymbols = 60;     // distance slots
inline constexpr unsigned kRar4LowDistSymbols = 17;  // low four distance bits, 16 = the previous ones again
inline constexpr unsigned kRar4RepLenSymbols = 28;   // length slots after an old distance
inline constexpr unsigned kRar4TableSize = 404;      // the four in this order

// The 404 code lengths of an LZ table block: main (299), distance (60), low
// distance (17), repeat length (28).
struct Rar4Lengths {
  std::vector<uint8_t> all;  // 404 entries
  // Every symbol of every table present: main 9 bits, distance 6, low 5,
  // repeat 5 (incomplete codes, which the format allows).
  static Rar4Lengths Flat();
};

class Rar4StreamWriter {
 public:
  // An LZ table block: the table-read header (aligned), the bit-length code
  // and the lengths with the run codes 16-19 where they shorten them.
  // keepOld: lengths are sent as differences to the previous table.
  // The bit-length code: 20 lengths; default all 5 bits.
  void Tables(const Rar4Lengths& lengths, bool keepOld = false);
  // Same, with the raw code-length symbols given (for run-code tests): the
  // symbols 0..19 and their extra bits exactly as listed, pairs of
  // (symbol, extra value). The resulting lengths must equal `expect`.
  void TablesRaw(const std::vector<std::pair<int, int>>& symbols, const Rar4Lengths& expect, bool keepOld,
                 const std::vector<uint8_t>& bitLengths);

  // Takes over the codes of these lengths without writing a table block, as
  // a solid entry that continues the previous entry's tables.
  void AssumeTables(const Rar4Lengths& lengths);

  void Literal(uint8_t b);
  void Literals(const std::string& s);
  // A match by length and distance slot, with the format's length bonus for
  // far distances folded in (length is the real copy length).
  void Match(uint32_t length, uint32_t distance);
  // As Match, but the low four distance bits are sent as the repeat code
  // (they must equal the previous low bits); the next 15 far matches then
  // carry no low bits at all (Match handles that by itself).
  void MatchLowRepeat(uint32_t length, uint32_t distance);
  void OldDistance(unsigned index, uint32_t length);  // codes 259-262
  void RepeatLast();                                  // code 258
  void ShortDistance(uint32_t distance);              // codes 263-270, length 2
  void EndOfFile(bool newTablesNext);                 // code 256, then 0, flag
  void NewTablesFollow();                             // code 256, then 1

  // A filter record (code 257). The record's own bytes are built with
  // Rar4FilterRecord; the length prefix is added here.
  void Filter(const std::vector<uint8_t>& record);

  // A PPMd block header at the next byte boundary, then the coded bytes.
  void PpmBlock(uint8_t flags, int maxMb, int escChar, const std::vector<uint8_t>& coded);

  MsbBitWriter& Bits() { return w_; }
  std::string Finish() const { return w_.Bytes(); }

 private:
  void Symbol(const std::vector<uint32_t>& codes, const std::vector<uint8_t>& lens, unsigned sym);
  void MatchImpl(uint32_t length, uint32_t distance, bool lowRepeat);

  MsbBitWriter w_;
  std::vector<uint8_t> old_ = std::vector<uint8_t>(kRar4TableSize, 0);
  std::vector<uint8_t> lens_[4];
  std::vector<uint32_t> codes_[4];
  uint32_t prevLow_ = 0;
  uint32_t lowRepeat_ = 0;
};

// Canonical codes (shorter first, then by symbol) from code lengths.
std::vector<uint32_t> Rar4CanonicalCodes(const std::vector<uint8_t>& lengths);

// The byte sequence of a filter record (everything after its length).
struct Rar4FilterRecord {
  int slot = -1;            // -1: reuse the last slot; 0..: that slot (0 also resets the table)
  uint32_t blockStart = 0;  // relative to the decode position at the record
  bool sendLength = true;
  uint32_t blockLength = 0;
  std::vector<std::pair<int, uint32_t>> registers;  // (index 0..6, value)
  std::vector<uint8_t> program;                     // for a new slot
  std::vector<uint8_t> userData;
  bool withUserData = false;
  std::vector<uint8_t> Build() const;
};

// A program of the given length whose CRC32 is crc and whose first byte is
// the XOR of the others: what the decoder recognises standard filters by.
std::vector<uint8_t> Rar4ForgeProgram(uint32_t length, uint32_t crc);

// The fingerprints of the standard filters (length, CRC32).
struct Rar4ProgramId {
  uint32_t length;
  uint32_t crc;
};
inline constexpr Rar4ProgramId kRar4E8{53, 0xad576887};
inline constexpr Rar4ProgramId kRar4E8E9{57, 0x3cd7e57e};
inline constexpr Rar4ProgramId kRar4Itanium{120, 0x3769893f};
inline constexpr Rar4ProgramId kRar4Delta{29, 0x0e06077d};
inline constexpr Rar4ProgramId kRar4Rgb{149, 0x1c2c5dc8};
inline constexpr Rar4ProgramId kRar4Audio{216, 0xbc85e701};

}  // namespace extraer::testing
