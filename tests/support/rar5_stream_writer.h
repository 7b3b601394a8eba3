// Writes RAR 5.0 compressed streams symbol by symbol for decoder tests, and
// keeps the plain output those symbols stand for (before any filter).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/msb_bit_writer.h"

namespace extraer::testing {

// The four tables, written from the format's description and on purpose not
// taken from the decoder's headers: a wrong constant there must not be
// mirrored here.
inline constexpr unsigned kRar5MainSymbols = 306;  // 256 literals, filter, last match, 4 old distances, 44 length slots
inline constexpr unsigned kRar5DistSymbols = 64;   // distance slots
inline constexpr unsigned kRar5AlignSymbols = 16;  // low four bits of a long distance
inline constexpr unsigned kRar5LenSymbols = 44;    // length slots after an old distance
inline constexpr unsigned kRar5TableSize = 430;    // the four in this order

// Code lengths of the four tables in stream order.
using Rar5Lengths = std::array<uint8_t, kRar5TableSize>;

// Complete codes over every symbol of each table.
Rar5Lengths DefaultRar5Lengths();

class Rar5StreamWriter {
 public:
  Rar5StreamWriter() : Rar5StreamWriter(DefaultRar5Lengths()) {}
  explicit Rar5StreamWriter(const Rar5Lengths& lengths);

  void Literal(uint8_t b);
  void Literals(std::string_view s);
  // A match with a new distance; length is the number of bytes copied (the
  // writer takes the distance bonus off the stored length).
  void Match(uint32_t length, uint64_t distance);
  // A match with the index-th most recent distance (0-3).
  void RepeatMatch(unsigned index, uint32_t length);
  // Repeats the last match length with the most recent distance.
  void RepeatLast();
  // A filter record: block starts startOffset bytes after the current output
  // position. type 0 delta (channels 1-32), 1 E8, 2 E8E9, 3 ARM.
  void Filter(uint32_t startOffset, uint32_t length, unsigned type, unsigned channels = 1);
  // Raw bits inside the current block, for damaged streams.
  void RawBits(uint32_t value, unsigned n) {
    Flush();
    body_.Put(value, n);
  }

  // Closes the current block. The next block carries tables when
  // nextLengths is given (and then uses them), else it reuses the current ones.
  // endsEntry marks the block as the last of an entry; the next block starts
  // the next entry of a solid stream (split the output at StreamSize()).
  void EndBlock(const Rar5Lengths* nextLengths = nullptr, bool endsEntry = false);
  // Bytes of the stream closed so far.
  size_t StreamSize() const { return out_.size(); }
  // Closes the last block and returns the whole stream.
  std::string Finish();

  // Output the symbols so far stand for, without filters.
  const std::string& Plain() const { return plain_; }

  // Options for damaged streams.
  bool corruptChecksum = false;
  // Replaces the first bit-length table entry code with a repeat-previous
  // code (nothing to repeat yet).
  bool repeatFirst = false;

 private:
  void BeginBlock(bool withTables);
  void Flush();
  void WriteTables();
  void PutSymbol(unsigned table, unsigned symbol);
  void PutLength(unsigned slotBase, uint32_t storedLength);
  void Copy(uint64_t distance, uint32_t length);
  void CloseBlock(bool last);

  Rar5Lengths lengths_;
  std::array<std::vector<uint32_t>, 4> codes_;
  std::string out_;
  MsbBitWriter body_;
  bool blockHasTables_ = false;
  bool tablesPending_ = false;
  std::string plain_;
  uint64_t oldDist_[4] = {};
  uint32_t lastLength_ = 0;
};

// Encoder-side filter transforms, for building filtered test data.
void Rar5ForwardE8(uint8_t* data, size_t size, uint32_t fileOffset, bool alsoE9);
void Rar5ForwardArm(uint8_t* data, size_t size, uint32_t fileOffset);
// Both RAR generations' delta filters store data this way: each channel's
// bytes in turn, as differences from the previous byte of that channel.
std::string ForwardDelta(std::string_view data, unsigned channels);

}  // namespace extraer::testing
