// Unicode facts the .env loader needs, looked up in tables generated from the
// Unicode Character Database by scripts/gen_unicode_tables.py (the generated
// unicode_tables.cpp is committed, so builds need no data files).
#pragma once

#include <cstdint>

namespace extraer::detail {

// The Unicode version the tables were generated from, e.g. "15.0.0".
extern const char kUnicodeTablesVersion[];

// Letters, marks, numbers, punctuation, symbols (categories L, M, N, P, S) and
// the ASCII space: what a quoted message prints as it is.
bool IsPrintableCodePoint(char32_t cp);

// The White_Space property.
bool IsWhiteSpaceCodePoint(char32_t cp);

// Whether the code point equal to the byte's value is a letter or a number
// (category L or N).
bool IsLatin1LetterOrNumber(uint8_t b);

}  // namespace extraer::detail
