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
