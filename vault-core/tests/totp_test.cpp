/*
 * Checks one-time codes and the reading of the secrets and links behind them. Some tests fill a
 * Totp by hand and compare code_at(), which returns the code and the seconds it has left, with
 * published vectors. The others run text through Totp::parse() and compare the fields or the error
 * detail. Error details are matched word for word, so rewording one in the parser breaks rows
 * here.
 */
#include "vault_core/totp.hpp"

#include "vault_core/bytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace totp_test {

using namespace vault_core;
using totp::Algorithm;

namespace {

// Sets the fields directly, so no check of Totp::parse() runs, and the secret is the raw ASCII
// bytes of the key, not decoded base32.
Totp make(std::string_view key, Algorithm alg, std::uint32_t digits, std::uint64_t period) {
  Totp t;
  t.secret = SecureBytes(vault_core::as_bytes(key));
  t.algorithm = alg;
  t.digits = digits;
  t.period = period;
  return t;
}

// Folds success and failure into one string, so a table row can hold either as its expected value.
std::string detail(const Result<Totp>& r) { return r ? std::string("ok") : r.error().detail(); }

}  // namespace

// RFC 6238 Appendix B.
TEST(Totp, Rfc6238Vectors) {
  // Each key is as long as the digest of its hash: 20 bytes for SHA1, 32 for SHA256, 64 for
  // SHA512.
  const std::string k20 = "12345678901234567890";
  const std::string k32 = "12345678901234567890123456789012";
  const std::string k64 = "1234567890123456789012345678901234567890123456789012345678901234";
  struct Row {
    std::uint64_t t;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  };
  // Time 59 with period 30 is counter 1. 1111111109 and 1111111111 lie on two sides of a step, as
  // 1111111110 is 30 times 37037037, and 20000000000 no longer fits in 32 bits.
  const std::vector<Row> rows = {
      {59, "94287082", "46119246", "90693936"},
      {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"},
      {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
      {20000000000, "65353130", "77737706", "47863826"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(make(k20, Algorithm::SHA1, 8, 30).code_at(r.t).first, r.sha1) << r.t;
    EXPECT_EQ(make(k32, Algorithm::SHA256, 8, 30).code_at(r.t).first, r.sha256) << r.t;
    EXPECT_EQ(make(k64, Algorithm::SHA512, 8, 30).code_at(r.t).first, r.sha512) << r.t;
  }
}

// RFC 4226 Appendix D: HOTP is TOTP with period 1 and counter = t.
TEST(Totp, Rfc4226Vectors) {
  const std::vector<std::string> codes = {"755224", "287082", "359152", "969429", "338314",
                                          "254676", "287922", "162583", "399871", "520489"};
  const Totp t = make("12345678901234567890", Algorithm::SHA1, 6, 1);
  for (std::uint64_t c = 0; c < codes.size(); ++c) EXPECT_EQ(t.code_at(c).first, codes[c]) << c;
}

TEST(Totp, RemainingSecondsAndLeadingZeros) {
  const Totp t = make("12345678901234567890", Algorithm::SHA1, 6, 30);
  // The second value is the time left in the step: 59 is one second before the next, and a time on
  // the boundary gives the full 30, not 0.
  EXPECT_EQ(t.code_at(59).second, 1u);
  EXPECT_EQ(t.code_at(60).second, 30u);
  EXPECT_EQ(t.code_at(61).second, 29u);
  // Counter 1 of the RFC 4226 key at 6 digits is 287082; counter 6 is below 10^6 / 3.
  const Totp hotp = make("12345678901234567890", Algorithm::SHA1, 6, 1);
  bool saw_leading_zero = false;
  for (std::uint64_t c = 0; c < 2000; ++c) {
    const auto code = hotp.code_at(c).first;
    // A code below 100000 has to be padded with zeros; without the padding this stops the test at
    // the first such counter.
    ASSERT_EQ(code.size(), 6u);
    saw_leading_zero |= code[0] == '0';
  }
  EXPECT_TRUE(saw_leading_zero);
}

TEST(Totp, BareSecrets) {
  const auto plain = Totp::parse("JBFHX9CSUMMI2IFV");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->period, 30u);
  EXPECT_EQ(plain->digits, 6u);
  EXPECT_EQ(plain->algorithm, Algorithm::SHA1);
  for (const char* same : {"jbswy3dpehpk3pxp", "  JBSW Y3DP-EHPK\t3PXP  ", "JBFHX9CSUMMI2IFV====",
                           "jbsw-y3dp-ehpk-3pxp\u00a0"}) {
    const auto t = Totp::parse(same);
    ASSERT_TRUE(t) << same;
    EXPECT_EQ(t->secret, plain->secret) << same;
  }
  // M is 12 and Y is 24, or 01100 11000 in bits: the first eight are 0x66, "f", and the two left
  // over are dropped.
  EXPECT_EQ(Totp::parse("MY")->secret, SecureBytes{'f'});
  // Lengths 1, 3 and 6 cannot hold whole bytes: three letters are 15 bits, one byte and seven
  // over. The digits 1 and 8 are outside the alphabet, which has only 2 to 7.
  for (const char* bad : {"A", "ABC", "ABCDEF", "ABCDEFGH1", "ABCDEFG8", "ÄBCDEFGH"})
    EXPECT_EQ(detail(Totp::parse(bad)), "the TOTP secret is not valid base32") << bad;
  EXPECT_EQ(detail(Totp::parse("==--=")), "empty TOTP secret");
  EXPECT_EQ(detail(Totp::parse("")), "empty TOTP secret");
  // Counter-based links are read as bare secrets.
  EXPECT_EQ(detail(Totp::parse("otpauth://hotp/x?secret=JBFHX9CSUMMI2IFV")),
            "the TOTP secret is not valid base32");
  const auto err = Totp::parse("A");
  EXPECT_EQ(err.error().text(), "Invalid vault data: the TOTP secret is not valid base32");
}

TEST(Totp, Links) {
  // "%2B" decodes to "+", so the digits value is "+8" and reads as 8. Parameter names and the
  // algorithm are accepted in either case.
  const auto t = Totp::parse(
      " otpauth://totp/Example:alice@example.com?issuer=Example&SECRET=JBFHX9CSUMMI2IFV"
      "&Digits=%2B8&period=60&algorithm=sha256 ");
  ASSERT_TRUE(t) << detail(t);
  EXPECT_EQ(t->digits, 8u);
  EXPECT_EQ(t->period, 60u);
  EXPECT_EQ(t->algorithm, Algorithm::SHA256);
  EXPECT_EQ(t->secret, Totp::parse("JBFHX9CSUMMI2IFV")->secret);

  struct Case {
    std::string link, want;
  };
  const std::string p = "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV";
  // 4294967296 is 2^32 and 18446744073709551616 is 2^64, so both must fail as numbers instead of
  // wrapping to 0. The range check sees the final values: digits 9 followed by digits 6 passes,
  // while a value that is no number stops the parse where it stands.
  const std::vector<Case> cases = {
      {"otpauth://TOTP/x?secret=jbsw+y3dp%2Dehpk3pxp", "ok"},
      {p + "&digits=%2b7", "ok"},
      {p + "&digits=0008&period=%2B300", "ok"},
      {p + "&digits=+7", "TOTP digits"},  // a plain "+" is a blank
      {p + "&secret=", "the otpauth link has no secret"},
      {"otpauth://totp/x?secret=&secret=JBFHX9CSUMMI2IFV", "ok"},
      {"otpauth://totp/x", "the otpauth link has no secret"},
      {"otpauth://totp/x?issuer=a", "the otpauth link has no secret"},
      {"otpauth://totp/x?secret=AB1", "the TOTP secret is not valid base32"},
      {"otpauth://totp/x?secret=JBSW%C3", "the TOTP secret is not valid base32"},
      {"otpauth://totp/x?secret=JBSW%C2%A0Y3DP", "ok"},
      {p + "&algorithm=md5", "unsupported TOTP algorithm"},
      {p + "&algorithm=", "unsupported TOTP algorithm"},
      {p + "&digits=6a", "TOTP digits"},
      {p + "&digits=", "TOTP digits"},
      {p + "&digits=+", "TOTP digits"},
      {p + "&digits=-6", "TOTP digits"},
      {p + "&digits=++6", "TOTP digits"},
      {p + "&digits=4294967296", "TOTP digits"},
      {p + "&period=18446744073709551616", "TOTP period"},
      {p + "&period=1.5", "TOTP period"},
      {p + "&digits=9", "TOTP parameters out of range"},
      {p + "&digits=5", "TOTP parameters out of range"},
      {p + "&period=0", "TOTP parameters out of range"},
      {p + "&period=301", "TOTP parameters out of range"},
      // Stops at the first faulty parameter in query order.
      {p + "&digits=x&algorithm=md5", "TOTP digits"},
      {p + "&algorithm=md5&digits=x", "unsupported TOTP algorithm"},
      // A later value replaces an earlier one, but each is checked.
      {p + "&digits=9&digits=6", "ok"},
      // "%" with one hex digit and a non-ASCII letter stays unchanged.
      {p + "&issuer=%4\u00e9", "ok"},
      {p + "&algorithm=SHA1%4\u00e9", "unsupported TOTP algorithm"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail(Totp::parse(c.link)), c.want) << c.link;
}

}  // namespace totp_test
