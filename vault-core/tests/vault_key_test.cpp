/*
 * Checks vault records, signed vault names and vault key grants from signing to opening, with
 * keysets built from fixed seeds. The common pattern is to make one good record, change a copy in
 * a single respect, and compare both the error kind and its detail text. Signing a changed copy
 * again steers it past the signature check, so that a later or different check has to catch it.
 * Rows with several faults at once pin the order of the checks, since the first failing one
 * decides the error. Size limits are tried at the last accepted value and one past it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_hex.hpp"
#include "vault_core/aead.hpp"
#include "vault_core/canon.hpp"
#include "vault_core/vault_key.hpp"

namespace vault_key_test {

using namespace vault_core;
using vault_core::test::run;

namespace {

// The three seeds start 32 apart, and the same first value gives the same keys on each run. Tests
// that need a key which must not match take another first value, such as keyset(2) against
// keyset(1).
Keyset keyset(std::uint8_t first) { return Keyset::from_seeds(run(first, 32), run(first + 32, 32), run(first + 64, 32)); }

// n counts copies, not bytes: 80 copies of the two-byte "\xc3\xa9" make 160 bytes but 80
// characters, which is what tells a limit on characters from one on bytes.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Signs by hand instead of through sign_meta, so a test can choose the sealed size and the deleted
// flag freely. The sealed bytes are plain filler that no key opens; verify_meta accepts them
// because it looks at their size and the signature without decrypting. The signature goes in last,
// since it covers the fields set before it.
VaultMeta signed_meta(const Keyset& k, std::size_t sealed_size = 100, bool deleted = false) {
  VaultMeta m{"vault1", 2, "Family", deleted, 1, Bytes(sealed_size, 5), "acct", {}};
  m.sig = k.sign(vault_key::vault_meta_bytes(m));
  return m;
}

}  // namespace

// Control characters are dropped first, then the ends are trimmed, and the length is counted on
// what is left. The order shows in "  word \x07 ": trimming first would stop at the \x07 and leave
// "word " once that was removed. The name of 80 letters with spaces and \x01 around it passes for
// the same reason, as its extra bytes are gone before the count. A tab inside a name is removed as
// a control character, not turned into a space.
TEST(VaultKey, CanonicalNames) {
  struct Case {
    std::string given;
    std::string expected;  // or the error detail after "!"
  } cases[] = {
      {"  word \x07 ", "word"},
      {"Family", "Family"},
      {"a\tb", "ab"},
      {"\xc2\x85x\xc2\xa0", "x"},  // NEL is a control character; NBSP is trimmed
      {"\xe3\x80\x80x y\xe2\x80\x83", "x y"},
      {repeat("\xc3\xa9", 80), repeat("\xc3\xa9", 80)},
      {repeat("\xc3\xa9", 81), "!vault names are at most 80 characters"},
      {" " + repeat("a", 80) + "\x01 ", repeat("a", 80)},
      {"  \x01\x1f\x7f ", "!a vault needs a name"},
      {"", "!a vault needs a name"},
  };
  for (const Case& c : cases) {
    auto r = vault_key::canonical_name(c.given);
    // The "!" is a marker of this table and is cut off before comparing, so an expected name
    // cannot itself begin with one.
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(r) << c.given;
      EXPECT_EQ(r.error().kind(), error::Kind::Invalid);
      EXPECT_EQ(r.error().detail(), c.expected.substr(1));
    } else {
      ASSERT_TRUE(r) << c.given;
      EXPECT_EQ(*r, c.expected);
    }
  }
}

// Form is checked before the signature. A live record passes with 100 or 2,048 sealed bytes and
// fails with 0 or 2,049; a deleted one passes with none and fails with 100.
TEST(VaultKey, VerifyMetaInOrder) {
  const Keyset k = keyset(1);
  EXPECT_TRUE(vault_key::verify_meta(signed_meta(k), k.sign_pub()));
  EXPECT_TRUE(vault_key::verify_meta(signed_meta(k, 2048), k.sign_pub()));
  EXPECT_TRUE(vault_key::verify_meta(signed_meta(k, 0, true), k.sign_pub()));
  // The signed input, written out.
  const VaultMeta m = signed_meta(k);
  // Pins the signed layout independently of vault_meta_bytes: label, vault, rev, name, the deleted
  // flag as the number 0, epoch, sealed bytes, then the signing account. Reordering a field or
  // altering the label would make signatures already given fail to verify.
  EXPECT_EQ(vault_key::vault_meta_bytes(m), Canon::make("telvar-vault/v1/vault-meta")
                                                .text("vault1")
                                                .u64(2)
                                                .text("Family")
                                                .u64(0)
                                                .u64(1)
                                                .bytes(m.sealed)
                                                .text("acct")
                                                .finish());
  struct Case {
    const char* name;
    std::function<void(VaultMeta&)> change;
    // True where the form check must do the refusing: the changed record gets a good signature, so
    // a signature error cannot hide it. False where the form stays acceptable and the old
    // signature no longer fits.
    bool resign;
    error::Kind kind;
    const char* expected;
  };
  // The first row also has a blank name, yet the expected text is the one for canonical form, so
  // rev 0 is caught before the missing name. The name "\x07" is not canonical either, but is
  // reported as no name because nothing remains after cleaning.
  const Case cases[] = {
      {"rev 0", [](VaultMeta& x) { x.rev = 0; x.name = " "; }, true, error::Kind::Invalid, "vault record is not in canonical form"},
      {"trailing space", [](VaultMeta& x) { x.name += " "; }, true, error::Kind::Invalid, "vault record is not in canonical form"},
      {"empty name", [](VaultMeta& x) { x.name = "\x07"; }, true, error::Kind::Invalid, "a vault needs a name"},
      {"long name", [](VaultMeta& x) { x.name = repeat("b", 81); }, true, error::Kind::Invalid, "vault names are at most 80 characters"},
      {"deleted with details", [](VaultMeta& x) { x.deleted = true; }, true, error::Kind::Invalid, "vault record details have the wrong size"},
      {"live without details", [](VaultMeta& x) { x.sealed.clear(); }, true, error::Kind::Invalid, "vault record details have the wrong size"},
      {"2049 bytes", [](VaultMeta& x) { x.sealed.resize(2049); }, true, error::Kind::Invalid, "vault record details have the wrong size"},
      {"name changed", [](VaultMeta& x) { x.name = "Work"; }, false, error::Kind::Signature, "vault record"},
      {"epoch changed", [](VaultMeta& x) { x.epoch = 2; }, false, error::Kind::Signature, "vault record"},
      {"by changed", [](VaultMeta& x) { x.by = "other"; }, false, error::Kind::Signature, "vault record"},
      {"sealed changed", [](VaultMeta& x) { x.sealed[0] ^= 1; }, false, error::Kind::Signature, "vault record"},
      {"sig short", [](VaultMeta& x) { x.sig.pop_back(); }, false, error::Kind::Signature, "vault record"},
  };
  for (const Case& c : cases) {
    VaultMeta x = signed_meta(k);
    c.change(x);
    // Has to follow the change, since the signature covers the changed fields.
    if (c.resign) x.sig = k.sign(vault_key::vault_meta_bytes(x));
    auto r = vault_key::verify_meta(x, k.sign_pub());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().detail(), c.expected) << c.name;
  }
  // An untouched record under another account's key gives the same detail as a tampered one.
  auto other = vault_key::verify_meta(signed_meta(k), keyset(2).sign_pub());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().detail(), "vault record");
}

TEST(VaultKey, VerifyName) {
  const Keyset k = keyset(1);
  // A name record is signed under its own label, over the vault and the name alone, so a signature
  // on a whole vault record cannot stand in for it.
  VaultName n{"vault1", "Travel", k.sign(Canon::make("telvar-vault/v1/vault-name").text("vault1").text("Travel").finish())};
  EXPECT_TRUE(vault_key::verify_name(n, k.sign_pub()));
  // Keeps the signature made for "Travel", which no longer fits. The errors below still speak of
  // the form, which shows that the form is tested before the signature here too.
  VaultName spaced = n;
  spaced.name = " Travel";
  EXPECT_EQ(vault_key::verify_name(spaced, k.sign_pub()).error().detail(), "vault name is not in canonical form");
  spaced.name = " ";
  EXPECT_EQ(vault_key::verify_name(spaced, k.sign_pub()).error().detail(), "a vault needs a name");
  for (auto change : std::initializer_list<std::function<void(VaultName&)>>{
           [](VaultName& x) { x.vault = "vault2"; }, [](VaultName& x) { x.name = "Travels"; },
           [](VaultName& x) { x.sig[3] ^= 1; }}) {
    VaultName x = n;
    change(x);
    auto r = vault_key::verify_name(x, k.sign_pub());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Signature);
    EXPECT_EQ(r.error().detail(), "vault name");
  }
  EXPECT_EQ(vault_key::verify_name(n, keyset(2).sign_pub()).error().detail(), "vault name");
}

// The wrapped size is the X-Wing ciphertext of 1,120 bytes, then 40 bytes of nonce and tag around
// the 32-byte vault key: 1,120 + 40 + 32 = 1,192. The signature covers the wrapped bytes as well
// as the vault, epoch and both accounts.
TEST(VaultKey, GrantRoundTripAndLayout) {
  const Keyset granter = keyset(1), member = keyset(100);
  const auto vk = *vault_key::new_vault_key();
  ASSERT_EQ(vk.size(), 32u);
  auto g = vault_key::grant(vk.view(), "vault1", 3, "acct-m", member.kem_pub(), "acct-g", granter);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->wrapped.size(), 1192u);
  EXPECT_EQ(g->sig.size(), 64u);
  EXPECT_EQ(g->vault, "vault1");
  EXPECT_EQ(g->epoch, 3u);
  EXPECT_EQ(g->account, "acct-m");
  EXPECT_EQ(g->by, "acct-g");
  EXPECT_EQ(vault_key::grant_sig_bytes(*g), Canon::make("telvar-vault/v1/vault-key-sig")
                                               .text("vault1")
                                               .u64(3)
                                               .text("acct-m")
                                               .text("acct-g")
                                               .bytes(g->wrapped)
                                               .finish());
  auto opened = vault_key::open_grant(*g, "acct-m", member, granter.sign_pub());
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, vk);
  // A second grant of the same key differs (fresh encapsulation and nonce).
  EXPECT_NE(vault_key::grant(vk.view(), "vault1", 3, "acct-m", member.kem_pub(), "acct-g", granter)->wrapped, g->wrapped);

  // Has the right length but is still no valid key. Three bytes of 0xff hold two 12-bit
  // coefficients of 4,095, above the ML-KEM modulus of 3,329. The other two bad keys are one byte
  // under and one over the correct 1,216.
  Bytes not_key = member.kem_pub();
  for (std::size_t i = 0; i < 3; ++i) not_key[i] = 0xff;  // a coefficient of q or more
  for (const Bytes& bad : {Bytes(1215, 0), Bytes(1217, 0), not_key}) {
    auto r = vault_key::grant(vk.view(), "vault1", 3, "acct-m", bad, "acct-g", granter);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Invalid);
    EXPECT_EQ(r.error().detail(), "bad X-Wing public key");
  }
}

// The checks run in this order: the account, the granter's signature, then decryption. Decrypt
// errors carry an empty detail, so a wrong keyset and damaged bytes look alike to the caller.
TEST(VaultKey, OpenGrantFailuresInOrder) {
  const Keyset granter = keyset(1), member = keyset(100), stranger = keyset(150);
  const auto vk = *vault_key::new_vault_key();
  const auto g = *vault_key::grant(vk.view(), "vault1", 3, "acct-m", member.kem_pub(), "acct-g", granter);
  struct Case {
    const char* name;
    std::function<void(vault_key::VaultKeyGrant&)> change;
    // The account the opener claims to be. The "account" row changes it together with the grant,
    // so that the first check passes and the signature is what fails.
    const char* own_account;
    const Keyset* own;
    error::Kind kind;
    const char* expected;
  };
  // Gives a changed grant a valid signature from the real granter, which leaves decryption as the
  // last barrier. Call it after the change, because the signature covers the wrapped bytes and the
  // epoch.
  auto resign = [&](vault_key::VaultKeyGrant& x) { x.sig = granter.sign(vault_key::grant_sig_bytes(x)); };
  // The first row also clears the signature, yet the account error wins. 1,159 bytes is one short
  // of the 1,120-byte ciphertext plus 40 for nonce and tag. Byte 10 lies in that ciphertext and
  // byte 1,150 after it, so both parts are covered. The re-signed move to epoch 4 shows that the
  // sealing is bound to the epoch, not just the signature.
  const Case cases[] = {
      {"other account first", [](auto& x) { x.sig.clear(); }, "acct-x", &member, error::Kind::Invalid, "vault key grant is for another account"},
      {"wrapped", [](auto& x) { x.wrapped[5] ^= 1; }, "acct-m", &member, error::Kind::Signature, "vault key grant"},
      {"epoch", [](auto& x) { x.epoch = 4; }, "acct-m", &member, error::Kind::Signature, "vault key grant"},
      {"vault", [](auto& x) { x.vault = "vault2"; }, "acct-m", &member, error::Kind::Signature, "vault key grant"},
      {"account", [](auto& x) { x.account = "acct-n"; }, "acct-n", &member, error::Kind::Signature, "vault key grant"},
      {"by", [](auto& x) { x.by = "acct-h"; }, "acct-m", &member, error::Kind::Signature, "vault key grant"},
      {"signed by another", [&](auto& x) { x.sig = stranger.sign(vault_key::grant_sig_bytes(x)); }, "acct-m", &member, error::Kind::Signature, "vault key grant"},
      {"1159 bytes", [&](auto& x) { x.wrapped.resize(1159); resign(x); }, "acct-m", &member, error::Kind::Decrypt, ""},
      {"other keyset", [&](auto&) {}, "acct-m", &stranger, error::Kind::Decrypt, ""},
      {"sealed part changed", [&](auto& x) { x.wrapped[1150] ^= 1; resign(x); }, "acct-m", &member, error::Kind::Decrypt, ""},
      {"ciphertext changed", [&](auto& x) { x.wrapped[10] ^= 1; resign(x); }, "acct-m", &member, error::Kind::Decrypt, ""},
      {"moved to another epoch", [&](auto& x) { x.epoch = 4; resign(x); }, "acct-m", &member, error::Kind::Decrypt, ""},
      {"key of 33 bytes", [&](auto& x) { x.wrapped.insert(x.wrapped.end() - 16, 0); resign(x); }, "acct-m", &member, error::Kind::Decrypt, ""},
  };
  for (const Case& c : cases) {
    auto x = g;
    c.change(x);
    auto r = vault_key::open_grant(x, c.own_account, *c.own, granter.sign_pub());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().detail(), c.expected) << c.name;
  }
}

TEST(VaultKey, SignAndOpenMeta) {
  const Keyset k = keyset(1);
  const SecureBytes vk(run(50, 32));
  VaultDetails details;
  details.kind = VaultKind::Shared;
  details.color = "#A1b2C3";
  details.require_verified = false;
  // A list that is present but empty, unlike one that is not set. It must survive the round trip,
  // and appears in the JSON below as "places":[].
  details.places = std::vector<std::string>{};
  auto m = vault_key::sign_meta("vault1", 4, "  word \x07 ", false, 2, vk.view(), details, "acct", k);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "word");
  EXPECT_EQ(m->rev, 4u);
  EXPECT_EQ(m->epoch, 2u);
  EXPECT_EQ(m->by, "acct");
  EXPECT_FALSE(m->deleted);
  EXPECT_TRUE(vault_key::verify_meta(*m, k.sign_pub()));
  // The result has two layers: the outer one fails on a wrong key or bad details, the inner one is
  // empty for a deleted vault. Hence the double dereference below.
  auto opened = vault_key::open_meta(*m, vk.view());
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->has_value());
  EXPECT_EQ(**opened, details);
  // The details are sealed unpadded, bound to vault and rev.
  auto json = aead::open(vk.view(), m->sealed, Canon::make("telvar-vault/v1/vault-details").text("vault1").u64(4).data());
  ASSERT_TRUE(json);
  EXPECT_EQ(as_text(json->view()), R"({"kind":"shared","color":"#A1b2C3","requireVerified":false,"places":[]})");

  // Details are passed in but not sealed when the vault is deleted. Opening such a record succeeds
  // with no details instead of failing.
  auto gone = vault_key::sign_meta("vault1", 5, "word", true, 2, vk.view(), details, "acct", k);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->sealed.empty());
  EXPECT_TRUE(vault_key::verify_meta(*gone, k.sign_pub()));
  EXPECT_FALSE(vault_key::open_meta(*gone, vk.view())->has_value());

  // Opening failures.
  const SecureBytes other(run(51, 32));
  // Seals chosen text under the right key, vault and rev, so decryption succeeds and the parser
  // has to judge the text. The signature is left over from the original record and no longer fits;
  // open_meta does not look at it, so callers need verify_meta as well.
  const auto seal_json = [&](std::string_view text) {
    VaultMeta x = *m;
    x.sealed = aead::seal_with_nonce(vk.view(), run(0, 24), as_bytes(text), vault_key::vault_details_ad("vault1", 4));
    return x;
  };
  struct Case {
    const char* name;
    VaultMeta meta;
    const SecureBytes* key;
    error::Kind kind;
  };
  // The two moved records keep their sealed bytes, but vault and rev are bound in as associated
  // data, so either change makes decryption fail. 39 bytes is one less than nonce and tag take up
  // with no text at all.
  VaultMeta moved_rev = *m, moved_vault = *m, short_sealed = *m;
  moved_rev.rev = 5;
  moved_vault.vault = "vault2";
  short_sealed.sealed.resize(39);
  const Case cases[] = {
      {"other epoch's key", *m, &other, error::Kind::Decrypt},
      {"moved to another rev", moved_rev, &vk, error::Kind::Decrypt},
      {"moved to another vault", moved_vault, &vk, error::Kind::Decrypt},
      {"39 bytes", short_sealed, &vk, error::Kind::Decrypt},
      {"not JSON", seal_json("[1]"), &vk, error::Kind::Invalid},
  };
  for (const Case& c : cases) {
    auto r = vault_key::open_meta(c.meta, c.key->view());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
  }
  // An array decrypts well but is not a details object, so the error is Invalid, not Decrypt.
  // Comparing just the prefix leaves the rest of the wording open.
  EXPECT_TRUE(vault_key::open_meta(seal_json("[1]"), vk.view()).error().detail().starts_with("vault details: "));
  // An empty object is accepted and gives the default details, so a missing field is no error.
  EXPECT_EQ(vault_key::open_meta(seal_json("{}"), vk.view())->value(), VaultDetails{});
}

// The revision is tested first, then the colour, then the name. The first row breaks all three
// rules and reports the revision; the second has a bad colour and no name and reports the colour.
// The colour is tested for a deleted vault too, although its details are not sealed.
TEST(VaultKey, SignMetaFailuresInOrder) {
  const Keyset k = keyset(1);
  const SecureBytes vk(run(50, 32));
  auto with_colour = [](std::optional<std::string> c) {
    VaultDetails d;
    d.color = std::move(c);
    return d;
  };
  struct Case {
    const char* name;
    std::uint64_t rev;
    std::string name_text;
    bool deleted;
    VaultDetails details;
    const char* expected;  // nullptr: signs
  };
  const Case cases[] = {
      {"rev 0 first", 0, "", false, with_colour("#12"), "vault record revisions start at 1"},
      {"five digits", 1, "", false, with_colour("#12345"), "a vault colour must be #rrggbb"},
      {"hash last", 1, "V", false, with_colour("123456#"), "a vault colour must be #rrggbb"},
      {"beyond f", 1, "V", false, with_colour("#12345g"), "a vault colour must be #rrggbb"},
      {"colour tested when deleted", 1, "V", true, with_colour("#1234567"), "a vault colour must be #rrggbb"},
      {"mixed case", 1, "V", false, with_colour("#aBcDeF"), nullptr},
      {"no colour", 1, "V", false, with_colour(std::nullopt), nullptr},
      {"empty name", 1, " \x07 ", false, with_colour(std::nullopt), "a vault needs a name"},
      {"81 letters", 1, repeat("\xc3\xa9", 81), false, with_colour(std::nullopt), "vault names are at most 80 characters"},
      {"80 letters", 1, repeat("\xc3\xa9", 80), false, with_colour(std::nullopt), nullptr},
  };
  for (const Case& c : cases) {
    auto r = vault_key::sign_meta("vault1", c.rev, c.name_text, c.deleted, 1, vk.view(), c.details, "acct", k);
    if (!c.expected) {
      ASSERT_TRUE(r) << c.name;
      // What signs must also verify, so the limits of sign_meta cannot be looser than those of
      // verify_meta for these rows.
      EXPECT_TRUE(vault_key::verify_meta(*r, k.sign_pub())) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), error::Kind::Invalid) << c.name;
    EXPECT_EQ(r.error().detail(), c.expected) << c.name;
  }
}

// The size limit is enforced when signing, so an oversized record is refused at once instead of
// being signed and then turned down by verify_meta.
TEST(VaultKey, SignMetaRefusesDetailsOthersWouldRefuse) {
  const Keyset k = keyset(1);
  const SecureBytes vk(run(50, 32));
  // Places long enough that the sealed details are exactly 2,048 bytes.
  VaultDetails d;
  // An empty place first, to measure the JSON around it, quotes included. Each "p" then adds
  // exactly one byte as it needs no escaping, so 2,048 less 40 for nonce and tag less that
  // measured size fills the limit exactly.
  d.places = std::vector<std::string>{""};
  std::string json;
  sealed::write_vault_details(json, d);
  (*d.places)[0] = std::string(2048 - 40 - json.size(), 'p');
  auto fits = vault_key::sign_meta("vault1", 1, "Big", false, 1, vk.view(), d, "acct", k);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->sealed.size(), 2048u);
  EXPECT_TRUE(vault_key::verify_meta(*fits, k.sign_pub()));

  (*d.places)[0] += "p";
  // One more letter makes 2,049 sealed bytes, the first size refused.
  auto over = vault_key::sign_meta("vault1", 1, "Big", false, 1, vk.view(), d, "acct", k);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), error::Kind::Invalid);
  EXPECT_EQ(over.error().detail(), "vault record details have the wrong size");
  // Deleting such a vault still works: nothing is sealed.
  EXPECT_TRUE(vault_key::sign_meta("vault1", 2, "Big", true, 1, vk.view(), d, "acct", k));
}

}  // namespace vault_key_test
