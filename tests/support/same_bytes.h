// EXPECT_BYTES_EQ(got, want): equality of two byte strings that, when it
// fails, says where they part instead of printing both (a gmock matcher
// would print every byte of a megabyte of output).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace extraer::testing {

// A gtest predicate formatter: the first differing offset, the two bytes
// there, and both sizes.
inline ::testing::AssertionResult SameBytes(const char* gotExpr, const char* wantExpr, std::string_view got,
                                            std::string_view want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  auto at = [](std::string_view s, size_t k) {
    if (k >= s.size()) return std::string("its end");
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(s[k]));
    return std::string(hex);
  };
  return ::testing::AssertionFailure() << gotExpr << " and " << wantExpr << " differ first at offset " << i << " ("
                                       << at(got, i) << " against " << at(want, i) << "); sizes " << got.size()
                                       << " and " << want.size();
}

}  // namespace extraer::testing

#define EXPECT_BYTES_EQ(got, want) EXPECT_PRED_FORMAT2(::extraer::testing::SameBytes, got, want)
#define ASSERT_BYTES_EQ(got, want) ASSERT_PRED_FORMAT2(::extraer::testing::SameBytes, got, want)
