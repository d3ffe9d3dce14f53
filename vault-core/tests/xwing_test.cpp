/*
 * Holds X-Wing, a hybrid of ML-KEM-768 and X25519, to fixed answers and to its behaviour on
 * damaged input. The known answers come from a JSON file and pin key derivation, encapsulation and
 * decapsulation byte by byte; the other X-Wing tests use keys from fixed seeds. Two outcomes are
 * kept apart: input of a wrong size or form is an error, while an altered ciphertext of the right
 * size yields a different secret. The last test calls libsodium's X25519 directly, which tells a
 * problem there from one in the KEM.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "test_hex.hpp"
#include "vault_core/xwing.hpp"

namespace xwing_test {

using namespace vault_core;
using vault_core::test::from_hex;

namespace {

Bytes plain(const SecureBytes& s) { return Bytes(s.begin(), s.end()); }

nlohmann::json vectors() {
  // A file that cannot be opened is reported here first; parse then throws on the empty input,
  // which ends the test.
  std::ifstream in(std::string(VAULT_VECTORS_DIR) + "/x-wing/test-vectors.json");
  EXPECT_TRUE(in);
  return nlohmann::json::parse(in);
}

}  // namespace

TEST(XWing, KnownAnswers) {
  const auto all = vectors();
  // Over an empty list the loop would pass without testing anything, so the count is fixed first.
  ASSERT_EQ(all.size(), 3u);
  for (const auto& v : all) {
    const Bytes seed = from_hex(v.at("seed").get<std::string>());
    const Bytes pk = from_hex(v.at("pk").get<std::string>());
    const Bytes eseed = from_hex(v.at("eseed").get<std::string>());
    const Bytes ct = from_hex(v.at("ct").get<std::string>());
    const Bytes ss = from_hex(v.at("ss").get<std::string>());
    // The private key in X-Wing is the 32-byte seed itself.
    EXPECT_EQ(from_hex(v.at("sk").get<std::string>()), seed);
    EXPECT_EQ(xwing::public_key(seed), pk);
    EXPECT_TRUE(xwing::check_public_key(pk));
    // eseed takes the place of fresh random bytes, which makes ciphertext and secret repeatable.
    auto enc = xwing::encapsulate_derand(pk, eseed);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->ciphertext, ct);
    EXPECT_EQ(plain(enc->shared_secret), ss);
    auto dec = xwing::decapsulate(seed, ct);
    ASSERT_TRUE(dec);
    EXPECT_EQ(plain(*dec), ss);
  }
}

TEST(XWing, RoundTripAndImplicitRejection) {
  const Bytes seed(32, 0x11);
  const xwing::DecapsulationKey key(seed);
  EXPECT_EQ(key.public_key(), xwing::public_key(seed));
  auto enc = xwing::encapsulate(key.public_key());
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->ciphertext.size(), xwing::kCiphertextSize);
  auto dec = key.decapsulate(enc->ciphertext);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, enc->shared_secret);
  EXPECT_EQ(*xwing::decapsulate(seed, enc->ciphertext), enc->shared_secret);

  // A changed byte in either half gives another secret, not an error.
  for (std::size_t at : {std::size_t{3}, std::size_t{1087}, std::size_t{1100}}) {
    Bytes ct = enc->ciphertext;
    ct[at] ^= 0x40;
    auto other = key.decapsulate(ct);
    ASSERT_TRUE(other) << at;
    EXPECT_NE(*other, enc->shared_secret) << at;
  }
  // A low-order X25519 share is not refused either.
  Bytes zero_share = enc->ciphertext;
  std::fill(zero_share.end() - 32, zero_share.end(), 0);
  EXPECT_TRUE(key.decapsulate(zero_share));

  // Another seed does not open it.
  EXPECT_NE(*xwing::decapsulate(Bytes(32, 0x12), enc->ciphertext), enc->shared_secret);
}

TEST(XWing, MalformedInputs) {
  const Bytes pk = xwing::public_key(Bytes(32, 0x22));
  // A public key is 1184 bytes for ML-KEM and 32 for X25519, 1216 in all; this one is a byte
  // short.
  EXPECT_FALSE(xwing::check_public_key(ByteView(pk).first(1215)));
  Bytes longer = pk;
  longer.push_back(0);
  EXPECT_FALSE(xwing::check_public_key(longer));
  Bytes unreduced = pk;
  // Coefficients are packed in 12 bits, low bits first: 0xff and the low nibble 0xf of the next
  // byte give 0xfff = 4095, above the modulus 3329.
  unreduced[0] = 0xff;
  unreduced[1] |= 0x0f;  // first coefficient 4095
  EXPECT_FALSE(xwing::check_public_key(unreduced));
  // The X25519 half may be any 32 bytes.
  Bytes other_x = pk;
  other_x.back() ^= 0xff;
  EXPECT_TRUE(xwing::check_public_key(other_x));

  for (const Bytes& bad : {unreduced, longer}) {
    auto r = xwing::encapsulate(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Invalid vault data: bad X-Wing public key");
    EXPECT_FALSE(xwing::encapsulate_derand(bad, Bytes(64, 1)));
  }
  // One byte short of the 1120 a ciphertext has.
  auto short_ct = xwing::decapsulate(Bytes(32, 0x22), Bytes(1119, 0));
  ASSERT_FALSE(short_ct);
  EXPECT_EQ(short_ct.error().text(), "Invalid vault data: bad X-Wing ciphertext");
}

// RFC 7748 section 5.2 and 6.1, through libsodium's X25519 used above.
TEST(X25519, Rfc7748Vectors) {
  // sodium_init answers 1 when the library is already initialized, so only a negative value is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  auto mult = [](const Bytes& k, const Bytes& u) {
    Bytes out(32);
    EXPECT_EQ(crypto_scalarmult_curve25519(out.data(), k.data(), u.data()), 0);
    return out;
  };
  EXPECT_EQ(to_hex(mult(from_hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                        from_hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  EXPECT_EQ(to_hex(mult(from_hex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
                        from_hex("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"))),
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");

  Bytes k(32, 0), u(32, 0);
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    // The product needs the old k, which then becomes u; assigning k first would lose it.
    Bytes next = mult(k, u);
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");

  const Bytes alice = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Bytes alice_pub(32), bob_pub(32);
  crypto_scalarmult_curve25519_base(alice_pub.data(), alice.data());
  crypto_scalarmult_curve25519_base(bob_pub.data(), bob.data());
  EXPECT_EQ(to_hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Either private key with the other side's public key must reach the same secret.
  EXPECT_EQ(to_hex(mult(alice, bob_pub)), shared);
  EXPECT_EQ(to_hex(mult(bob, alice_pub)), shared);
}

}  // namespace xwing_test
