// The environment file: parsing a .env file into a table of definitions and
// merging that table into the process environment without overriding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace extraer {

// Definitions read from an environment file: name -> value, both byte
// strings, names compared byte for byte. A later definition of a name replaces
// the value in place, so the entries keep the order in which each name was
// first defined; that order is the order in which the merge sets them.
// Lookups are by hash, constant time: a file may define millions of names.
class EnvTable {
 public:
  using Entry = std::pair<std::string, std::string>;

  void Set(std::string_view name, std::string value);
  // The current value of a name, or nullptr when the table lacks it.
  const std::string* Find(std::string_view name) const;

  const std::deque<Entry>& Entries() const { return entries_; }
  size_t Size() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }
  // The sum of the sizes of the current values.
  size_t ValueBytes() const { return valueBytes_; }

 private:
  // Open addressing, linear probing: a slot holds an entry's index + 1 (0
  // when empty) and the name's hash, which places the slot and spares most
  // name comparisons. A power of two in size, at most half full. (Entries
  // come from a file of at most 64 MiB, so their number fits in 32 bits.)
  struct Slot {
    uint32_t entry = 0;
    uint32_t hash = 0;
  };

  // The slot that holds name, or the empty slot where it would go.
  size_t SlotOf(std::string_view name, uint32_t hash) const;
  void Rehash(size_t slotCount);

  // A deque: growing it never moves the entries, so a table of millions of
  // names is written to memory once.
  std::deque<Entry> entries_;
  std::vector<Slot> slots_;
  size_t valueBytes_ = 0;
};

// Files larger than this are refused before they are parsed, so a stray huge
// or endless file (a FIFO, /dev/zero) cannot exhaust memory.
inline constexpr uint64_t kMaxEnvFileSize = uint64_t{64} << 20;  // 64 MiB

// References can make values grow without bound (each line A=$A$A doubles A),
// so the values of the table may hold at most this many bytes in all. Without
// references a file within kMaxEnvFileSize stays below it even when every
// byte is re-encoded as U+FFFD (three bytes), so only runaway references fail,
// with "definitions too large (more than 256 MiB)".
inline constexpr uint64_t kMaxEnvValueBytes = uint64_t{256} << 20;  // 256 MiB

// The bytes that references may copy into values over a whole parse, for a
// bound on held bytes of maxValueBytes: four times that bound (1 GiB for
// the program's). Reaching the held bound by references (doubling a value
// up to it) copies about the bound once, so a real file stays far below;
// a file that copies a large value on line after line (A=$A) fails with
// "expansions too large (more than 1024 MiB in all)" after about a quarter
// of a second of copying, where it once ran for a minute.
constexpr uint64_t EnvCopyLimit(uint64_t maxValueBytes) { return 4 * maxValueBytes; }

// Parses the bytes of an environment file. Changes nothing outside itself;
// expansions inside values see only the file's own earlier definitions.
Result<EnvTable> ParseEnvText(std::string_view text);

namespace detail {
// ParseEnvText with another bound on the values' bytes (for tests), and so
// on the bytes copied by references (EnvCopyLimit); the error texts name
// the bounds in MiB.
Result<EnvTable> ParseEnvTextWithin(std::string_view text, uint64_t maxValueBytes);
}  // namespace detail

// Sets every variable of the table whose name the process environment lacks.
// The names present are taken once, before the first variable is set. Empty
// names, names holding "=", values holding a NUL byte are skipped without a
// word. The new environment is built whole and then put in place, in time
// linear in its size (setting one variable at a time costs time linear in
// the environment's size for each). Fails, setting nothing, only when the
// memory for it cannot be had.
Status MergeIntoEnvironment(const EnvTable& table);

// Reads the file at path whole, parses it and merges it into the process
// environment. On failure nothing has been set; the error text is
// "open PATH: ...", "read PATH: ..." or the parse error.
Status LoadEnvFile(const std::string& path);

}  // namespace extraer
