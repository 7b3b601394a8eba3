// Random files checked against a parser written separately from this one
// (scripts/gen_parse_cases.py).
#include <gtest/gtest.h>

#include <string>

#include "envfile/env_file.h"

namespace extraer {
namespace {

// Going through uint8_t keeps the index in 0..15 where char is signed; byte 0xE9 gives "e9".
std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out += kDigits[static_cast<uint8_t>(c) >> 4];
    out += kDigits[static_cast<uint8_t>(c) & 0xF];
  }
  return out;
}

std::string FromHex(std::string_view hex) {
  std::string out;
  // Two digits make one byte, so "4142" gives "AB"; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The outcome in the generator's notation.
std::string Outcome(const Result<EnvTable>& table) {
  if (!table.Ok()) return "err:" + Hex(table.GetError().Text());
  // A table holding A=b gives "ok;41,62" and an empty one just "ok". Hex keeps a ";" or "," inside
  // a name or value from looking like a separator.
  std::string out = "ok";
  for (const auto& [name, value] : table.Value().Entries())
    out.append(";").append(Hex(name)).append(",").append(Hex(value));
  return out;
}

struct HexCase {
  const char* file;
  const char* outcome;
};

TEST(ParseEnvText, AgreesWithIndependentParser) {
  const HexCase cases[] = {
#include "parse_cases.inc"
  };
  // Without this floor, an empty include would let the loop pass with nothing checked.
  ASSERT_GE(std::size(cases), 100u);
  for (const HexCase& c : cases) {
    const std::string file = FromHex(c.file);
    SCOPED_TRACE(testing::PrintToString(file));
    EXPECT_EQ(Outcome(ParseEnvText(file)), c.outcome);
  }
}

}  // namespace
}  // namespace extraer
