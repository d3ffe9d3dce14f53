/*
 * Pins how text is repaired into valid UTF-8 and how it is split into the characters a reader
 * would count.
 */
#include <gtest/gtest.h>

#include "computer_use/text.hpp"

namespace text_test {

using namespace computer_use::text;

TEST(Text, RepairUtf8) {
  EXPECT_EQ(repair_utf8("plain"), "plain");
  EXPECT_EQ(repair_utf8("é👍"), "é👍");
  // The literal is split because "b" is a hex digit and would otherwise join the \xff escape.
  EXPECT_EQ(repair_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(repair_utf8("a\xC3"), "a\xEF\xBF\xBD");                  // cut sequence
  // These three bytes would encode U+D800; together they give one U+FFFD, not three.
  EXPECT_EQ(repair_utf8("\xED\xA0\x80x"), "\xEF\xBF\xBDx");           // a surrogate
  EXPECT_EQ(repair_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Text, Graphemes) {
  struct Case {
    const char* text;
    size_t count;
  } cases[] = {
      {"", 0},
      {"Hi!", 3},
      {"e\u0301", 1},                      // combining accent
      {"👍🏽", 1},                          // skin tone
      {"👨‍👩‍👧", 1},                          // joined family
      {"🇩🇪🇫🇷", 2},                         // two flags
      {"a\r\nb", 3},                       // CR LF is one
      {"a\n\nb", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(graphemes(c.text).size(), c.count);
  }
  EXPECT_EQ(graphemes("a\r\nb")[1], "\r\n");
}

}  // namespace text_test
