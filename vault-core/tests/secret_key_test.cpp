/*
 * Checks the word list and the three texts a person can type: the Secret Key, the recovery code
 * and the recovery phrase. The parsers forgive differences in case and separators. A Secret Key
 * either parses or fails with a reason, while the code and phrase parsers have a third outcome, an
 * empty result for text that does not look like one. The helpers code_of() and phrase_of() flatten
 * these outcomes into strings, so that one table can list accepted, refused and ignored texts side
 * by side.
 */
#include "vault_core/secret_key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "test_hex.hpp"
#include "vault_core/random.hpp"
#include "vault_core/word_list.hpp"

namespace secret_key_test {

using namespace vault_core;
using namespace vault_core::secret_key;
using vault_core::test::from_hex;
using vault_core::test::run;

namespace {

// The fixed-extent span does not check the length, so b must hold at least 16 bytes.
SecretKey key_of(const Bytes& b) { return SecretKey(std::span<const std::uint8_t, 16>(b.data(), 16)); }

// Gives "parsed" for an accepted text, so that a text accepted by mistake shows up as a mismatch
// in the table.
std::string reason_of(std::string_view text) {
  auto r = SecretKey::parse(text);
  if (r) return "parsed";
  EXPECT_EQ(r.error().kind(), error::Kind::BadSecretKey);
  return r.error().detail();
}

std::string code_of(std::string_view text) {
  auto r = parse_recovery_code(text);
  if (!r) return "error: " + r.error().text();
  // The outer result tells whether parsing failed, the inner optional whether the text was taken
  // as a recovery code at all. *r may be read only after the error check above.
  if (!*r) return "none";
  return std::string((*r)->view());
}

std::string phrase_of(std::string_view text) {
  auto r = parse_recovery_phrase(text);
  if (!r) {
    EXPECT_EQ(r.error().kind(), error::Kind::Plain);
    return "error: " + r.error().text();
  }
  if (!*r) return "none";
  return std::string((*r)->view());
}

const char* kLengthReason = "it should be 28 characters after KM1";
const char* kCharReason = "it contains a character that is not used in Secret Keys";
const char* kBitsReason = "it is not a valid key";
const char* kCheckReason = "a character is mistyped (the check failed)";

// Computed independently (Python) from the definitions of the texts.
const char* kPhrase = "abacus zoom tactics yodel abacus duckling jolly movie unsaid oblong sizzle december";

}  // namespace

TEST(WordList, BuiltInList) {
  EXPECT_EQ(word_list_text().size(), 62144u);
  ASSERT_EQ(WORD_LIST.size(), 7776u);
  EXPECT_EQ(WORD_LIST[0], "abacus");
  EXPECT_EQ(WORD_LIST[7775], "zoom");
  std::vector<std::string_view> hyphenated;
  for (auto w : WORD_LIST) {
    if (w.find('-') != std::string_view::npos) hyphenated.push_back(w);
  }
  EXPECT_EQ(hyphenated, (std::vector<std::string_view>{"drop-down", "felt-tip", "t-shirt", "yo-yo"}));
  // The four hyphenated words are left out: 7776 - 4 = 7772.
  EXPECT_EQ(RECOVERY_WORDS.size(), 7772u);
  EXPECT_EQ(RECOVERY_WORD_SET.size(), 7772u);
  EXPECT_TRUE(RECOVERY_WORD_SET.contains("zoom"));
  EXPECT_FALSE(RECOVERY_WORD_SET.contains("t-shirt"));
  // The set compares exact letters. The phrase parser accepts ABACUS all the same, because typed
  // words are matched without regard to case.
  EXPECT_FALSE(RECOVERY_WORD_SET.contains("Zoom"));
  EXPECT_TRUE(std::is_sorted(RECOVERY_WORDS.begin(), RECOVERY_WORDS.end()));
}

TEST(SecretKey, DisplayKnownAnswers) {
  // Sixteen bytes are 128 bits, written five at a time as 26 characters and followed by two check
  // characters, which makes seven groups of four. Bytes 00 01 02 begin with the bits 00000 00000
  // 00000 10000, the values 0, 0, 0 and 16, shown as 000G.
  const std::pair<Bytes, const char*> cases[] = {
      {run(0, 16), "KM1-000G-40R4-0M30-E209-185G-R38E-1WPH"},
      {Bytes(16, 0xff), "KM1-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZWWB"},
      {Bytes(16, 0x00), "KM1-0000-0000-0000-0000-0000-0000-00QE"},
  };
  for (const auto& [bytes, text] : cases) {
    const SecretKey key = key_of(bytes);
    EXPECT_EQ(key.display().view(), text);
    auto back = SecretKey::parse(text);
    ASSERT_TRUE(back) << text;
    EXPECT_TRUE(*back == key);
  }
}

TEST(SecretKey, ForgivingParse) {
  const SecretKey key = key_of(run(0, 16));
  const char* typed[] = {
      "km1-000g-40r4-0m30-e209-185g-r38e-1wph",
      "KM1000G40R40M30E209185GR38E1WPH",
      "  KM1 000G 40R4\n0M30-E209 185G\tR38E 1WPH \n",
      "000G-40R4-0M30-E209-185G-R38E-1WPH",
      "KM1-OOOG-4OR4-OM3O-E2O9-I85G-R38E-lWPH",  // O for 0, I and l for 1
      "KM1-000G-40R4-0M30-E209-185G-R38E-1WPH\xc2\xa0",  // trailing no-break space
      "Km1--000G--40R4-0M30-E209-185G-R38E-1WPH",
  };
  for (const char* text : typed) {
    auto r = SecretKey::parse(text);
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    EXPECT_TRUE(*r == key) << text;
  }
  for (int i = 0; i < 200; ++i) {
    auto bytes = random::bytes(16);
    ASSERT_TRUE(bytes);
    const SecretKey k(std::span<const std::uint8_t, 16>(bytes->data(), 16));
    auto back = SecretKey::parse(k.display().view());
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == k);
  }
}

TEST(SecretKey, Refusals) {
  // The 26 key characters carry 130 bits for a 128-bit key, so the two lowest bits of the 26th
  // must be zero. W is 28, binary 11100, and passes; X is 29 and Y is 30, and both break the rule.
  // Length is counted in characters, so the two-byte letter is refused as a character and not for
  // its length.
  const std::pair<const char*, const char*> cases[] = {
      {"KM1-000G-40R4-0M30-E209-185G-R38E-1WP", kLengthReason},      // 27
      {"KM1-000G-40R4-0M30-E209-185G-R38E-1WPHH", kLengthReason},    // 29
      {"", kLengthReason},
      {"KM1-000G-40R4-0M30-E209-185G-R38E-1WPU", kCharReason},       // U is never used
      {"KM1-000G-40R4-0M30-E209-185G-R38E-1WP\xc3\xa9", kCharReason},  // one character, two bytes
      {"KM1-000G-40R4-0M30-E209-185G-R38E-1WP_", kCharReason},
      {"KM1-000G-40R4-0M30-E209-185G-R38E-1XPH", kBitsReason},       // 26th value 29: low bits set
      {"KM1-000G-40R4-0M30-E209-185G-R38E-1YPH", kBitsReason},       // 26th value 30
      {"KM1-100G-40R4-0M30-E209-185G-R38E-1WPH", kCheckReason},
      {"KM1-000G-40R4-0M30-E209-185G-R38E-1WPJ", kCheckReason},
      // A key that itself begins K, M, 1 loses them as a prefix when typed bare.
      {"KM10-0000-0000-0000-0000-0000-00P8", kLengthReason},
  };
  for (auto [text, reason] : cases) EXPECT_EQ(reason_of(text), reason) << text;
  // The bits of 9d 02 00 begin 10011 10100 00001 00000, the values 19, 20, 1 and 0, shown as KM10.
  // Typed without the prefix, this key loses its first three characters and only 25 remain. The
  // displayed form has KM1- in front and so avoids that.
  EXPECT_EQ(key_of(from_hex("9d020000000000000000000000000000")).display().view(),
            "KM1-KM10-0000-0000-0000-0000-0000-00P8");
  EXPECT_EQ(SecretKey::parse("KM1-000G").error().text(),
            "That doesn't look like a Secret Key: it should be 28 characters after KM1");

  // Every single-character change is caught unless the check matches by chance.
  const std::string good = "KM1-000G-40R4-0M30-E209-185G-R38E-1WPH";
  int caught = 0, total = 0;
  // Starts behind "KM1-". The 28 characters with 31 replacements each give 868 typos, the check
  // characters included.
  for (std::size_t i = 4; i < good.size(); ++i) {
    if (good[i] == '-') continue;
    for (char c : std::string_view("0123456789ABCDEFGHJKMNPQRSTVWXYZ")) {
      if (c == good[i]) continue;
      std::string typo = good;
      typo[i] = c;
      ++total;
      const std::string reason = reason_of(typo);
      // A typo in the 26th character can already break the zero-bits rule, so both reasons count
      // as caught.
      if (reason == kCheckReason || reason == kBitsReason) ++caught;
    }
  }
  // The integer division 868 / 256 gives 3, so at least 865 typos must be refused.
  EXPECT_GE(caught, total - total / 256);
}

TEST(RecoveryCode, ParseAndCanonicalForm) {
  const char* canonical = "RC1-012345-6789AB-CDEFGH-JKMNPQ-RSTV6N";
  // With the RC1 mark a fault is an error that names its reason. Without the mark the same faults
  // give an empty result, so ordinary text is not reported as a mistyped code. The canonical form
  // has the mark and groups of six even when the typed text had neither.
  const std::pair<const char*, std::string> cases[] = {
      {canonical, canonical},
      {"rc1 012345 6789ab cdefgh jkmnpq rstv6n", canonical},
      {"Rc1-O12345-6789AB-CDEFGH-JKMNPQ-RSTV6N", canonical},  // O read as 0
      {"0i2345 6789ab cdefgh jkmnpq rstv6n", canonical},      // unmarked, i read as 1
      {"012345-6789AB-CDEFGH-JKMNPQ-RSTV6P", "none"},          // unmarked, check fails
      {"012345-6789AB-CDEFGH-JKMNPQ-RSTV6", "none"},           // unmarked, 29 characters
      {"012345-6789AB-CDEFGH-JKMNPQ-RSTV6U", "none"},          // unmarked, U
      {"correct horse battery staple", "none"},
      {"RC1-012345-6789AB-CDEFGH-JKMNPQ-RSTV6",
       "error: That doesn't look like a Secret Key: a recovery code has 30 characters after RC1"},
      {"RC1-012345-6789AB-CDEFGH-JKMNPQ-RSTV6U",
       "error: That doesn't look like a Secret Key: the recovery code contains a character it never uses"},
      {"RC1-012345-6789AB-CDEFGH-JKMNPQ-RSTV6P",
       "error: That doesn't look like a Secret Key: a character of the recovery code is mistyped (the check "
       "failed)"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(code_of(text), want) << text;
}

TEST(RecoveryPhrase, KnownPhraseAndItsSecretKey) {
  EXPECT_EQ(phrase_of(kPhrase), kPhrase);
  const SecretKey key = phrase_secret_key(kPhrase);
  // The first 20 bits, hex 483fe, split into the values 9, 0, 31 and 30, which appear as 90ZY in
  // the displayed key.
  EXPECT_EQ(to_hex(key.bytes()), "483febaee3e0facae549dbf4445c4ab8");
  EXPECT_EQ(key.display().view(), "KM1-90ZY-QBQ3-W3XC-NSA9-VFT4-8Q2A-Q0Y5");
}

TEST(RecoveryPhrase, NewPhrasesParseBack) {
  for (int i = 0; i < 50; ++i) {
    auto p = recovery_phrase();
    ASSERT_TRUE(p);
    const auto words = phrase_words(p->view());
    ASSERT_EQ(words.size(), 12u);
    for (const auto& w : words) EXPECT_TRUE(RECOVERY_WORD_SET.contains(w.view())) << w.view();
    // Twelve words from the list are not enough, since the parser also refuses words that do not
    // fit together. New phrases have to pass that check too.
    EXPECT_EQ(phrase_of(p->view()), p->view());
  }
}

TEST(RecoveryPhrase, ForgivingParse) {
  const char* typed[] = {
      "1. abacus 2. zoom 3. tactics 4. yodel 5. abacus 6. duckling\n7. jolly 8. movie 9. unsaid 10. oblong "
      "11. sizzle 12. december",
      "abacus, zoom; tactics, \"yodel\" (abacus) duckling. jolly movie unsaid oblong sizzle december.",
      "ABACUS Zoom TACTICS yodel abacus duckling jolly movie unsaid oblong sizzle DECEMBER",
      "(1) abacus (2) zoom (3) tactics (4) yodel (5) abacus (6) duckling (7) jolly (8) movie (9) unsaid (10) "
      "oblong (11) sizzle (12) december",
      "  abacus\tzoom\u3000tactics  yodel abacus duckling jolly movie unsaid oblong sizzle december  ",
  };
  // Numbering, punctuation, letter case and blanks such as U+3000 all disappear, which leaves
  // lower-case words joined by single spaces.
  for (const char* text : typed) EXPECT_EQ(phrase_of(text), kPhrase) << text;
}

TEST(RecoveryPhrase, Messages) {
  const std::string misfit =
      "error: The words do not fit together: one is mistyped, or two are in the wrong order. Check them against "
      "your Emergency Kit.";
  // Text that does not look like a phrase gives none, even with exactly twelve words. The word
  // count is checked ahead of the spelling: xqzt and vwpk are unknown, yet the message is about
  // having 8 words. An unknown word is then named by its position, counted from 1, and the check
  // that the words fit together comes last. A hyphen does not split a word, so t-shirt is word 3
  // and the count stays 12.
  const std::pair<const char*, std::string> cases[] = {
      // Eight words, six of them recovery words: phrase-like.
      {"abacus zoom tactics yodel abacus duckling xqzt vwpk", "error: A recovery phrase has 12 words. This has 8."},
      // Seven recovery words alone are not more than seven words.
      {"abacus zoom tactics yodel abacus duckling jolly", "none"},
      {"abacus zoom tactics yodel abacus duckling jolly movie unsaid oblong sizzle december zoom",
       "error: A recovery phrase has 12 words. This has 13."},
      {"abacus zoom tactics yodel abacsu duckling jolly movie unsaid oblong sizzle december",
       "error: Word 5 is not one of the recovery words. Check its spelling."},
      {"abacus zoom t-shirt yodel abacus duckling jolly movie unsaid oblong sizzle december",
       "error: Word 3 is not one of the recovery words. Check its spelling."},
      // Full lower case: "İ" becomes "i" and a combining dot, not a plain "i".
      {"abacus zoom tactics yodel abacus duckling jolly movie unsaid oblong s\u0130zzle december",
       "error: Word 11 is not one of the recovery words. Check its spelling."},
      {"the quick brown fox jumps over the lazy dog and then sleeps", "none"},
      {"please remember to buy milk eggs bread and cheese before friday evening", "none"},
      {"", "none"},
      // Two words swapped, and one wrong word.
      {"abacus tactics zoom yodel abacus duckling jolly movie unsaid oblong sizzle december", misfit},
      {"abacus zoom tactics yodel abacus duckling jolly movie unsaid oblong sizzle cable", misfit},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(phrase_of(text), want) << text;
}

}  // namespace secret_key_test
