// Lossy UTF-8 repair of outside text, with and without a character limit.
#include <gtest/gtest.h>

#include "vault/state/utf8.hpp"

namespace vault_utf8_test {

namespace {

using vault::lossy_utf8;
using vault::valid_utf8;

const std::string R = "\xEF\xBF\xBD";

TEST(LossyUtf8, EachMaximalInvalidPartBecomesOneReplacement) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x94\x91", "plain \xC3\xA9 \xF0\x9F\x94\x91"},
      {"\xFF", R},
      {"a\xC3", "a" + R},                          // cut off at the end
      {"\xF0\x9F\x94x", R + "x"},                   // a cut 4-byte sequence is one part
      {"\xE2\x82(", R + "("},
      {"\xE0\x80\x80", R + R + R},                  // overlong: the lead alone is invalid
      {"\xED\xA0\x80", R + R + R},                  // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},          // above U+10FFFF
      {"\xC0\xAF", R + R},
      {"\x80\x80", R + R},                          // stray continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
  }
}

TEST(LossyUtf8, LimitCountsCharactersNotBytes) {
  EXPECT_EQ(lossy_utf8("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(lossy_utf8("\xFF\xFFxyz", 3), R + R + "x");
  EXPECT_EQ(lossy_utf8("abc", 0), "");
  EXPECT_EQ(lossy_utf8("abc", 10), "abc");
}

}  // namespace

}  // namespace vault_utf8_test
