/*
 * Pins the user-visible text and kind of each error constructor listed here, and checks that the
 * secure containers keep their contents when they grow, move or are copied. The two parts share no
 * state.
 */
#include "vault_core/error.hpp"
#include "vault_core/secure.hpp"

#include <gtest/gtest.h>

namespace error_test {

using vault_core::Error;
using vault_core::error::Kind;

TEST(Error, DisplayTexts) {
  struct Case {
    Error error;
    Kind kind;
    const char* text;
  };
  // unlock, decrypt and no_random take no detail and have a fixed sentence; plain shows its
  // argument alone, and the others put a prefix before it.
  const Case cases[] = {
      {Error::unlock(), Kind::Unlock, "That master password and Secret Key don't unlock this account."},
      {Error::bad_secret_key("wrong length"), Kind::BadSecretKey, "That doesn't look like a Secret Key: wrong length"},
      {Error::plain("A whole sentence."), Kind::Plain, "A whole sentence."},
      {Error::decrypt(), Kind::Decrypt, "Decryption failed: the data is damaged or was not encrypted for this key."},
      {Error::signature("membership"), Kind::Signature, "A signature did not verify: membership"},
      {Error::invalid("padding too short"), Kind::Invalid, "Invalid vault data: padding too short"},
      {Error::kdf("bad parameters"), Kind::Kdf, "Password hashing failed: bad parameters"},
      {Error::backup("x"), Kind::Backup, "Backup: x"},
      {Error::import("y"), Kind::Import, "Import: y"},
      {Error::no_random(), Kind::NoRandom, "No secure random numbers are available on this machine."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
  }
  // Pins the numeric value too, so inserting a kind that shifts NoRandom fails here.
  EXPECT_EQ(static_cast<int>(Kind::NoRandom), 9);
}

TEST(SecureBytes, KeepsContentsAcrossGrowthAndMoves) {
  vault_core::SecureBytes a;
  // The cast keeps the low eight bits, so element 999 holds 999 - 768 = 231.
  for (int i = 0; i < 1000; ++i) a.push_back(static_cast<std::uint8_t>(i));
  vault_core::SecureBytes b = std::move(a);
  ASSERT_EQ(b.size(), 1000u);
  EXPECT_EQ(b[999], static_cast<std::uint8_t>(999));
  vault_core::SecureString s("short");
  // A copy, not a move: t must read the same text as s.
  vault_core::SecureString t = s;
  EXPECT_EQ(t.view(), "short");
}

}  // namespace error_test
