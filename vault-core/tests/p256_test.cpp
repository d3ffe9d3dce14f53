/*
 * Checks P-256 signing, verification and encodings against published vectors, against hand-made
 * malformed input and against OpenSSL. Most tests start from the fixed scalar kX, whose public
 * point is kUx and kUy, so exact bytes can be expected; others use random keys and check only that
 * the two sides agree. Signatures travel in two forms, raw r and s or DER, and the tests move
 * between them to show that both describe the same pair. The "sample" and "test" messages are
 * chosen cases: the first gives a high s, the second a low one.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <memory>
#include <string>

#include "test_hex.hpp"
#include "vault_core/p256.hpp"

namespace p256_test {

using namespace vault_core;
using vault_core::test::from_hex;

namespace {

// Turns 64 hex digits into a big-endian 32-byte value. The length must be exact: shorter text
// would fill from the front and so change the number, and longer text would run past the array.
std::array<std::uint8_t, 32> h32(std::string_view h) {
  std::array<std::uint8_t, 32> out{};
  const Bytes b = from_hex(h);
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// RFC 6979 appendix A.2.5, P-256 with SHA-256.
constexpr const char* kX = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
// Coordinates of the public point that belongs to kX. The y below ends in 0x99 and is odd, which
// decides the 0x03 prefix of the compressed form.
constexpr const char* kUx = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
constexpr const char* kUy = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// The group order n. Private scalars, r and s must lie in 1 to n - 1, so n itself is the first
// value too large.
constexpr const char* kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// r and s are compared as text with to_hex output, so they are lower case and keep leading zeros,
// as in the "test" s that starts with 01.
struct Rfc6979Case {
  const char* message;
  const char* r;
  const char* s;
};
constexpr Rfc6979Case kRfc6979[] = {
    {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
     "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
    {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
     "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
};

// Builds the 65-byte form: 0x04, then x in bytes 1 to 32 and y in bytes 33 to 64.
Bytes uncompressed() {
  Bytes out{0x04};
  for (const char* part : {kUx, kUy}) {
    const Bytes b = from_hex(part);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

}  // namespace

// The nonce is derived from the key and the message, so r and s can be compared with fixed values
// and signing twice must give the same pair.
TEST(P256, Rfc6979DeterministicSignatures) {
  auto key = p256::SigningKey::from_scalar(from_hex(kX));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key(), uncompressed());
  for (const auto& c : kRfc6979) {
    const auto sig = key->sign(as_bytes(c.message));
    EXPECT_EQ(to_hex(sig.r), c.r) << c.message;
    EXPECT_EQ(to_hex(sig.s), c.s) << c.message;
    EXPECT_EQ(key->sign(as_bytes(c.message)), sig);
    EXPECT_TRUE(p256::verify(key->public_key(), as_bytes(c.message), sig));
    EXPECT_FALSE(p256::verify(key->public_key(), as_bytes("other"), sig));
    const Bytes der = key->sign_der(as_bytes(c.message));
    EXPECT_LE(der.size(), p256::kMaxDerSize);
    // sign and sign_der must use the same nonce for this to hold. For "sample" the DER takes 72
    // bytes, for "test" 71, because only its r needs a pad byte.
    EXPECT_EQ(p256::parse_der(der), sig);
  }
}

// If (r, s) verifies, so does (r, n - s). Verification takes both, while is_low_s and to_low_s
// pick the one that is at most n/2.
TEST(P256, HighAndLowSBothVerify) {
  auto key = p256::SigningKey::from_scalar(from_hex(kX));
  ASSERT_TRUE(key);
  // The "sample" signature has a high s; its twin n - s is low.
  const auto high = key->sign(as_bytes("sample"));
  ASSERT_FALSE(p256::is_low_s(high));
  const auto low = p256::to_low_s(high);
  EXPECT_TRUE(p256::is_low_s(low));
  EXPECT_NE(low.s, high.s);
  // Folding is idempotent: a low s must not be turned back into its high twin.
  EXPECT_EQ(p256::to_low_s(low), low);
  EXPECT_TRUE(p256::verify(key->public_key(), as_bytes("sample"), high));
  EXPECT_TRUE(p256::verify(key->public_key(), as_bytes("sample"), low));
  // The "test" signature is already low; folding leaves it alone.
  const auto test_sig = key->sign(as_bytes("test"));
  EXPECT_TRUE(p256::is_low_s(test_sig));
  EXPECT_EQ(p256::to_low_s(test_sig), test_sig);

  // n/2 itself is low, n/2 + 1 is high.
  p256::Signature edge = low;
  // n is odd, so this is n/2 rounded down; call it h, with n = 2h + 1. Only s matters to the low
  // test, so r may stay as it was.
  edge.s = h32("7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8");
  EXPECT_TRUE(p256::is_low_s(edge));
  // The last byte goes from a8 to a9 without a carry. Folding h + 1 gives n - (h + 1) = h, the
  // value expected below.
  edge.s[31] += 1;
  EXPECT_FALSE(p256::is_low_s(edge));
  EXPECT_EQ(to_hex(p256::to_low_s(edge).s),
            "7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8");
}

TEST(P256, SignaturesVerifyAcrossTheScalarRange) {
  // Scalars at both ends of the range make r x + e wrap past n and past 2^256.
  Bytes n_minus_1 = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550");
  Bytes n_minus_2 = n_minus_1;
  // The last byte goes from 0x50 to 0x4f, so no borrow is needed.
  n_minus_2.back() -= 1;
  Bytes one(32, 0);
  one.back() = 1;
  std::vector<p256::SigningKey> keys;
  for (const Bytes& s : {one, n_minus_1, n_minus_2}) keys.push_back(*p256::SigningKey::from_scalar(s));
  // Random keys differ from run to run, so a failure prints the public key and the message number.
  for (int i = 0; i < 3; ++i) keys.push_back(*p256::SigningKey::generate());
  for (const auto& key : keys) {
    for (int m = 0; m < 48; ++m) {
      const Bytes msg = {static_cast<std::uint8_t>(m), 0x5a};
      const auto sig = key.sign(msg);
      EXPECT_TRUE(p256::verify(key.public_key(), msg, sig)) << to_hex(key.public_key()) << " " << m;
    }
  }
}

// Both entry points, parse_public_key and PublicKey::parse, must accept and refuse the same
// encodings. Compressed input comes back as the 65-byte form, which allows a direct comparison
// with full.
TEST(P256, PublicKeyEncodings) {
  const Bytes full = uncompressed();
  EXPECT_EQ(p256::parse_public_key(full), full);
  Bytes compressed{0x03};  // Uy is odd
  const Bytes ux = from_hex(kUx);
  compressed.insert(compressed.end(), ux.begin(), ux.end());
  EXPECT_EQ(p256::parse_public_key(compressed), full);
  compressed[0] = 0x02;  // the other root is a different point
  auto other = p256::parse_public_key(compressed);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, full);

  // 0x07 is the hybrid prefix for an odd y, and Uy is odd. The parity therefore fits, and the form
  // itself is the reason to refuse it.
  Bytes hybrid = full;
  hybrid[0] = 0x07;
  // Changes the last byte of y from 0x99 to 0x98. A given x has only two matching y values, and
  // this is neither of them.
  Bytes off_curve = full;
  off_curve[64] ^= 0x01;
  // An x of 2^256 - 1 lies above the field prime, so it is no valid coordinate.
  Bytes x_too_big(33, 0xff);
  x_too_big[0] = 0x02;
  // Besides the wrong points this covers empty input, the one-byte encoding of the point at
  // infinity, and both valid lengths less one byte.
  const Bytes cases[] = {{},
                         {0x00},
                         hybrid,
                         off_curve,
                         x_too_big,
                         Bytes(full.begin(), full.end() - 1),
                         Bytes(compressed.begin(), compressed.end() - 1)};
  for (const auto& bad : cases) {
    EXPECT_FALSE(p256::parse_public_key(bad)) << to_hex(bad);
    EXPECT_FALSE(p256::PublicKey::parse(bad)) << to_hex(bad);
  }

  auto key = p256::SigningKey::from_scalar(from_hex(kX));
  ASSERT_TRUE(key);
  const auto sig = key->sign(as_bytes("sample"));
  // The compressed buffer above now holds prefix 0x02, so the odd form is built again.
  Bytes odd_compressed{0x03};
  odd_compressed.insert(odd_compressed.end(), ux.begin(), ux.end());
  EXPECT_TRUE(p256::verify(odd_compressed, as_bytes("sample"), sig));
  // A key that does not parse makes verify return false.
  EXPECT_FALSE(p256::verify(off_curve, as_bytes("sample"), sig));

  // A parsed key gives the same answers, also through a copy.
  for (const Bytes& form : {full, odd_compressed}) {
    const auto parsed = p256::PublicKey::parse(form);
    ASSERT_TRUE(parsed);
    const p256::PublicKey copy = *parsed;
    EXPECT_TRUE(copy.verify(as_bytes("sample"), sig));
    EXPECT_TRUE(parsed->verify(as_bytes("sample"), p256::to_low_s(sig)));
    EXPECT_FALSE(parsed->verify(as_bytes("other"), sig));
  }
  // Same x but the negated point: a valid key that parses, yet not the signer's.
  auto wrong_half = p256::PublicKey::parse(compressed);  // the even root
  ASSERT_TRUE(wrong_half);
  EXPECT_FALSE(wrong_half->verify(as_bytes("sample"), sig));
  // r = 0 is outside 1 to n - 1 and must be refused even under the right key.
  p256::Signature zero_r = sig;
  zero_r.r.fill(0);
  EXPECT_FALSE(p256::PublicKey::parse(full)->verify(as_bytes("sample"), zero_r));
}

// One signature may have only one accepted DER encoding. The malformed inputs are put together
// from hex pieces of the "sample" signature.
TEST(P256, StrictDer) {
  auto key = p256::SigningKey::from_scalar(from_hex(kX));
  ASSERT_TRUE(key);
  const Bytes good = key->sign_der(as_bytes("sample"));
  // Both r and s have the top bit set, so both carry a zero pad byte.
  ASSERT_EQ(to_hex(good).substr(0, 12), "3046022100ef");
  ASSERT_TRUE(p256::parse_der(good));

  // r and s here include their pad byte, so each is 33 bytes (0x21). Two of them with tag and
  // length make 2 * 35 = 70, the 0x46 in the header.
  const std::string r = "00efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716";
  const std::string s = "00f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";
  const std::string n = std::string("00") + kOrder;
  const std::string one = "0201" "01";
  struct Case {
    const char* what;
    std::string der;
  };
  // The pad and zero-r cases carry a matching outer length, so only the integer is at fault.
  // Without r's pad byte the body is 34 + 35 = 69 = 0x45; with an extra one it is 36 + 35 = 71 =
  // 0x47.
  const Case bad[] = {
      {"trailing byte", to_hex(good) + "00"},
      {"long-form length", "308146" + to_hex(good).substr(4)},
      {"set tag", "31" + to_hex(good).substr(2)},
      {"length too long", "3047" + to_hex(good).substr(4)},
      {"length too short", "3045" + to_hex(good).substr(4)},
      {"r without pad byte", "3045" "0220" + r.substr(2) + "0221" + s},
      {"extra zero pad", "3047" "022200" + r + "0221" + s},
      {"zero r", "3026" "020100" "0221" + s},
      {"r equal to n", "3046" "0221" + n + "0221" + s},
      {"s equal to n", "3046" "0221" + r + "0221" + n},
      {"third integer", "304b" "0221" + r + "0221" + s + one},
      {"missing s", "3023" "0221" + r},
      {"bit string tag", "3046" "0321" + r + "0221" + s},
      {"empty", ""},
  };
  for (const auto& c : bad) EXPECT_FALSE(p256::parse_der(from_hex(c.der))) << c.what;

  // Short values: r = 1 and s = 0x80 (needs a pad byte) are fine.
  p256::Signature small;
  small.r[31] = 1;
  small.s[31] = 0x80;
  const Bytes small_der = p256::encode_der(small);
  // Leading zeros are dropped: r is 02 01 01 and s is 02 02 00 80, together 3 + 4 = 7 bytes.
  // Without the 00 the 0x80 would read as negative.
  EXPECT_EQ(to_hex(small_der), "3007020101020200" "80");
  EXPECT_EQ(p256::parse_der(small_der), small);
}

// A scalar must be exactly 32 bytes and lie in 1 to n - 1. Zero, n and both neighbouring lengths
// are refused; 1 and n - 1 are accepted.
TEST(P256, ScalarRange) {
  EXPECT_FALSE(p256::SigningKey::from_scalar(Bytes(32, 0)));
  EXPECT_FALSE(p256::SigningKey::from_scalar(from_hex(kOrder)));
  EXPECT_FALSE(p256::SigningKey::from_scalar(Bytes(33, 1)));
  EXPECT_FALSE(p256::SigningKey::from_scalar(Bytes(31, 1)));
  Bytes n_minus_1 = from_hex(kOrder);
  n_minus_1[31] -= 1;
  auto top = p256::SigningKey::from_scalar(n_minus_1);
  ASSERT_TRUE(top);
  EXPECT_TRUE(p256::verify(top->public_key(), as_bytes("m"), top->sign(as_bytes("m"))));
  Bytes one(32, 0);
  one[31] = 1;
  auto base = p256::SigningKey::from_scalar(one);
  ASSERT_TRUE(base);  // the public key is the generator
  // 66 hex digits are the 0x04 prefix and the 32 bytes of x.
  EXPECT_EQ(to_hex(base->public_key()).substr(0, 66),
            "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
}

// Builds an OpenSSL key from our scalar and public key, then checks both directions: OpenSSL's
// signatures with our code and ours with OpenSSL.
TEST(P256, GeneratedKeysInteroperateWithOpenSsl) {
  auto key = p256::SigningKey::generate();
  ASSERT_TRUE(key);
  // A key rebuilt from its exported scalar must have the same public key.
  auto again = p256::SigningKey::from_scalar(key->scalar().view());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), key->public_key());

  // OpenSSL signs with a random nonce under the same key; we verify it.
  Bytes scalar(key->scalar().begin(), key->scalar().end());
  char group_name[] = "prime256v1";
  // The deleter clears the private number before freeing it.
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> priv(
      BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr), &BN_clear_free);
  // The builder keeps pointers to what is pushed and copies only in OSSL_PARAM_BLD_to_param, so
  // group_name and priv must live until then.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  ASSERT_NE(bld, nullptr);
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, key->public_key().data(),
                                   key->public_key().size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(fctx), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(fctx, &pkey, EVP_PKEY_KEYPAIR, params), 1);
  for (int i = 0; i < 8; ++i) {
    const Bytes msg = {static_cast<std::uint8_t>(i), 1, 2, 3};
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey), 1);
    // len goes in as the buffer size and comes back as the bytes written. A P-256 signature takes
    // at most 72, so 80 is enough; the resize drops the rest.
    Bytes der(80);
    std::size_t len = der.size();
    ASSERT_EQ(EVP_DigestSign(md, der.data(), &len, msg.data(), msg.size()), 1);
    der.resize(len);
    EVP_MD_CTX_free(md);
    auto sig = p256::parse_der(der);
    ASSERT_TRUE(sig) << to_hex(der);
    // Encoding the parsed pair must give back OpenSSL's exact bytes, so parser and encoder agree
    // on the one minimal form.
    EXPECT_EQ(p256::encode_der(*sig), der);
    EXPECT_TRUE(p256::verify(key->public_key(), msg, *sig));

    // And OpenSSL accepts ours.
    const Bytes mine = key->sign_der(msg);
    EVP_MD_CTX* vmd = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(vmd, nullptr, EVP_sha256(), nullptr, pkey), 1);
    // EVP_DigestVerify returns 1 only for a good signature; a mismatch gives 0 and other errors
    // may be negative.
    EXPECT_EQ(EVP_DigestVerify(vmd, mine.data(), mine.size(), msg.data(), msg.size()), 1);
    EVP_MD_CTX_free(vmd);
  }
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(fctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // scalar is a plain byte copy of the private key, so it is cleared by hand; priv is cleared by
  // its deleter.
  wipe(scalar.data(), scalar.size());
}

}  // namespace p256_test
