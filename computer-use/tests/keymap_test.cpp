/*
 * Pins down how key text becomes a macOS key code plus modifier flags. chord() is strict: it takes
 * modifiers followed by one key and throws ActionError quoting the offending piece.
 * modifier_flags() is lenient: it collects the modifiers it knows and skips the rest. The tables
 * fix the aliases, the case handling and the treatment of stray plus signs.
 */
#include <gtest/gtest.h>

#include "computer_use/errors.hpp"
#include "computer_use/keymap.hpp"

namespace keymap_test {

using namespace computer_use;
using namespace computer_use::keymap;

namespace {

// Returns an empty string when chord() accepts the text. No expected message is empty, so an
// unexpected success still fails the comparison.
std::string error_of(std::string_view text) {
  try {
    chord(text);
  } catch (const ActionError& e) {
    return e.message();
  }
  return "";
}

}  // namespace

// Names and letters ignore case, so "cmd+C" carries no shift, while a shifted symbol such as "!"
// adds it. A final plus after a separator is itself the key: "cmd++" is the "=" key, 24, with
// command and shift. Repeated modifiers or aliases merge into one flag. Note that "delete" means
// backspace (51), but "del" is forward delete (117).
TEST(Keymap, ChordTable) {
  struct Case {
    const char* text;
    uint16_t key;
    uint64_t flags;
  } cases[] = {
      {"Return", 36, 0},
      {"return", 36, 0},
      {"RETURN", 36, 0},
      {"enter", 36, 0},
      {"kp_enter", 76, 0},
      {"cmd+c", 8, kCommand},
      {"CMD+C", 8, kCommand},
      {"cmd+C", 8, kCommand},
      {"cmd+T", 17, kCommand},
      {"cmd+shift+t", 17, kCommand | kShift},
      {"ctrl+alt+delete", 51, kControl | kOption},
      {"ctrl+alt+del", 117, kControl | kOption},
      {"shift+1", 18, kShift},
      {"!", 18, kShift},
      {"cmd++", 24, kCommand | kShift},
      {"cmd+?", 44, kCommand | kShift},
      {"cmd+cmd+a", 0, kCommand},
      {"command+super+a", 0, kCommand},
      {"meta+win+a", 0, kCommand},
      {"option+left", 123, kOption},
      {"opt+arrowleft", 123, kOption},
      {"fn+f1", 122, kFunction},
      {"F5", 96, 0},
      {"f12", 111, 0},
      {"TAB", 48, 0},
      {"space", 49, 0},
      {" ", 49, 0},
      {"backspace", 51, 0},
      {"esc", 53, 0},
      {"page_down", 121, 0},
      {"pageup", 116, 0},
      {"capslock", 57, 0},
      {"minus", 27, 0},
      {"-", 27, 0},
      {"=", 24, 0},
      {"`", 50, 0},
      {"\\", 42, 0},
      {"'", 39, 0},
      {"~", 50, kShift},
      {"\"", 39, kShift},
      {"|", 42, kShift},
      {"z", 6, 0},
      {"9", 25, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(chord(c.text), (Chord{c.key, c.flags}));
  }
}

TEST(Keymap, ChordFailuresNameThePieceAsWritten) {
  EXPECT_EQ(error_of("+"), "empty key in \"+\"");
  EXPECT_EQ(error_of(""), "empty key in \"\"");
  EXPECT_EQ(error_of("cmd+"), "empty key in \"cmd+\"");
  // The last plus is read as the key, which leaves an empty modifier before the separator. A lone
  // "+" instead counts as a missing key.
  EXPECT_EQ(error_of("++"), "unknown modifier \"\" in \"++\"");
  EXPECT_EQ(error_of("cmd++t"), "unknown modifier \"\" in \"cmd++t\"");
  EXPECT_EQ(error_of("hyper+a"), "unknown modifier \"hyper\" in \"hyper+a\"");
  // Lookup ignores case, but the message must keep the caller's spelling.
  EXPECT_EQ(error_of("Hyper+a"), "unknown modifier \"Hyper\" in \"Hyper+a\"");
  EXPECT_EQ(error_of("cmd+é"), "unknown key \"é\" in \"cmd+é\"");
  EXPECT_EQ(error_of("Banana"), "unknown key \"Banana\" in \"Banana\"");
  // Shifted symbols are matched exactly, never after lower-casing a name.
  EXPECT_EQ(error_of("f13"), "unknown key \"f13\" in \"f13\"");
}

TEST(Keymap, ModifierFlags) {
  EXPECT_EQ(modifier_flags("Cmd Shift"), kCommand | kShift);
  EXPECT_EQ(modifier_flags("cmd+shift"), kCommand | kShift);
  // An unknown word is dropped here, where chord() would throw.
  EXPECT_EQ(modifier_flags("cmd+banana"), kCommand);
  EXPECT_EQ(modifier_flags(""), 0u);
  // Spaces and pluses both separate, and the empty pieces between them are ignored.
  EXPECT_EQ(modifier_flags("  ctrl++alt  "), kControl | kOption);
  EXPECT_EQ(modifier_flags("fn opt control"), kFunction | kOption | kControl);
}

}  // namespace keymap_test
