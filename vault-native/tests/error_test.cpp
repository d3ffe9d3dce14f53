/*
 * Checks the texts and kinds of native errors, the reading of booleans from a mixed dictionary,
 * and the refusal of passkey identities on this platform. Each test runs a list of cases through a
 * loop and shares no state with the others.
 */
#include <gtest/gtest.h>

#include "vault_native/error.hpp"
#include "vault_native/peer.hpp"

namespace error_test {

using vault_native::Error;
using vault_native::ErrorKind;

TEST(NativeError, DisplayTexts) {
  struct Case {
    Error error;
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {Error::failed("the clipboard refused the text"), ErrorKind::Failed, "the clipboard refused the text"},
      {Error::enclave_unavailable("no public key"), ErrorKind::EnclaveUnavailable,
       "This Mac's Secure Enclave is not available to Telvar: no public key"},
      {Error::cancelled(), ErrorKind::Cancelled, "Touch ID was cancelled or failed."},
      {Error::unsupported(vault_native::kFeatureAutoFill), ErrorKind::Unsupported,
       "AutoFill is not supported on this platform yet"},
      {Error::unsupported(vault_native::kFeatureEmbeddedTouchId), ErrorKind::Unsupported,
       "Touch ID inside the window is not supported on this platform yet"},
      {Error::unsupported(vault_native::kFeaturePasskeys), ErrorKind::Unsupported,
       "passkeys (macOS 14 or later) is not supported on this platform yet"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
  }
  // The numbers are pinned as well as the names, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(ErrorKind::Failed), 0);
  EXPECT_EQ(static_cast<int>(ErrorKind::Unsupported), 3);
}

// Nothing is converted: the integer 1, the real 1.0 and the text "true" give no answer, the same
// as an absent key.
TEST(DictionaryBool, OnlyBooleansAnswer) {
  const vault_native::Dictionary dict = {
      {"CGSSessionScreenIsLocked", true},
      {"kCGSSessionOnConsoleKey", false},
      {"number", std::int64_t{1}},
      {"real", 1.0},
      {"text", std::string("true")},
  };
  EXPECT_EQ(vault_native::dictionary_bool(dict, "CGSSessionScreenIsLocked"), true);
  // The result is an optional holding false, which is not the same as nullopt; test for a value
  // before reading it.
  EXPECT_EQ(vault_native::dictionary_bool(dict, "kCGSSessionOnConsoleKey"), false);
  for (const char* key : {"number", "real", "text", "absent"}) {
    EXPECT_EQ(vault_native::dictionary_bool(dict, key), std::nullopt) << key;
  }
}

TEST(PasskeyIdentities, UnsupportedHere) {
  // The empty list is included because having nothing to store must not count as success.
  for (const auto& list : {std::vector<vault_native::PasskeyIdentity>{},
                           std::vector<vault_native::PasskeyIdentity>{{"example.com", "ann", {1, 2}, {3}, "r1"}}}) {
    auto r = vault_native::platform::passkey_identities_replace(list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "AutoFill is not supported on this platform yet");
  }
}

}  // namespace error_test
