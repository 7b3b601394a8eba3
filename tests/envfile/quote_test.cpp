/*
 * Checks how text is quoted for display, first on hand-picked cases and then on generated pairs
 * that arrive as hex and are turned back into bytes before comparing. The remaining tests cover
 * the helpers for UTF-8 and code point classes directly, so a quoting failure can be told apart
 * from a decoding or table error. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "envfile/text.h"
#include "envfile/unicode_tables.h"

namespace extraer::detail {
namespace {

struct QuoteCase {
  // A std::string with an explicit length can carry a zero byte, which a plain C string would end
  // at.
  std::string in;
  std::string out;
};

TEST(QuoteText, Rules) {
  // Raw literals spell out the escapes expected as text, while ordinary literals hold the bytes
  // expected to pass through unchanged. Some inputs are split in two because a \x escape takes in
  // every hex digit after it, so "\x82A" would not be byte 0x82 and then "A".
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"\xC2\x80\xC2\x85\xC2\x9F", R"("\u0080\u0085\u009f")"},  // C1 controls
      {"\xC2\xA0\xC2\xAD", R"("\u00a0\u00ad")"},                // no-break space, soft hyphen
      {"\xC2\xBB\xC3\xA9\xE2\x82\xAC", "\"\xC2\xBB\xC3\xA9\xE2\x82\xAC\""},
      {"\xE3\x80\x80\xE2\x80\xA8\xE2\x80\x8B\xEF\xBB\xBF", R"("\u3000\u2028\u200b\ufeff")"},
      {"\xCD\xB8", R"("\u0378")"},                   // unassigned
      {"\xEE\x80\x80", R"("\ue000")"},               // private use
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // U+FFFD itself prints
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // U+1F600
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},       // a format character
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      {"\xCC\x81", "\"\xCC\x81\""},  // a lone combining mark prints
      // Bytes outside well-formed sequences, one \x each.
      {"\xFF\xFE", R"("\xff\xfe")"},
      {"\x80", R"("\x80")"},
      {"\xC0\x80", R"("\xc0\x80")"},                  // overlong NUL
      {"\xE0\x80\xAF", R"("\xe0\x80\xaf")"},          // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xE2\x82"
       "A",
       R"("\xe2\x82A")"},  // cut short
      {"\xF0\x9F\x98", R"("\xf0\x9f\x98")"},
      {"\xC3"
       "\xC3\xA9",
       "\"\\xc3\xC3\xA9\""},  // the next byte starts anew
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(QuoteText(c.in), c.out);
  }
}

std::string FromHex(const char* hex) {
  std::string out;
  // Testing hex[i] first keeps hex[i + 1] from being read past the terminator; an odd last digit
  // is dropped.
  for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
  }
  return out;
}

struct HexCase {
  // Both sides are hex, so zero and malformed bytes survive in a C string.
  const char* in;
  const char* out;
};

// Random byte strings quoted by a separate encoder (scripts/gen_quote_cases.py).
TEST(QuoteText, AgreesWithIndependentEncoder) {
  const HexCase cases[] = {
#include "quote_cases.inc"
  };
  ASSERT_GE(std::size(cases), 100u);
  for (const HexCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QuoteText(FromHex(c.in)), FromHex(c.out));
  }
}

TEST(Utf8, DecodeAndEncodeRoundTrip) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates have no well-formed UTF-8 encoding, so they cannot make the round trip.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string enc;
    AppendUtf8(enc, cp);
    DecodedChar c = DecodeUtf8At(enc, 0);
    ASSERT_TRUE(c.valid) << static_cast<uint32_t>(cp);
    ASSERT_EQ(c.cp, cp);
    // The width must cover exactly the bytes appended: 3 for U+20AC, which encodes as E2 82 AC.
    ASSERT_EQ(c.width, enc.size());
  }
}

TEST(UnicodeTables, SpotChecks) {
  EXPECT_TRUE(IsPrintableCodePoint(U' '));
  EXPECT_TRUE(IsPrintableCodePoint(U'~'));
  EXPECT_FALSE(IsPrintableCodePoint(0x7F));
  // Printable and white space are separate questions: 0xA0 is white space below yet not printable,
  // while 0x20 is both.
  EXPECT_FALSE(IsPrintableCodePoint(0xA0));
  EXPECT_TRUE(IsPrintableCodePoint(0xA1));
  EXPECT_FALSE(IsPrintableCodePoint(0xAD));
  EXPECT_TRUE(IsPrintableCodePoint(0x4E00));
  EXPECT_TRUE(IsPrintableCodePoint(0x31350));  // CJK extension H (Unicode 15)
  EXPECT_FALSE(IsPrintableCodePoint(0xD800));
  EXPECT_FALSE(IsPrintableCodePoint(0x10FFFF));

  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                            0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The cast makes a failure show the code point as a number.
  for (char32_t cp : white) EXPECT_TRUE(IsWhiteSpaceCodePoint(cp)) << static_cast<uint32_t>(cp);
  const char32_t notWhite[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x180E, 0x200B, 0xFEFF, 0x10FFFF};
  for (char32_t cp : notWhite) EXPECT_FALSE(IsWhiteSpaceCodePoint(cp)) << static_cast<uint32_t>(cp);

  // Letters and numbers among the code points 0..255.
  std::string expected;
  for (int v = 0; v < 256; ++v) {
    // Written out by hand so the expectation does not lean on the tables under test. Superscript
    // digits and fractions count as numbers, so 0xB2 and 0xBC are in, while the signs 0xD7 and
    // 0xF7 are cut out of the letter range.
    bool yes = (v >= '0' && v <= '9') || (v >= 'A' && v <= 'Z') || (v >= 'a' && v <= 'z') || v == 0xAA || v == 0xB2 ||
               v == 0xB3 || v == 0xB5 || v == 0xB9 || v == 0xBA || (v >= 0xBC && v <= 0xBE) ||
               (v >= 0xC0 && v != 0xD7 && v != 0xF7);
    EXPECT_EQ(IsLatin1LetterOrNumber(static_cast<uint8_t>(v)), yes) << v;
  }
}

}  // namespace
}  // namespace extraer::detail
