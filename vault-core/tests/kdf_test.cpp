/*
 * Pins the key derivation functions to fixed answers: Argon2id, HKDF-SHA256 and SHA-256 against
 * published vectors, and derive_auk against a value computed outside the library. The rest covers
 * refusals and sensitivity: parameters out of range are turned away by check() and by derive_auk,
 * and a change to password, account, key or salt has to change the result. Tests that compare
 * derive_auk results go through auk_hex, which turns a failure into a test error and an empty
 * string.
 */
#include "vault_core/kdf.hpp"

#include <gtest/gtest.h>

#include "test_hex.hpp"

namespace kdf_test {

using namespace vault_core;
using vault_core::test::from_hex;
using vault_core::test::run;

namespace {

// The cheapest parameters the range check accepts, to keep tests fast.
KdfParams light(std::uint32_t p = 1) {
  // 8192 KiB and one pass sit on the lower limits that ParamsCheck tests, so lowering either makes
  // check() refuse.
  return KdfParams{"argon2id-v13", 8192, 1, p, run(0x10, 16)};
}

std::string auk_hex(std::string_view password, std::string_view account, const KdfParams& params,
                    std::uint8_t key_start = 0) {
  // Must stay a named local, because the span below only points at its bytes.
  const Bytes sk = run(key_start, 16);
  auto auk = kdf::derive_auk(password, std::span<const std::uint8_t, 16>(sk.data(), 16), account, params);
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
  EXPECT_TRUE(auk) << (auk ? "" : auk.error().text());
  return auk ? to_hex(auk->view()) : "";
}

}  // namespace

// RFC 9106 section 5.3, through the wrapper derive_auk uses.
TEST(Kdf, Argon2idRfc9106) {
  const Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  // 32 KiB is far below the 8192 that KdfParams::check() demands; argon2id() itself does not apply
  // that range.
  auto tag = kdf::argon2id(password, salt, 32, 3, 4, 32, secret, ad);
  ASSERT_TRUE(tag);
  EXPECT_EQ(to_hex(tag->view()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Kdf, Argon2idRefusalIsKdfError) {
  auto r = kdf::argon2id(Bytes{1}, Bytes(4, 0), 8192, 1, 1, 32);  // salt below the library's minimum
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Kdf);
  EXPECT_EQ(r.error().text(), "Password hashing failed: Salt is too short");
}

// RFC 5869 appendix A, test cases 1 to 3.
TEST(Kdf, HkdfSha256Rfc5869) {
  struct Case {
    Bytes ikm, salt, info;
    std::size_t length;
    const char* okm;
  };
  // 42 bytes need two 32-byte hash blocks and 82 need three, so the chaining between blocks is
  // covered too.
  const Case cases[] = {
      {Bytes(22, 0x0b), run(0x00, 13), run(0xf0, 10), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {run(0x00, 80), run(0x60, 80), run(0xb0, 80), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da32"
       "75600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The call takes the salt first, although the table lists the key material first.
    EXPECT_EQ(to_hex(kdf::hkdf_sha256(c.salt, c.ikm, c.info, c.length).view()), c.okm);
  }
}

TEST(Kdf, Sha256) {
  EXPECT_EQ(to_hex(kdf::sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The list form hashes its parts joined without separators or lengths, so an empty part changes
  // nothing.
  EXPECT_EQ(kdf::sha256({as_bytes("a"), as_bytes(""), as_bytes("bc")}), kdf::sha256(as_bytes("abc")));
}

TEST(Kdf, ParamsCheck) {
  auto rec = KdfParams::recommended();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->alg, "argon2id-v13");
  EXPECT_EQ(rec->mKib, 131072u);
  EXPECT_EQ(rec->t, 3u);
  EXPECT_EQ(rec->p, 1u);
  EXPECT_EQ(rec->salt.size(), 16u);
  EXPECT_TRUE(rec->check());
  EXPECT_NE(rec->salt, KdfParams::recommended()->salt);

  EXPECT_TRUE(light().check());
  // Changes one fresh copy of the light parameters, so a refusal can only come from the field the
  // case touched.
  auto with = [](auto change) {
    KdfParams p = light();
    change(p);
    return p;
  };
  // One step outside each limit: memory 8192 to 1048576 KiB, passes 1 to 20, lanes 1 to 8, and a
  // salt of exactly 16 bytes.
  const KdfParams out_of_range[] = {
      with([](KdfParams& p) { p.mKib = 8191; }),   with([](KdfParams& p) { p.mKib = 1048577; }),
      with([](KdfParams& p) { p.t = 0; }),         with([](KdfParams& p) { p.t = 21; }),
      with([](KdfParams& p) { p.p = 0; }),         with([](KdfParams& p) { p.p = 9; }),
      with([](KdfParams& p) { p.salt.pop_back(); }), with([](KdfParams& p) { p.salt.push_back(0); }),
  };
  for (const auto& p : out_of_range) {
    auto r = p.check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Password hashing failed: parameters out of range");
  }
  EXPECT_TRUE(with([](KdfParams& p) { p.mKib = 1048576; p.t = 20; p.p = 8; }).check());

  // t = 0 is out of range as well, so getting the algorithm message shows that the name is checked
  // first. The name is compared with case.
  for (const char* alg : {"Argon2id-v13", "argon2i-v13", ""}) {
    auto r = with([&](KdfParams& p) { p.alg = alg; p.t = 0; }).check();
    ASSERT_FALSE(r) << alg;
    EXPECT_EQ(r.error().text(), std::string("Password hashing failed: unsupported algorithm ") + alg);
  }
  // derive_auk refuses before hashing.
  const Bytes sk(16, 0);
  auto r = kdf::derive_auk("pw", std::span<const std::uint8_t, 16>(sk.data(), 16), "acct",
                           with([](KdfParams& p) { p.salt.resize(15); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Password hashing failed: parameters out of range");
}

// Computed independently: Python's NFKD, SHA-256 and HMAC-based HKDF with the
// reference argon2 command-line tool.
TEST(Kdf, DeriveAukKnownAnswer) {
  KdfParams params = light(2);
  params.t = 2;
  // The literal is split after \xa1 because b and c are hex digits and would otherwise be read as
  // part of the escape.
  EXPECT_EQ(auk_hex("\xef\xbc\xa1" "bc \xc3\xa9", "acct-1", params),
            "5abefc1faa060e35b08062d8003b3ff5720177e3b68fa31bb515105068ac2d80");
}

TEST(Kdf, DeriveAukInputs) {
  const KdfParams params = light();
  const std::string base = auk_hex("A", "acct", params);
  // Stops here if the derivation failed, so the comparisons below never run against an empty
  // string.
  ASSERT_EQ(base.size(), 64u);
  EXPECT_EQ(auk_hex("\xef\xbc\xa1", "acct", params), base) << "fullwidth A normalises to A";
  EXPECT_EQ(auk_hex("\xc3\xa9", "acct", params), auk_hex("e\xcc\x81", "acct", params)) << "é precomposed vs combining";
  EXPECT_NE(auk_hex("a", "acct", params), base) << "no case folding";
  EXPECT_NE(auk_hex("A ", "acct", params), base) << "no trimming";
  EXPECT_NE(auk_hex("A", "acct2", params), base);
  EXPECT_NE(auk_hex("A", "acct", params, 1), base);
  KdfParams other_salt = params;
  // One flipped bit in a copy; the shared parameters stay as they were for the last check.
  other_salt.salt[0] ^= 1;
  EXPECT_NE(auk_hex("A", "acct", other_salt), base);
  EXPECT_EQ(auk_hex("", "acct", params).size(), 64u) << "an empty password hashes like any other";
}

}  // namespace kdf_test
