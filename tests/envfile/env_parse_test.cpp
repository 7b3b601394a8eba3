#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "envfile/env_file.h"

namespace extraer {
namespace {

using Defs = std::deque<std::pair<std::string, std::string>>;

struct ParseCase {
  std::string file;
  Defs defines;  // the whole table, in order of first definition
};

void ExpectTable(const std::string& file, const Defs& defines) {
  Result<EnvTable> table = ParseEnvText(file);
  ASSERT_TRUE(table.Ok()) << table.GetError().Text();
  EXPECT_EQ(table.Value().Entries(), defines);
}

// One small file per syntax rule (each case is a whole .env file).
TEST(ParseEnvText, EachSyntaxRule) {
  const std::vector<ParseCase> cases = {
      {"A=hello", {{"A", "hello"}}},
      {"export B = two words   ", {{"B", "two words"}}},
      {"C: yaml style", {{"C", "yaml style"}}},
      {"D=x # note", {{"D", "x"}}},
      {"E=x#y", {{"E", "x#y"}}},
      {"F=a #b #c", {{"F", "a #b"}}},
      {"G= # not a comment", {{"G", "# not a comment"}}},
      {"A=hello\nH='single $A \\n'", {{"A", "hello"}, {"H", "single $A \\n"}}},
      {R"(I="line1\nline2")", {{"I", "line1\nline2"}}},
      {R"(J="say \"hi\"")", {{"J", "say \"hi\""}}},
      {"A=hello\n"
       R"(K="\$A and $A")",
       {{"A", "hello"}, {"K", "$A and hello"}}},
      {"A=hello\nL=${A}_x\nL2=$A_x", {{"A", "hello"}, {"L", "hello_x"}, {"L2", "x"}}},
      {"M=$lower ${lower}", {{"M", "$lower ${lower}"}}},
      {R"(O=C:\dir\n)", {{"O", R"(C:\dir\n)"}}},
      {R"(P="a\\b")", {{"P", R"(a\b)"}}},
      {"A=hello\n"
       R"(U=a\$A)",
       {{"A", "hello"}, {"U", "a$A"}}},
      {"A=hello\nZ=$A}x ${A x", {{"A", "hello"}, {"Z", "hellox hello x"}}},
      {"A=1\nA=$A-2", {{"A", "1-2"}}},
      {"B=$A\nA=1", {{"B", ""}, {"A", "1"}}},
      {R"(Q="x" R=y)", {{"Q", "x"}, {"R", "y"}}},
      {"Y:a=b", {{"Y", "a=b"}}},
      {"a.b=1", {{"a.b", "1"}}},
      {"MY VAR=1", {{"MY VAR", "1"}}},
      {"=value", {{"", "value"}}},  // parsed, but never set by the merge
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.file);
    ExpectTable(c.file, c.defines);
  }
}

TEST(ParseEnvText, EdgeCases) {
  const std::vector<ParseCase> cases = {
      // Nothing to define.
      {"", {}},
      {"\n\n  \t\n", {}},
      {"# only a comment", {}},
      {"# one\n\n   # two\n", {}},
      {"FOO", {}},  // a name with no separator at the very end
      {"A=1\nFOO BAR", {{"A", "1"}}},
      {"export", {}},
      {"A=1\nexport", {{"A", "1"}}},
      // "export" is a prefix only when a blank character follows it.
      {"export=1", {{"export", "1"}}},
      {"exportFOO=1", {{"exportFOO", "1"}}},
      {"export\tA=1", {{"A", "1"}}},
      {"export \xC2\xA0 A=1", {{"A", "1"}}},
      // A name defined twice; the statement between sees the first value.
      {"A=1\nB=$A\nA=2", {{"A", "2"}, {"B", "1"}}},
      // The process environment is not consulted during the parse.
      {"X=$HOME/data", {{"X", "/data"}}},
      // Separators, empty values, trailing white space in names.
      {"A=\nB=2", {{"A", ""}, {"B", "2"}}},
      {"A:", {{"A", ""}}},
      {"A \t =1", {{"A", "1"}}},
      {"X\xC2\xA0=1", {{"X", "1"}}},  // U+00A0 is white space: trimmed
      {"X\xA0=1", {{"X\xA0", "1"}}},  // a lone 0xA0 byte is no character: kept
      {"\xE3\x80\x80"
       "A=1",
       {{"A", "1"}}},  // U+3000 between statements
      {"\xC2\x85"
       "A=1",
       {{"A", "1"}}},                     // U+0085 between statements
      {"caf\xE9=1", {{"caf\xE9", "1"}}},  // Latin-1 letter bytes are name bytes
      // Unquoted values: re-encoding, comments, blank trimming.
      {"A=caf\xE9\n", {{"A", "caf\xEF\xBF\xBD"}}},
      {"A=\"caf\xE9\"", {{"A", "caf\xE9"}}},
      {"A='caf\xE9'", {{"A", "caf\xE9"}}},
      {"A=x\t# c", {{"A", "x"}}},
      {"A=x\xC2\xA0# c", {{"A", "x"}}},
      {"A=x\xA0# c", {{"A", "x\xEF\xBF\xBD# c"}}},  // the lone byte is U+FFFD, not a blank
      {"A=   #x", {{"A", "#x"}}},
      {"A= \xC2\xA0value\xC2\xA0\t ", {{"A", "value"}}},
      {"A=a b  c", {{"A", "a b  c"}}},
      {std::string("A=x\0y", 5), {{"A", std::string("x\0y", 3)}}},
      // Carriage returns.
      {"A=1\r\nB=\"x\r\ny\"\r\n", {{"A", "1"}, {"B", "x\ny"}}},
      {"A=1\rB=2\n", {{"A", "1"}, {"B", "2"}}},  // a lone CR ends an unquoted value
      {"A=\rB=2\n", {{"A", "B=2"}}},             // ...but right after the separator it is a blank
      {"# c\rA=1\nB=2", {{"B", "2"}}},           // ...and it does not end a comment
      {"A=1\r\r\nB=2", {{"A", "1"}, {"B", "2"}}},
      // Quoted values.
      {"A=\"line1\nline2\"\n", {{"A", "line1\nline2"}}},
      {"A='line1\nline2'", {{"A", "line1\nline2"}}},
      {R"(T="a\"")", {{"T", "a\""}}},
      {R"(T='a\'b')", {{"T", R"(a\'b)"}}},
      {"S=\"a\\\\\"\nB=\"", {{"S", "a\\\"\nB="}}},  // an escaped backslash does not close
      {R"(A="it's" B='say "x"')", {{"A", "it's"}, {"B", "say \"x\""}}},
      {"A=\"x\" # note\nB=2", {{"A", "x"}, {"B", "2"}}},
      {"A=\"\"", {{"A", ""}}},
      {"A=''", {{"A", ""}}},
      // Escapes in double quotes.
      {R"(A="a\tb\'c\é\\x")", {{"A", "atb'c\xC3\xA9\\x"}}},
      {R"(A="\r")", {{"A", "\r"}}},
      {"A=\"x\\\ny\"", {{"A", "x\ny"}}},
      {"A=\"\\\xE9\"", {{"A", "\xE9"}}},  // an invalid byte is one character on its own
      {"A=hello\n"
       R"(B="\\$A")",
       {{"A", "hello"}, {"B", "$A"}}},
      // Expansion.
      {"A=hello\nB=$(A)", {{"A", "hello"}, {"B", "$(A)"}}},
      {"A=hello\n"
       R"(B=\$(A))",
       {{"A", "hello"}, {"B", "$(A)"}}},
      {"A=hello\nB=\"$(A) ${A}\"", {{"A", "hello"}, {"B", "$(A) hello"}}},
      {"A=hello\n"
       R"(B=\${A} \$A})",
       {{"A", "hello"}, {"B", "${A} $A}"}}},
      {"A=hello\nB=$A$A", {{"A", "hello"}, {"B", "hellohello"}}},
      {"B=cost $ 5 ${ $} ${}", {{"B", "cost $ 5 ${ $} ${}"}}},
      {"A=$\nB=a$", {{"A", "$"}, {"B", "a$"}}},
      {"A=x\nB=\\\\$A", {{"A", "x"}, {"B", "\\$A"}}},  // unquoted: one backslash is taken
      {"A=$B\nB=$A", {{"A", ""}, {"B", ""}}},
      {"A1_=v\nB=${A1_}-$A1_", {{"A1_", "v"}, {"B", "v-v"}}},
      {"A=x\nB='$A'", {{"A", "x"}, {"B", "$A"}}},
      {"A=$A", {{"A", ""}}},
      // The value "#" check and order of first definition.
      {"B=1\nA=2\nB=3", {{"B", "3"}, {"A", "2"}}},
      {"MY VAR =1 ", {{"MY VAR", "1"}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.file));
    ExpectTable(c.file, c.defines);
  }
}

struct ErrorCase {
  std::string file;
  std::string error;
};

TEST(ParseEnvText, ErrorTexts) {
  const std::vector<ErrorCase> cases = {
      {"MY-VAR=1\n", R"(unexpected character "-" in variable name near "MY-VAR=1\n")"},
      // The rest of the whole file, not only the line.
      {"A=1\nB-C=2\nD=3\n", R"(unexpected character "-" in variable name near "B-C=2\nD=3\n")"},
      // After a skipped export prefix.
      {"export  MY/VAR=1", R"(unexpected character "/" in variable name near "MY/VAR=1")"},
      {"export\n", R"(unexpected character "\n" in variable name near "export\n")"},
      // A byte order mark: 0xEF is a name byte, 0xBB is shown as the character U+00BB.
      {"\xEF\xBB\xBF"
       "A=1\n",
       R"(unexpected character "»" in variable name near "\ufeffA=1\n")"},
      {std::string("A\0=1", 4), R"(unexpected character "\x00" in variable name near "A\x00=1")"},
      {"A\x80=1", R"(unexpected character "\u0080" in variable name near "A\x80=1")"},
      {"\xE2\x80\x8B"
       "A=1",
       R"(unexpected character "\u0080" in variable name near "\u200bA=1")"},
      {"FOO\n", R"(unexpected character "\n" in variable name near "FOO\n")"},
      {"A=1\nFOO\n", R"(unexpected character "\n" in variable name near "FOO\n")"},
      {"A=\"x\"y\n", R"(unexpected character "\n" in variable name near "y\n")"},
      {"A=\"x\" $B=1", R"(unexpected character "$" in variable name near "$B=1")"},
      {"\"A\"=1", R"(unexpected character "\"" in variable name near "\"A\"=1")"},
      {"A\\B=1", R"(unexpected character "\\" in variable name near "A\\B=1")"},
      {"A#=1", R"(unexpected character "#" in variable name near "A#=1")"},
      {"A\x7F=\t\a", R"(unexpected character "\x7f" in variable name near "A\x7f=\t\a")"},
      {"A\xC2\xAB=\xE9t\xC3\xA9", R"(unexpected character "«" in variable name near "A«=\xe9té")"},
      // The file ends with "export" and blank characters only.
      {"export ", "zero length string"},
      {"A=1\nexport \t\xC2\xA0", "zero length string"},
      // No closing quote: the text from the opening quote to the line end.
      {"S=\"a\\\\\"\nB=2\n", R"(unterminated quoted value "a\\")"},
      {"A='abc\ndef", "unterminated quoted value 'abc"},
      {"A=\"abc", "unterminated quoted value \"abc"},
      {"A=\"x\xE9\\\"\r\n", "unterminated quoted value \"x\xE9\\\""},
      {"A='", "unterminated quoted value '"},
      {"A=1\nB=2\nC=\"", "unterminated quoted value \""},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.file));
    Result<EnvTable> table = ParseEnvText(c.file);
    ASSERT_FALSE(table.Ok());
    EXPECT_EQ(table.GetError().Text(), c.error);
  }
}

// Every byte between two name letters: name bytes and blank bytes stay in the
// name, "=" and ":" separate, anything else is refused and named.
TEST(ParseEnvText, NameScanJudgesEachByte) {
  const std::string nameBytes =
      "._0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
      "\xAA\xB2\xB3\xB5\xB9\xBA\xBC\xBD\xBE";
  const std::string blankBytes = "\x09\x0B\x0C\x0D\x20\x85\xA0";
  for (int v = 0; v < 256; ++v) {
    const char b = static_cast<char>(v);
    const uint8_t u = static_cast<uint8_t>(v);
    SCOPED_TRACE(v);
    const bool latin1Letter = (u >= 0xC0 && u != 0xD7 && u != 0xF7);
    const std::string file = std::string("A") + b + "B=1";
    Result<EnvTable> table = ParseEnvText(file);
    if (b == '=' || b == ':') {
      ASSERT_TRUE(table.Ok());
      EXPECT_EQ(table.Value().Entries(), (Defs{{"A", "B=1"}}));
    } else if (nameBytes.find(b) != std::string::npos || blankBytes.find(b) != std::string::npos || latin1Letter) {
      ASSERT_TRUE(table.Ok()) << table.GetError().Text();
      EXPECT_EQ(table.Value().Entries(), (Defs{{std::string("A") + b + "B", "1"}}));
    } else {
      ASSERT_FALSE(table.Ok());
      EXPECT_EQ(table.GetError().Text().rfind("unexpected character ", 0), 0u) << table.GetError().Text();
    }
  }
}

// Large inputs stay linear: many statements and a long quoted value.
TEST(ParseEnvText, ManyStatements) {
  std::string file;
  for (int i = 0; i < 20000; ++i) {
    file.append("V").append(std::to_string(i % 5000)).append("=$V");
    file.append(std::to_string((i + 1) % 5000)).append("x\n");
  }
  file.append("L=\"").append(size_t{1} << 20, 'q').append("\"\n");
  Result<EnvTable> table = ParseEnvText(file);
  ASSERT_TRUE(table.Ok());
  EXPECT_EQ(table.Value().Size(), 5001u);
  EXPECT_EQ(table.Value().Find("L")->size(), size_t{1} << 20);
}

}  // namespace
}  // namespace extraer

namespace extraer {
namespace {

// The example file of docs/envfile.md means what the guide says it means.
TEST(ParseEnvText, UserGuideExampleFile) {
  const std::string file =
      "# Where the archives are and where they go\n"
      "RAR_FOLDER=/srv/incoming\n"
      "export OUTPUT_DIR = /srv/extracted     # blanks around the value are trimmed\n"
      "TZ: Europe/Madrid                      # \"NAME: value\" works too\n"
      "BASE=/srv\n"
      "RAR_FOLDER=${BASE}/incoming       # /srv/incoming\n"
      "OUTPUT_DIR=\"$BASE/out\"            # /srv/out\n"
      "PRICE='costs $5'                  # single quotes: literal\n"
      "NOTE=\"literal \\$BASE\"             # literal $BASE\n"
      "GREETING=\"line one\\nline two\"     # two lines\n"
      "X=$(whoami)\n"
      "DIR=C:\\temp\\\n";
  ExpectTable(file, {{"RAR_FOLDER", "/srv/incoming"},
                     {"OUTPUT_DIR", "/srv/out"},
                     {"TZ", "Europe/Madrid"},
                     {"BASE", "/srv"},
                     {"PRICE", "costs $5"},
                     {"NOTE", "literal $BASE"},
                     {"GREETING", "line one\nline two"},
                     {"X", "$(whoami)"},
                     {"DIR", "C:\\temp\\"}});
}

}  // namespace
}  // namespace extraer

namespace extraer {
namespace {

// References cannot make the table grow without bound. The bound is 256 MiB;
// the cases run against 1 MiB, as filling 256 MiB takes seconds and 0.5 GB,
// so the first line is what ties the real bound to its documented size.
TEST(ParseEnvText, RunawayReferencesAreRefused) {
  EXPECT_EQ(kMaxEnvValueBytes, uint64_t{256} << 20);
  constexpr uint64_t kLimit = uint64_t{1} << 20;
  std::string doubling = "A=\"" + std::string(1024, 'a') + "\"\n";
  for (int i = 0; i < 20; ++i) doubling += "A=$A$A\n";  // 1 KiB doubled 20 times is 1 GiB
  std::string copies = "A='" + std::string(size_t{64} << 10, 'a') + "'\n";
  for (int i = 0; i < 20; ++i) copies.append("B").append(std::to_string(i)).append("=\"$A\"\n");  // 21 x 64 KiB
  std::string wide = "A=" + std::string(size_t{64} << 10, 'a') + "\nB=$A$A$A$A$A$A$A$A$A$A$A$A$A$A$A$A$A\n";
  for (const std::string& file : {doubling, copies, wide}) {
    Result<EnvTable> table = detail::ParseEnvTextWithin(file, kLimit);
    ASSERT_FALSE(table.Ok());
    EXPECT_EQ(table.GetError().Text(), "definitions too large (more than 1 MiB)");
  }
  // Right at the bound is fine, and replacing a value gives its room back.
  std::string replacing = "A=\"" + std::string(size_t{256} << 10, 'a') + "\"\n";
  for (int i = 0; i < 5; ++i) replacing += "B=$A$A$A\n";  // 3.75 MiB copied, within the 4 MiB of copies
  Result<EnvTable> table = detail::ParseEnvTextWithin(replacing, kLimit);
  ASSERT_TRUE(table.Ok()) << table.GetError().Text();
  EXPECT_EQ(table.Value().ValueBytes(), kLimit);
}

// A value replaced by a copy of itself keeps the held bytes where they were,
// so 27 lines that double a value to 128 MiB and then A=$A over and over (a
// file of 3 KB) once copied 128 MiB per 5-byte line for a minute. What
// references copy over the whole parse is bounded: 1 GiB, four times the
// bound on held bytes; the cases run against 1 MiB held, 4 MiB copied.
TEST(ParseEnvText, CopiesByReferencesAreBoundedOverTheParse) {
  EXPECT_EQ(EnvCopyLimit(kMaxEnvValueBytes), uint64_t{1} << 30);
  constexpr uint64_t kLimit = uint64_t{1} << 20;
  const std::string tooMuch = "expansions too large (more than 4 MiB in all)";
  // Doubling to 512 KiB copies 1023 KiB; then 6 copies of 512 KiB fit in
  // the 4 MiB, the 7th does not.
  std::string doubling = "A=a\n";
  for (int i = 0; i < 19; ++i) doubling += "A=$A$A\n";
  struct Case {
    const char* label;
    std::string file;
    bool ok;
  } cases[] = {
      {"doubling, then 6 copies",
       doubling +
           [] {
             std::string s;
             for (int i = 0; i < 6; ++i) s += "A=$A\n";
             return s;
           }(),
       true},
      {"doubling, then copies without end",
       doubling +
           [] {
             std::string s;
             for (int i = 0; i < 1000; ++i) s += "A=$A\n";
             return s;
           }(),
       false},
      // Exactly the 4 MiB in copies of 1 KiB, in both kinds of value, then
      // one byte more.
      {"4 MiB in 4096 copies",
       "K='" + std::string(1024, 'k') + "'\n" +
           [] {
             std::string s;
             for (int i = 0; i < 4096; ++i) s += i % 2 ? "B=$K\n" : "B=\"${K}\"\n";
             return s;
           }(),
       true},
      {"4 MiB and one byte",
       "K='" + std::string(1024, 'k') + "'\nO=o\n" +
           [] {
             std::string s;
             for (int i = 0; i < 4096; ++i) s += "B=$K\n";
             return s + "B=$O\n";
           }(),
       false},
      // Only what references copy counts: escaped references and text copy
      // nothing of the table.
      {"escaped references",
       "K='" + std::string(1024, 'k') + "'\n" +
           [] {
             std::string s;
             for (int i = 0; i < 8192; ++i) s += "B=\\$K " + std::string(1024, 't') + "\n";
             return s;
           }(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<EnvTable> table = detail::ParseEnvTextWithin(c.file, kLimit);
    EXPECT_EQ(table.Ok(), c.ok);
    if (!table.Ok()) {
      EXPECT_EQ(table.GetError().Text(), c.ok ? "" : tooMuch);
    }
  }
}

}  // namespace
}  // namespace extraer
