#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_hex.hpp"
#include "vault_core/canon.hpp"
#include "vault_core/vault_key.hpp"

using namespace vault_core;
using vault_core::test::run;

namespace {

Keyset keyset(std::uint8_t first) { return Keyset::from_seeds(run(first, 32), run(first + 32, 32), run(first + 64, 32)); }

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

VaultMeta signed_meta(const Keyset& k, std::size_t sealed_size = 100, bool deleted = false) {
  VaultMeta m{"vault1", 2, "Family", deleted, 1, Bytes(sealed_size, 5), "acct", {}};
  m.sig = k.sign(vault_key::vault_meta_bytes(m));
  return m;
}

}  // namespace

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

TEST(VaultKey, VerifyMetaInOrder) {
  const Keyset k = keyset(1);
  EXPECT_TRUE(vault_key::verify_meta(signed_meta(k), k.sign_pub()));
  EXPECT_TRUE(vault_key::verify_meta(signed_meta(k, 2048), k.sign_pub()));
  EXPECT_TRUE(vault_key::verify_meta(signed_meta(k, 0, true), k.sign_pub()));
  // The signed input, written out.
  const VaultMeta m = signed_meta(k);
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
    bool resign;
    error::Kind kind;
    const char* expected;
  };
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
    if (c.resign) x.sig = k.sign(vault_key::vault_meta_bytes(x));
    auto r = vault_key::verify_meta(x, k.sign_pub());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().detail(), c.expected) << c.name;
  }
  auto other = vault_key::verify_meta(signed_meta(k), keyset(2).sign_pub());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().detail(), "vault record");
}

TEST(VaultKey, VerifyName) {
  const Keyset k = keyset(1);
  VaultName n{"vault1", "Travel", k.sign(Canon::make("telvar-vault/v1/vault-name").text("vault1").text("Travel").finish())};
  EXPECT_TRUE(vault_key::verify_name(n, k.sign_pub()));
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

  Bytes not_key = member.kem_pub();
  for (std::size_t i = 0; i < 3; ++i) not_key[i] = 0xff;  // a coefficient of q or more
  for (const Bytes& bad : {Bytes(1215, 0), Bytes(1217, 0), not_key}) {
    auto r = vault_key::grant(vk.view(), "vault1", 3, "acct-m", bad, "acct-g", granter);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Invalid);
    EXPECT_EQ(r.error().detail(), "bad X-Wing public key");
  }
}

TEST(VaultKey, OpenGrantFailuresInOrder) {
  const Keyset granter = keyset(1), member = keyset(100), stranger = keyset(150);
  const auto vk = *vault_key::new_vault_key();
  const auto g = *vault_key::grant(vk.view(), "vault1", 3, "acct-m", member.kem_pub(), "acct-g", granter);
  struct Case {
    const char* name;
    std::function<void(vault_key::VaultKeyGrant&)> change;
    const char* own_account;
    const Keyset* own;
    error::Kind kind;
    const char* expected;
  };
  auto resign = [&](vault_key::VaultKeyGrant& x) { x.sig = granter.sign(vault_key::grant_sig_bytes(x)); };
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
