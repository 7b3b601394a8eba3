// The .env syntax. The text is walked with byte offsets; wherever characters
// are judged the bytes are decoded as UTF-8 (a stray byte is one U+FFFD), and
// only the name scan looks at single bytes.
#include <sys/auxv.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "envfile/env_file.h"
#include "envfile/text.h"
#include "envfile/unicode_tables.h"

namespace extraer {
namespace detail {
namespace {

constexpr size_t kNpos = std::string_view::npos;

bool IsBlankCodePoint(char32_t cp) {
  switch (cp) {
    case U'\t':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0: return true;
    default: return false;
  }
}

// Width of the blank character at pos, or 0 when there is none.
size_t BlankCharAt(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  // Above ASCII only C2 85 and C2 A0 are blank characters.
  const auto b = static_cast<uint8_t>(s[pos]);
  if (b < 0x80) return IsBlankCodePoint(b) ? 1 : 0;
  if (b != 0xC2) return 0;
  DecodedChar c = DecodeUtf8At(s, pos);
  return c.valid && IsBlankCodePoint(c.cp) ? c.width : 0;
}

size_t SkipBlankChars(std::string_view s, size_t pos) {
  while (size_t w = BlankCharAt(s, pos)) pos += w;
  return pos;
}

size_t SkipWhiteSpace(std::string_view s, size_t pos) {
  while (pos < s.size()) {
    uint8_t b = static_cast<uint8_t>(s[pos]);
    if (b < 0x80) {  // the common case, without a table search
      if (b != ' ' && (b < '\t' || b > '\r')) break;
      ++pos;
      continue;
    }
    DecodedChar c = DecodeUtf8At(s, pos);
    if (!c.valid || !IsWhiteSpaceCodePoint(c.cp)) break;
    pos += c.width;
  }
  return pos;
}

// Bytes that may sit in a name scan before the separator. The 0x85 and 0xA0
// here are single bytes, not the two-byte characters.
bool IsBlankByte(uint8_t b) {
  return b == 0x09 || b == 0x0B || b == 0x0C || b == 0x0D || b == 0x20 || b == 0x85 || b == 0xA0;
}

bool IsNameByte(uint8_t b) { return b == '.' || b == '_' || IsLatin1LetterOrNumber(b); }

// Whether a byte may stand in a name scan before the separator, by table: the
// scan looks at every byte of every name.
bool IsNameOrBlankByte(uint8_t b) {
  static const auto kTable = [] {
    std::array<bool, 256> t{};
    for (unsigned v = 0; v < 256; ++v)
      t[v] = IsBlankByte(static_cast<uint8_t>(v)) || IsNameByte(static_cast<uint8_t>(v));
    return t;
  }();
  return kTable[b];
}

bool IsExpansionNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

std::string FoldCrLf(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t from = 0; from < in.size();) {
    size_t cr = in.find("\r\n", from);
    if (cr == std::string_view::npos) cr = in.size();
    out.append(in.substr(from, cr - from));
    from = cr + 1;  // the line feed starts the next run
  }
  return out;
}

// The name without its trailing white space, judged by characters.
std::string_view TrimTrailingWhiteSpace(std::string_view name) {
  size_t keep = 0;
  for (size_t pos = 0; pos < name.size();) {
    const auto b = static_cast<uint8_t>(name[pos]);
    if (b < 0x80) {  // the common case, without a table search
      ++pos;
      if (b != ' ' && (b < '\t' || b > '\r')) keep = pos;
      continue;
    }
    DecodedChar c = DecodeUtf8At(name, pos);
    pos += c.width;
    if (!c.valid || !IsWhiteSpaceCodePoint(c.cp)) keep = pos;
  }
  return name.substr(0, keep);
}

std::string ReencodeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    // ASCII runs are copied whole.
    size_t run = pos;
    while (run < s.size() && static_cast<uint8_t>(s[run]) < 0x80) ++run;
    if (run > pos) {
      out.append(s.substr(pos, run - pos));
      pos = run;
      continue;
    }
    DecodedChar c = DecodeUtf8At(s, pos);
    if (c.valid) {
      out.append(s.substr(pos, c.width));
    } else {
      AppendUtf8(out, c.cp);
    }
    pos += c.width;
  }
  return out;
}

// In well-formed UTF-8 (the unquoted value after re-encoding): whether the
// character that ends right before end is a blank character.
bool BlankCharEndsAt(std::string_view s, size_t end) {
  if (end == 0) return false;
  uint8_t last = static_cast<uint8_t>(s[end - 1]);
  if (last < 0x80) return IsBlankCodePoint(last);
  return end >= 2 && static_cast<uint8_t>(s[end - 2]) == 0xC2 && (last == 0x85 || last == 0xA0);
}

std::string_view TrimBlankChars(std::string_view s) {
  size_t begin = SkipBlankChars(s, 0);
  size_t end = s.size();
  while (end > begin && BlankCharEndsAt(s, end)) end -= static_cast<uint8_t>(s[end - 1]) < 0x80 ? 1 : 2;
  return s.substr(begin, end - begin);
}

// Cuts an inline comment: the last "#" that is not the line's first character
// and follows a blank character. The line is well-formed UTF-8.
std::string_view CutInlineComment(std::string_view line) {
  for (size_t i = line.size(); i-- > 1;) {
    if (line[i] == '#' && BlankCharEndsAt(line, i)) return line.substr(0, i);
  }
  return line;
}

// Backslash escapes of double-quoted values, one pass from the left. "\$"
// stays whole so that the expansion can see it as an escaped dollar.
std::string ResolveEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i++];
      continue;
    }
    char next = s[i + 1];
    if (next == 'n') {
      out += '\n';
      i += 2;
    } else if (next == 'r') {
      out += '\r';
      i += 2;
    } else if (next == '$') {
      out += "\\$";
      i += 2;
    } else {
      size_t width = DecodeUtf8At(s, i + 1).width;
      out.append(s.substr(i + 1, width));
      i += 1 + width;
    }
  }
  return out;
}

enum class Expansion { kOk, kValueTooLarge, kTooMuchCopied };

// Replaces each occurrence [\]$[{][NAME][}] from the left; replacements are
// not scanned again. A "(" after the dollar is not part of an occurrence, so
// "$(A)" stays as written. Fails, leaving out incomplete, as soon as the
// result would exceed budget bytes, or the values copied in would exceed
// copyLeft, the bytes the whole parse may still copy for references (taken
// from it as they are copied).
Expansion ExpandNames(std::string_view s, const EnvTable& table, size_t budget, uint64_t& copyLeft, std::string& out) {
  out.clear();
  out.reserve(std::min(s.size(), budget));
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    bool escaped = false;
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
      escaped = true;
      i += 2;
    } else if (s[i] == '$') {
      i += 1;
    } else {
      // Plain text up to the next possible occurrence, copied whole.
      size_t next = i + 1;
      while (next < s.size() && s[next] != '\\' && s[next] != '$') ++next;
      out.append(s.substr(i, next - i));
      i = next;
      continue;
    }
    if (i < s.size() && s[i] == '{') ++i;
    size_t nameStart = i;
    while (i < s.size() && IsExpansionNameChar(s[i])) ++i;
    std::string_view name = s.substr(nameStart, i - nameStart);
    if (i < s.size() && s[i] == '}') ++i;
    std::string_view occurrence = s.substr(start, i - start);
    if (escaped) {
      out.append(occurrence.substr(1));
    } else if (!name.empty()) {
      if (const std::string* value = table.Find(name)) {
        if (value->size() > budget || out.size() > budget - value->size()) return Expansion::kValueTooLarge;
        if (value->size() > copyLeft) return Expansion::kTooMuchCopied;
        copyLeft -= value->size();
        out += *value;
      }
    } else {
      out.append(occurrence);
    }
  }
  // Text without references never grows, so only the check above can fail
  // early; this one covers the text around the references.
  return out.size() <= budget ? Expansion::kOk : Expansion::kValueTooLarge;
}

Error DefinitionsTooLarge(uint64_t limit) {
  return Error("definitions too large (more than " + std::to_string(limit >> 20) + " MiB)");
}

Error ExpansionFailure(Expansion e, uint64_t valueLimit) {
  if (e == Expansion::kValueTooLarge) return DefinitionsTooLarge(valueLimit);
  return Error("expansions too large (more than " + std::to_string(EnvCopyLimit(valueLimit) >> 20) + " MiB in all)");
}

Error UnexpectedCharacter(uint8_t byte, std::string_view rest) {
  // The byte is shown as the character whose code point is its value.
  std::string asChar;
  AppendUtf8(asChar, byte);
  // Wording fixed on purpose: logs and callers match on this text.
  return Error("unexpected character " + QuoteText(asChar) + " in variable name near " + QuoteText(rest));
}

}  // namespace
}  // namespace detail

namespace {

// A hash keyed with random bytes the kernel hands every process, so that no
// file can be written whose names all fall into one run of slots (each
// lookup would then cost time linear in the table). Eight bytes at a time,
// each step a bijection of the state, and a final mix for the low bits.
uint64_t HashName(std::string_view name) {
  static const uint64_t kKey = [] {
    uint64_t key = 0x9E3779B97F4A7C15ull;
    if (const auto* random = reinterpret_cast<const uint8_t*>(getauxval(AT_RANDOM))) std::memcpy(&key, random, 8);
    return key;
  }();
  uint64_t h = kKey ^ (name.size() * 0x9E3779B97F4A7C15ull);
  size_t i = 0;
  uint64_t word;
  for (; i + 8 <= name.size(); i += 8) {
    std::memcpy(&word, name.data() + i, 8);
    h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  word = 0;
  for (size_t k = name.size(); k-- > i;) word = word << 8 | static_cast<uint8_t>(name[k]);
  h = (h ^ word) * 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  return h ^ (h >> 33);
}

}  // namespace

size_t EnvTable::SlotOf(std::string_view name, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.entry == 0 || (slot.hash == hash && entries_[slot.entry - 1].first == name)) return i;
  }
}

void EnvTable::Rehash(size_t slotCount) {
  std::vector<Slot> old(slotCount);
  old.swap(slots_);
  const size_t mask = slotCount - 1;
  for (const Slot& slot : old) {
    if (slot.entry == 0) continue;
    size_t i = slot.hash & mask;
    while (slots_[i].entry != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void EnvTable::Set(std::string_view name, std::string value) {
  valueBytes_ += value.size();
  if (slots_.empty()) Rehash(16);
  const auto hash = static_cast<uint32_t>(HashName(name));
  Slot& slot = slots_[SlotOf(name, hash)];
  if (slot.entry != 0) {
    std::string& old = entries_[slot.entry - 1].second;
    valueBytes_ -= old.size();
    old = std::move(value);
    return;
  }
  entries_.emplace_back(std::string(name), std::move(value));
  slot = {static_cast<uint32_t>(entries_.size()), hash};
  // At most half full keeps probe runs short.
  if (entries_.size() * 2 > slots_.size()) Rehash(slots_.size() * 2);
}

const std::string* EnvTable::Find(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  const Slot& slot = slots_[SlotOf(name, static_cast<uint32_t>(HashName(name)))];
  return slot.entry == 0 ? nullptr : &entries_[slot.entry - 1].second;
}

Result<EnvTable> ParseEnvText(std::string_view input) { return detail::ParseEnvTextWithin(input, kMaxEnvValueBytes); }

Result<EnvTable> detail::ParseEnvTextWithin(std::string_view input, uint64_t maxValueBytes) {
  const size_t limit = static_cast<size_t>(maxValueBytes);
  // What references may copy in the whole parse: a replaced value does not
  // count against the bound on held bytes, so a line A=$A repeated would
  // otherwise copy the largest value again on every line.
  uint64_t copyLeft = EnvCopyLimit(maxValueBytes);
  // Most files have no CR LF: they are parsed in place, without a copy.
  std::string folded;
  if (input.find("\r\n") != std::string_view::npos) folded = FoldCrLf(input);
  const std::string_view text = folded.empty() ? input : std::string_view(folded);
  const size_t n = text.size();
  EnvTable table;
  size_t pos = 0;
  for (;;) {
    // Between statements: white space and whole-line comments.
    pos = SkipWhiteSpace(text, pos);
    if (pos == n) return table;
    if (text[pos] == '#') {
      pos = text.find('\n', pos);
      if (pos == kNpos) return table;
      continue;
    }

    // The name, after an optional "export" and its blanks.
    size_t scanStart = pos;
    if (text.substr(pos).starts_with("export") && BlankCharAt(text, pos + 6) != 0) {
      scanStart = SkipBlankChars(text, pos + 6);
      // Wording fixed on purpose: logs and callers match on this text.
      if (scanStart == n) return Error("zero length string");
    }
    size_t sep = kNpos;
    for (size_t i = scanStart; i < n; ++i) {
      uint8_t b = static_cast<uint8_t>(text[i]);
      if (b == '=' || b == ':') {
        sep = i;
        break;
      }
      if (!IsNameOrBlankByte(b)) return UnexpectedCharacter(b, text.substr(scanStart));
    }
    // Only name and blank bytes up to the end: a statement with no separator
    // defines nothing.
    if (sep == kNpos) return table;
    std::string_view name = TrimTrailingWhiteSpace(text.substr(scanStart, sep - scanStart));

    // The value. It may take what the table has room for once this name's
    // earlier value is replaced.
    const std::string* earlier = table.Find(name);
    const size_t budget = limit - (table.ValueBytes() - (earlier ? earlier->size() : 0));
    pos = SkipBlankChars(text, sep + 1);
    std::string value;
    char quote = pos < n ? text[pos] : '\0';
    if (quote == '"' || quote == '\'') {
      // The first same quote not right after a backslash closes the value,
      // across line ends.
      size_t close = kNpos;
      for (size_t i = pos + 1; i < n; ++i) {
        if (text[i] == quote && text[i - 1] != '\\') {
          close = i;
          break;
        }
      }
      if (close == kNpos) {
        size_t lineEnd = text.find('\n', pos);
        std::string_view shown = text.substr(pos, lineEnd == kNpos ? kNpos : lineEnd - pos);
        // Wording fixed on purpose: logs and callers match on this text.
        return Error("unterminated quoted value " + std::string(shown));
      }
      std::string_view inner = text.substr(pos + 1, close - pos - 1);
      if (quote == '\'') {
        value.assign(inner);
      } else {
        Expansion e = ExpandNames(ResolveEscapes(inner), table, budget, copyLeft, value);
        if (e != Expansion::kOk) return ExpansionFailure(e, limit);
      }
      pos = close + 1;
    } else {
      // (A plain loop: find_first_of searches the set once per byte.)
      size_t lineEnd = pos;
      while (lineEnd < n && text[lineEnd] != '\n' && text[lineEnd] != '\r') ++lineEnd;
      std::string line = ReencodeUtf8(text.substr(pos, lineEnd - pos));
      Expansion e = ExpandNames(TrimBlankChars(CutInlineComment(line)), table, budget, copyLeft, value);
      if (e != Expansion::kOk) return ExpansionFailure(e, limit);
      pos = lineEnd;
    }
    if (value.size() > budget) return DefinitionsTooLarge(limit);
    table.Set(name, std::move(value));
  }
}

}  // namespace extraer
