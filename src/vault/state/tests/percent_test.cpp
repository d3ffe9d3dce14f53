// Percent-encoding of URL parts and form values.
#include <gtest/gtest.h>

#include <string>

#include "vault/state/percent.hpp"

namespace percent_test {

namespace {

// Letters, digits and the four marks - . _ ~ pass unchanged; the other bytes in the table become %
// and two uppercase hex digits. A space therefore gives %20 rather than +, and a two-byte
// character gives two escapes.
TEST(PercentEncode, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c", "a%20b%26c"},
      {"x+y@z.example", "x%2By%40z.example"},
      {"/?#=:%", "%2F%3F%23%3D%3A%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"\n", "%0A"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vault::state::percent_encode(c.in), c.out) << c.in;
  }
}

TEST(PercentEncode, AppendsToWhatIsThere) {
  std::string out = "q=";
  vault::state::percent_encode_into("a b", out);
  EXPECT_EQ(out, "q=a%20b");
  // The same call also appends to a SecureString, keeping the prefix already in it.
  vault_core::SecureString secret("k=");
  vault::state::percent_encode_into("\xC3\xA9", secret);
  EXPECT_EQ(secret.view(), "k=%C3%A9");
}

}  // namespace

}  // namespace percent_test
