/*
 * Checks how an account is created from a password, a secret key and three seeds, and how it is
 * unlocked again. Helpers build the inputs from fixed byte runs, so expected keys and sealed text
 * can be computed beside the code under test. The tests go from the keyset's own keys, through
 * creation and a full unlock, to single refusals. The longest one reseals altered keysets under
 * the real account key, which lets the checks behind the decryption be reached and their order be
 * pinned.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_hex.hpp"
#include "vault_core/aead.hpp"
#include "vault_core/b64.hpp"
#include "vault_core/canon.hpp"
#include "vault_core/ed25519.hpp"
#include "vault_core/account.hpp"
#include "vault_core/xwing.hpp"

namespace account_test {

using namespace vault_core;
using vault_core::test::run;

namespace {

KdfParams fast_kdf() { return KdfParams{"argon2id-v13", 8192, 1, 1, run(1, 16)}; }
const Bytes kSecretKey = run(200, 16);
// The view has a fixed length of 16 and copies nothing, so b must hold at least 16 bytes and
// outlive the result.
std::span<const std::uint8_t, 16> sk(const Bytes& b) { return std::span<const std::uint8_t, 16>(b.data(), 16); }

// Three runs laid end to end: seeds(1) signs with bytes 1 to 32, takes its KEM seed from 33 to 64
// and its backup seed from 65 to 96.
Keyset seeds(std::uint8_t first) { return Keyset::from_seeds(run(first, 32), run(first + 32, 32), run(first + 64, 32)); }

CreatedAccount create(std::string id = "acct-1", Keyset k = seeds(1), std::string_view password = "correct horse") {
  auto made = account::create_account_with(password, std::move(id), fast_kdf(), sk(kSecretKey), std::move(k));
  // A throw ends the calling test at once; the gtest ASSERT macros cannot be used here because
  // they need a function returning void.
  if (!made) throw std::runtime_error(made.error().text());
  return std::move(*made);
}

}  // namespace

TEST(Account, KeysetKeys) {
  const Keyset k = seeds(1);
  EXPECT_EQ(k.sign_pub(), ed25519::public_key(run(1, 32)));
  EXPECT_EQ(k.kem_pub(), xwing::public_key(run(33, 32)));
  EXPECT_EQ(k.kem_pub().size(), 1216u);
  EXPECT_TRUE(ed25519::verify(k.sign_pub(), run(0, 5), k.sign(run(0, 5))));
  auto g = Keyset::generate();
  ASSERT_TRUE(g);
  EXPECT_NE(Bytes(g->sign_seed().begin(), g->sign_seed().end()), Bytes(g->kem_seed().begin(), g->kem_seed().end()));
  EXPECT_NE(*g, *Keyset::generate());
}

TEST(Account, CreateAndUnlock) {
  const CreatedAccount made = create();
  const AccountPublic& pub = made.public_;
  EXPECT_EQ(pub.v, 1u);
  EXPECT_EQ(pub.accountId, "acct-1");
  EXPECT_EQ(pub.kdf, fast_kdf());
  EXPECT_EQ(pub.signPub, seeds(1).sign_pub());
  EXPECT_EQ(pub.kemPub, seeds(1).kem_pub());
  EXPECT_EQ(made.secretKey, SecureBytes(kSecretKey));
  EXPECT_EQ(made.keyset, seeds(1));
  EXPECT_EQ(made.auk.size(), 32u);

  // The sealed keyset is the compact JSON of the three seeds, bound to the account id.
  auto plain = aead::open(made.auk.view(), pub.keysetCt, Canon::make("telvar-vault/v1/keyset").text("acct-1").data());
  ASSERT_TRUE(plain);
  // The comparison is on exact text, so a changed member order or an added space in the sealed
  // JSON fails here.
  EXPECT_EQ(as_text(plain->view()), R"({"v":1,"signSeed":")" + b64::encode(run(1, 32)) + R"(","kemSeed":")" +
                                        b64::encode(run(33, 32)) + R"(","backupSeed":")" + b64::encode(run(65, 32)) +
                                        R"("})");

  auto opened = account::unlock(pub, "correct horse", sk(kSecretKey));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->keyset, seeds(1));
  EXPECT_EQ(opened->auk, made.auk);
  EXPECT_EQ(*account::unlock_with_auk(pub, made.auk.view()), seeds(1));

  Bytes other_sk = kSecretKey;
  // One flipped bit in the last byte: 215 becomes 214. The wrong password likewise differs in its
  // last letter alone.
  other_sk[15] ^= 1;
  for (auto [password, key] : {std::pair<std::string_view, const Bytes*>{"correct horsf", &kSecretKey},
                               std::pair<std::string_view, const Bytes*>{"correct horse", &other_sk}}) {
    auto r = account::unlock(pub, password, sk(*key));
    ASSERT_FALSE(r);
    // Both wrong inputs must give the same error, so the caller cannot learn which of the two was
    // wrong.
    EXPECT_EQ(r.error(), Error::unlock());
  }
  AccountPublic bad_kdf = pub;
  bad_kdf.kdf.t = 0;
  // Parameters that cannot be used are reported as a Kdf error, not as a failed unlock, even
  // though the password and secret key are right.
  EXPECT_EQ(account::unlock(bad_kdf, "correct horse", sk(kSecretKey)).error().kind(), error::Kind::Kdf);

  // Same seeds and password, another account id: another AUK and ciphertext, the same public keys.
  const CreatedAccount other = create("acct-2");
  EXPECT_NE(other.auk, made.auk);
  EXPECT_NE(other.public_.keysetCt, pub.keysetCt);
  EXPECT_EQ(other.public_.signPub, pub.signPub);
  EXPECT_EQ(other.public_.kemPub, pub.kemPub);
}

TEST(Account, PasswordLength) {
  // Characters, not bytes: nine two-byte letters are too few.
  const std::string nine = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  // The first string is 18 bytes long, so a byte count would let it through; the second is nine by
  // either count.
  for (std::string_view short_one : {std::string_view(nine), std::string_view("123456789")}) {
    auto r = account::create_account_with(short_one, "a", fast_kdf(), sk(kSecretKey), seeds(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Invalid);
    EXPECT_EQ(r.error().detail(), "the master password must be at least 10 characters");
  }
  // One more letter makes ten characters in 19 bytes, which is exactly the minimum.
  EXPECT_TRUE(account::create_account_with(nine + "x", "a", fast_kdf(), sk(kSecretKey), seeds(1)));
  KdfParams bad = fast_kdf();
  bad.alg = "scrypt";
  // The password has ten characters and passes the length rule, which leaves the unknown algorithm
  // name as the cause of the error.
  EXPECT_EQ(account::create_account_with("0123456789", "a", bad, sk(kSecretKey), seeds(1)).error().kind(),
            error::Kind::Kdf);
}

// Pins which check answers first when an account carries several faults. The expected order is
// account version, decryption, JSON form, keyset version, then the seeds one after another, and
// last the public keys against the private ones.
TEST(Account, UnlockWithAukFailuresInOrder) {
  const CreatedAccount made = create();
  const Bytes auk(made.auk.begin(), made.auk.end());
  auto reseal = [&](std::string_view json) {
    // Key and associated data match the ones account creation used, so the new text decrypts and
    // the failure has to come from its contents.
    return aead::seal_with_nonce(auk, run(0, 24), as_bytes(json), Canon::make("telvar-vault/v1/keyset").text("acct-1").data());
  };
  const std::string s1 = b64::encode(run(1, 32)), s2 = b64::encode(run(33, 32)), s3 = b64::encode(run(65, 32));
  auto json = [](std::string_view v, std::string_view a, std::string_view b, std::string_view c) {
    return "{\"v\":" + std::string(v) + ",\"signSeed\":\"" + std::string(a) + "\",\"kemSeed\":\"" + std::string(b) +
           "\",\"backupSeed\":\"" + std::string(c) + "\"}";
  };
  struct Case {
    const char* name;
    // std::function holds both the plain lambdas and those that capture reseal and the seed
    // strings by reference; these locals outlive the loop that calls them.
    std::function<void(AccountPublic&)> change;
    error::Kind kind;
    std::string expected;
  };
  // Several rows hold a second fault that must stay unreported. Version 2 also has an empty
  // ciphertext, and keyset version 2 also has a sign seed of "!". In the "bad base64 first" row
  // "AAAA" decodes to just 3 bytes, yet the sign seed's error wins. In the "short seed" row the
  // 31-byte KEM seed is refused before the bad backup seed is decoded, so each seed is decoded and
  // measured before the next.
  const Case cases[] = {
      {"version 2", [](AccountPublic& a) { a.v = 2; a.keysetCt.clear(); }, error::Kind::Invalid, "unsupported account version"},
      {"39 bytes", [](AccountPublic& a) { a.keysetCt.resize(39); }, error::Kind::Unlock, ""},
      {"byte changed", [](AccountPublic& a) { a.keysetCt[50] ^= 1; }, error::Kind::Unlock, ""},
      {"account id changed", [](AccountPublic& a) { a.accountId = "acct-2"; }, error::Kind::Unlock, ""},
      {"not JSON", [&](AccountPublic& a) { a.keysetCt = reseal("{"); }, error::Kind::Invalid, "keyset is not valid JSON"},
      {"no backup seed", [&](AccountPublic& a) { a.keysetCt = reseal(R"({"v":1,"signSeed":"","kemSeed":""})"); }, error::Kind::Invalid, "keyset is not valid JSON"},
      {"keyset v 2", [&](AccountPublic& a) { a.keysetCt = reseal(json("2", "!", s2, s3)); }, error::Kind::Invalid, "unsupported keyset version"},
      {"bad base64 first", [&](AccountPublic& a) { a.keysetCt = reseal(json("1", "!!!!", "AAAA", s3)); }, error::Kind::Invalid, "bad base64"},
      {"short seed", [&](AccountPublic& a) { a.keysetCt = reseal(json("1", s1, b64::encode(run(1, 31)), "!")); }, error::Kind::Invalid, "keyset seed length"},
      {"long seed", [&](AccountPublic& a) { a.keysetCt = reseal(json("1", s1, s2, b64::encode(run(1, 33)))); }, error::Kind::Invalid, "keyset seed length"},
      {"sign key swapped", [](AccountPublic& a) { a.signPub = seeds(2).sign_pub(); }, error::Kind::Signature, "the server's copy of this account's public keys does not match its private keys"},
      {"sign key short", [](AccountPublic& a) { a.signPub.pop_back(); }, error::Kind::Signature, "the server's copy of this account's public keys does not match its private keys"},
      {"kem key swapped", [](AccountPublic& a) { a.kemPub = seeds(2).kem_pub(); }, error::Kind::Signature, "the server's copy of this account's public keys does not match its private keys"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so changes do not add up from row to row.
    AccountPublic a = made.public_;
    c.change(a);
    auto r = account::unlock_with_auk(a, auk);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().detail(), c.expected) << c.name;
  }
  // Seeds with white space around them still read.
  AccountPublic spaced = made.public_;
  // The doubled backslash puts the JSON escape for a newline into the text; a raw newline inside a
  // JSON string would fail as invalid JSON instead.
  spaced.keysetCt = reseal(json("1", " " + s1 + "\\n", s2, s3));
  EXPECT_EQ(*account::unlock_with_auk(spaced, auk), seeds(1));
}

TEST(Account, AukSubkey) {
  const Bytes auk = run(7, 32), salt = run(1, 16);
  const SecureBytes a = account::auk_subkey(auk, salt, "device-key");
  EXPECT_EQ(a.size(), 32u);
  // Fixes the derivation: the salt is the HKDF salt, the account key is the input key, and the
  // name follows a fixed prefix in the info field.
  EXPECT_EQ(a, kdf::hkdf_sha256(salt, auk, as_bytes("telvar-vault/v1/device-key"), 32));
  // One added letter in the name, or another salt on the next line, must give an unrelated key.
  EXPECT_NE(a, account::auk_subkey(auk, salt, "device-keys"));
  EXPECT_NE(a, account::auk_subkey(auk, run(2, 16), "device-key"));
}

}  // namespace account_test
