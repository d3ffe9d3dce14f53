/*
 * Tests Ed25519 key derivation, signing, verification and point decoding. Published vectors fix
 * the exact bytes, and altered copies of them must then fail for one reason at a time: wrong
 * content, wrong length, a non-canonical scalar or a small-order key. Point decoding is checked on
 * hand-made encodings at the edge of the field and on random strings compared with libsodium.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "test_hex.hpp"
#include "vault_core/ed25519.hpp"
#include "vault_core/random.hpp"

namespace ed25519_test {

using namespace vault_core;
using vault_core::test::from_hex;

namespace {

// All four fields are hex: a 32-byte seed, a 32-byte public key, a message that may be empty, and
// a 64-byte signature.
struct Rfc8032Case {
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};

// RFC 8032 section 7.1, tests 1 to 3.
constexpr Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
     "d25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
     "4a7c15e9716ed28dc027beceea1ec40a"},
};

}  // namespace

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& c : kRfc8032) {
    const Bytes seed = from_hex(c.seed), pub = from_hex(c.pub), msg = from_hex(c.msg), sig = from_hex(c.sig);
    EXPECT_EQ(ed25519::public_key(seed), pub) << c.seed;
    // Ed25519 signatures are deterministic, so sign can be compared byte for byte instead of only
    // being verified.
    EXPECT_EQ(ed25519::sign(seed, msg), sig) << c.seed;
    EXPECT_TRUE(ed25519::is_point(pub));
    EXPECT_TRUE(ed25519::verify(pub, msg, sig));

    Bytes other = msg;
    other.push_back(0x00);
    EXPECT_FALSE(ed25519::verify(pub, other, sig));
    Bytes flipped = sig;
    // Byte 10 lies in R, the first half of the signature; S fills bytes 32 to 63.
    flipped[10] ^= 0x01;
    EXPECT_FALSE(ed25519::verify(pub, msg, flipped));
  }
}

TEST(Ed25519, WrongSizesAreRefused) {
  const auto& c = kRfc8032[1];
  const Bytes pub = from_hex(c.pub), msg = from_hex(c.msg), sig = from_hex(c.sig);
  Bytes long_sig = sig;
  long_sig.push_back(0);
  EXPECT_FALSE(ed25519::verify(pub, msg, long_sig));
  EXPECT_FALSE(ed25519::verify(pub, msg, ByteView(sig).first(63)));
  EXPECT_FALSE(ed25519::verify(ByteView(pub).first(31), msg, sig));
  EXPECT_FALSE(ed25519::is_point(ByteView(pub).first(31)));
  // The first 32 bytes are still a valid key, so only the length can cause the refusal.
  Bytes long_pub = pub;
  long_pub.push_back(0);
  EXPECT_FALSE(ed25519::is_point(long_pub));
}

TEST(Ed25519, StrictVerificationRefusesMalleableForms) {
  const auto& c = kRfc8032[0];
  const Bytes pub = from_hex(c.pub), sig = from_hex(c.sig);

  // S + L verifies under a lax verifier but is not canonical.
  const Bytes order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Bytes high_s = sig;
  unsigned carry = 0;
  // Adds the group order L to S, little-endian with carry. The first byte is 0x5f + 0xed = 0x14c:
  // 0x4c is stored and 1 carried.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = unsigned{high_s[32 + i]} + order[i] + carry;
    high_s[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // S is below L, so S + L stays under 2^254 and fits in 32 bytes; the last byte becomes 0x0b +
  // 0x10 = 0x1b.
  ASSERT_EQ(carry, 0u);
  // This vector signs the empty message, so the raised S is the only thing wrong here.
  EXPECT_FALSE(ed25519::verify(pub, {}, high_s));

  // The neutral point as key with R = neutral and S = 0 satisfies the
  // cofactorless equation for any message; both are of small order.
  Bytes identity(32, 0);
  identity[0] = 0x01;
  Bytes trivial_sig(64, 0);
  trivial_sig[0] = 0x01;
  // is_point answers only whether the bytes decode to a point. Refusing small-order keys is left
  // to verify, so a true result here does not mean that the key is usable.
  EXPECT_TRUE(ed25519::is_point(identity));
  EXPECT_FALSE(ed25519::verify(identity, as_bytes("anything"), trivial_sig));
}

TEST(Ed25519, PointDecoding) {
  // y = p - 1 gives x = 0: a point, but not with the sign bit set.
  Bytes minus_one(32, 0xff);
  // p is 2^255 - 19, which in little-endian is 0xed, thirty bytes of 0xff, then 0x7f; p - 1
  // therefore starts with 0xec. The top bit of the last byte is the sign of x.
  minus_one[0] = 0xec;
  minus_one[31] = 0x7f;
  EXPECT_TRUE(ed25519::is_point(minus_one));
  Bytes negative_zero = minus_one;
  negative_zero[31] = 0xff;
  EXPECT_FALSE(ed25519::is_point(negative_zero));
  // y = p is not canonical.
  Bytes y_is_p = minus_one;
  y_is_p[0] = 0xed;
  EXPECT_FALSE(ed25519::is_point(y_is_p));

  // Against libsodium's check, which also demands the prime-order subgroup:
  // whatever it accepts must decode, and about half of all strings decode.
  ASSERT_GE(sodium_init(), 0);
  int points = 0;
  for (int i = 0; i < 400; ++i) {
    auto r = random::bytes(32);
    ASSERT_TRUE(r);
    const bool decodes = ed25519::is_point(r->view());
    // The implication runs one way only: a point outside the prime-order subgroup decodes although
    // libsodium refuses it.
    if (crypto_core_ed25519_is_valid_point(r->data()) == 1) {
      EXPECT_TRUE(decodes) << to_hex(r->view());
    }
    points += decodes ? 1 : 0;
  }
  // With a chance of one half, 400 strings give 200 points on average with a standard deviation of
  // 10, so both bounds lie eight deviations away.
  EXPECT_GT(points, 120);
  EXPECT_LT(points, 280);
  for (int i = 0; i < 50; ++i) {
    auto seed = random::bytes(32);
    ASSERT_TRUE(seed);
    EXPECT_TRUE(ed25519::is_point(ed25519::public_key(seed->view())));
  }
}

}  // namespace ed25519_test
