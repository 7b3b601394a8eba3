// Archives shaped the way an attacker would shape them to make a run work far
// beyond what it reads and writes. The end-to-end tests run them at full
// size with bounds on time and memory; the fuzzers take small copies as
// seeds, so that mutations start from each shape.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/rar4_stream_writer.h"

namespace extraer::testing {

// A RAR 1.5-4.x archive of compressed entries f1, f2, ..., each declaring
// `size` bytes with checksum `crc`; with `solid`, a solid archive whose
// entries after the first continue the one before.
std::string Rar4Archive(const std::vector<std::string>& packed, uint64_t size, uint32_t crc, bool solid = false);

// `blocks` blocks of 0xE8 bytes, each announced by `perBlock` filter records
// of 2 to 5 bytes that all name it: a chain of filters over the same bytes.
std::string Rar4FilterChains(Rar4ProgramId program, uint32_t blockLength, int blocks, int perBlock);

// `entries` PPMd entries that declare the single byte "a" and code it
// followed by `runs` runs of 259 copies; solid: in a solid archive.
std::string Rar4PpmdPastDeclaredSize(int entries, int runs, bool solid = false);

// `entries` LZ entries that declare the single byte "a" and code it followed
// by `repeats` repeats of a 255-byte match, one bit each; solid: in a solid
// archive.
std::string Rar4LzPastDeclaredSize(int repeats, int entries = 1, bool solid = false);

// One entry of `blocks` PPMd blocks, each restarting the model with a size
// alternating between 255 and 256 MiB and decoding one "a".
std::string Rar4PpmdRestarts(int blocks);

// A RAR 5.0 archive of `entries` compressed entries f1, f2, ... (solid:
// every entry after the first continues the stream, in a solid archive),
// each declaring the single byte "a" and coding it followed by 4 MiB more
// under one x86 filter block, in about 150 bytes: the literal, one long
// match and a thousand repeats of it, one bit each. The dictionary is
// 128 KiB << dictBits.
std::string Rar5PastDeclaredSize(int entries, bool solid, unsigned dictBits);
// The packed stream of each of those entries: "a", then 4 MiB more.
std::string Rar5StreamPastDeclaredSize();

// RAR 5.0 entries that each name a fresh salt with 2^log2Count iterations
// (by default the largest count the format allows, 2^24: 2 s of derivation
// each), and no check value.
std::string Rar5FreshSalts(int entries, const std::string& data, unsigned log2Count = 24);

// A RAR 5.0 archive of two links (redirection records) that store data: "long"
// stores 100 bytes "x" and declares 5 (its checksum that of the first 5), then
// "short" stores "abc" and declares 5.
std::string Rar5LinksOffTheirSize();

// A RAR 1.5-4.x archive with encrypted headers whose salts alternate between
// two, as an archiver's header and entry salts do; each header holds an
// empty entry.
std::string Rar4AlternatingHeaderSalts(int entries);

}  // namespace extraer::testing
