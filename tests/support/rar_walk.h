// Walks a RAR archive through rar::Reader the way the extractor does and
// reports what it saw, one line per entry, for tests to compare.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace extraer::testing {

struct WalkOptions {
  std::string password;
  size_t inPiece = 7;   // the archive arrives in pieces of this size
  size_t outPiece = 5;  // entry data is read in pieces of this size
  // How an entry's data shows in its line; the data itself when empty.
  std::function<std::string(const std::string&)> show;
  // How many bytes of an entry to read at most (reading stops at the first
  // piece that reaches it); all when empty.
  std::function<size_t(const std::string& name)> readAtMost;
};

// Lines "d NAME" / "f NAME =DATA" ("f NAME =DATA (part)" for an entry left
// before its end), then a last line "end", "create: ERROR", "next: ERROR" or
// "read: ERROR" (after the line of the entry that failed).
std::vector<std::string> WalkRar(const std::string& archive, const WalkOptions& o = {});

// The walk of a solid archive of the entries "one", "two" and "three" that
// leaves "one" unread and "two" after its first 100 bytes, so the reader has
// to decode the rest of both to reach "three". Data shows as "<none>",
// "<two's start>" (a start of `second`) or "<three>" (all of `third`); when
// all is right the lines are kSolidSkipLines.
std::vector<std::string> WalkSolidSkipping(const std::string& archive, const std::string& second,
                                           const std::string& third);
inline const std::vector<std::string> kSolidSkipLines = {"f one =<none> (part)", "f two =<two's start> (part)",
                                                         "f three =<three>", "end"};

}  // namespace extraer::testing
