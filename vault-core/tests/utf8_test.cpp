// UTF-8 of outside text: one table of well-formed and faulty bytes read by
// every check of the module, then the lossy repair's limit and first_chars.
#include "vault_core/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace utf8_test {

namespace {

namespace utf8 = vault_core::utf8;

const std::string R = "\xEF\xBF\xBD";

struct Case {
  std::string in;
  std::optional<std::string> error;  // none: well-formed
  std::string lossy;                 // the repair; the input itself when well-formed
};

const Case kCases[] = {
    {"", std::nullopt, ""},
    {"KM1-ABCD", std::nullopt, "KM1-ABCD"},
    {"plain \xC3\xA9 \xF0\x9F\x94\x91", std::nullopt, "plain \xC3\xA9 \xF0\x9F\x94\x91"},
    // The edges of each length, and of the ranges the lead byte narrows.
    {"\x7F\xC2\x80\xDF\xBF", std::nullopt, "\x7F\xC2\x80\xDF\xBF"},
    {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", std::nullopt, "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
    {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", std::nullopt, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    // Bytes that start nothing.
    {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2", "ab" + R},
    {"\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R},
    {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R + R},
    // Overlong forms.
    {"a\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 1", "a" + R + R},
    {"\xC1\xBF", "invalid utf-8 sequence of 1 bytes from index 0", R + R},
    {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0", R + R},
    {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R},
    {"\xE0\x9F\xBF", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R},
    {"\xF0\x8F\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R + R},
    // Surrogates, high and low.
    {"a\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1", "a" + R + R + R},
    {"\xED\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R},
    // Past U+10FFFF.
    {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R + R},
    // A sequence broken by a byte that does not continue it: one part.
    {"\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 0", R + "("},
    {"k\xF0\x9F\x94x", "invalid utf-8 sequence of 3 bytes from index 1", "k" + R + "x"},
    // Cut off at the end.
    {"\xC3", "incomplete utf-8 byte sequence from index 0", R},
    {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1", "a" + R},
    {"ok \xF0\x9F\x94", "incomplete utf-8 byte sequence from index 3", "ok " + R},
    // Cut off at the end, but the last byte already does not fit: invalid.
    {"\xE0\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R},
    // The first fault is named, not a later one.
    {"\xC3\xA9\xFF\xC3", "invalid utf-8 sequence of 1 bytes from index 2", "\xC3\xA9" + R + R},
};

TEST(Utf8, EveryCheckReadsTheSameFaults) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(utf8::valid(c.in), !c.error);
    EXPECT_EQ(utf8::error_text(c.in), c.error);
    EXPECT_EQ(utf8::lossy(c.in), c.lossy);
    vault_core::SecureString out("x");
    utf8::append_lossy(c.in, out);
    EXPECT_EQ(out.view(), "x" + c.lossy);
    EXPECT_TRUE(utf8::valid(c.lossy));
  }
}

TEST(Utf8, LossyLimitCountsCharactersNotBytes) {
  EXPECT_EQ(utf8::lossy("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(utf8::lossy("\xFF\xFFxyz", 3), R + R + "x");
  EXPECT_EQ(utf8::lossy("abc", 0), "");
  EXPECT_EQ(utf8::lossy("abc", 10), "abc");
}

TEST(Utf8, FirstCharsNeverCutsASequence) {
  const struct {
    std::string in;
    std::size_t n;
    std::string out;
  } cases[] = {
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 9, "abc"},
      {"abc", 0, ""},
      {"", 4, ""},
      {"\xC3\xA9t\xC3\xA9", 1, "\xC3\xA9"},
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},
      {"\xF0\x9F\x94\x91\xE2\x82\xAC!", 2, "\xF0\x9F\x94\x91\xE2\x82\xAC"},
      // Stray continuation bytes go with the character before them; none is
      // taken for no characters.
      {"\x80\x80" "a", 0, ""},
      {"\x80\x80" "a", 1, "\x80\x80"},
      {"a\x80\x80" "b", 1, "a\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::first_chars(c.in, c.n), c.out) << testing::PrintToString(c.in) << " " << c.n;
  }
}

}  // namespace

}  // namespace utf8_test
