/*
 * Checks passkey creation, signing and storage, largely by taking the produced bytes apart at
 * fixed offsets. create() yields a registration whose passkey feeds the later steps: its private
 * key must match the public point in the attestation, sign assertions that verify, and survive the
 * trip through item fields and back. Where the reason of a refusal matters its text is compared,
 * so rewording a message breaks these tests.
 */
#include "vault_core/webauthn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vault_core/b64.hpp"
#include "vault_core/kdf.hpp"
#include "vault_core/p256.hpp"

namespace webauthn_test {

using namespace vault_core;
using namespace vault_core::webauthn;

namespace {

// Gives the error's detail alone; text() of the same failure puts "Invalid vault data: " before
// it, as the last check of the first test shows.
std::string why(const auto& r) { return r ? std::string("ok") : r.error().detail(); }

Bytes handle(std::size_t n) { return Bytes(n, 0x42); }

item::Item passkey_item(const Passkey& pk) {
  item::Item it;
  it.kind = item::Kind::Passkey;
  for (const auto& [name, field] : pk.to_fields("Example")) it.set(name, field.first.view(), field.second, {});
  return it;
}

}  // namespace

TEST(Webauthn, RelyingPartyAndUserHandleChecks) {
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253, the longest host name. One more letter makes the last
  // label 62, still within the 63 a label may have, so that case fails on the total length alone.
  const std::string max_id = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                             "." + std::string(61, 'd');
  ASSERT_EQ(max_id.size(), 253u);
  struct Case {
    std::string rp;
    std::size_t handle;
    std::string want;
  };
  const std::vector<Case> cases = {
      {max_id, 16, "ok"},
      {max_id + "e", 16, "the site's id is not a host name"},
      {"", 16, "the site's id is not a host name"},
      {"Example.com", 16, "the site's id is not a host name"},
      {"my_site.example", 16, "the site's id is not a host name"},
      {".example.com", 16, "the site's id is not a host name"},
      {"example.com.", 16, "the site's id is not a host name"},
      {"login-1.my-site.example", 16, "ok"},
      {"example.com", 64, "ok"},
      {"example.com", 1, "ok"},
      {"example.com", 0, "the site sent a user id of the wrong size"},
      {"example.com", 65, "the site sent a user id of the wrong size"},
  };
  for (const auto& c : cases) EXPECT_EQ(why(create(c.rp, "alice", handle(c.handle), true)), c.want) << c.rp;
  EXPECT_EQ(create("", "a", handle(1), true).error().text(), "Invalid vault data: the site's id is not a host name");
}

TEST(Webauthn, RegistrationLayout) {
  for (const bool uv : {true, false}) {
    const auto reg = create("example.com", "alice", handle(20), uv);
    ASSERT_TRUE(reg);
    const Bytes& att = reg->attestationObject;
    // 30 bytes of CBOR head and 148 of authenticator data: 32 for the hash, 1 for flags, 4 for the
    // counter, 16 for the AAGUID, 2 for the id's length, 16 for the credential id and 77 for the
    // COSE key.
    ASSERT_EQ(att.size(), 178u);
    // The last two bytes announce a byte string of 0x94 = 148 bytes, so they change whenever the
    // authenticator data changes size.
    const Bytes prefix = {0xA3, 0x63, 'f', 'm', 't', 0x64, 'n', 'o', 'n', 'e', 0x67, 'a', 't', 't', 'S', 't',
                          'm', 't', 0xA0, 0x68, 'a', 'u', 't', 'h', 'D', 'a', 't', 'a', 0x58, 0x94};
    ASSERT_TRUE(std::equal(prefix.begin(), prefix.end(), att.begin()));
    const Bytes auth(att.begin() + 30, att.end());
    ASSERT_EQ(auth.size(), 148u);
    const auto rp_hash = kdf::sha256(as_bytes("example.com"));
    EXPECT_TRUE(std::equal(rp_hash.begin(), rp_hash.end(), auth.begin()));
    // uv moves only the user-verified bit: 0x59 + 0x04 = 0x5D. The bit 0x40 says that credential
    // data follows; the assertion's flags lack it.
    EXPECT_EQ(auth[32], uv ? 0x5D : 0x59);
    EXPECT_EQ(Bytes(auth.begin() + 33, auth.begin() + 37), Bytes(4, 0));
    EXPECT_TRUE(std::equal(kAaguid.begin(), kAaguid.end(), auth.begin() + 37));
    // Length of the credential id, high byte first: 0x0010 = 16, so the id ends at offset 71.
    EXPECT_EQ(auth[53], 0x00);
    EXPECT_EQ(auth[54], 0x10);
    EXPECT_EQ(Bytes(auth.begin() + 55, auth.begin() + 71), reg->passkey.credentialId);
    // COSE_Key: the public point of the private key.
    const Bytes cose(auth.begin() + 71, auth.end());
    const Bytes cose_head = {0xA5, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21, 0x58, 0x20};
    ASSERT_TRUE(std::equal(cose_head.begin(), cose_head.end(), cose.begin()));
    EXPECT_EQ(cose[42], 0x22);
    EXPECT_EQ(cose[43], 0x58);
    EXPECT_EQ(cose[44], 0x20);
    const auto key = p256::SigningKey::from_scalar(reg->passkey.privateKey.view());
    ASSERT_TRUE(key);
    // Uncompressed point: 0x04, then x and y. x is at 10 to 41 of the COSE key, three bytes of
    // label and length follow, and y is at 45 to 76.
    Bytes point = {0x04};
    point.insert(point.end(), cose.begin() + 10, cose.begin() + 42);
    point.insert(point.end(), cose.begin() + 45, cose.end());
    EXPECT_EQ(point, key->public_key());

    EXPECT_EQ(reg->passkey.rpId, "example.com");
    EXPECT_EQ(reg->passkey.username, "alice");
    EXPECT_EQ(reg->passkey.userHandle, handle(20));
  }
}

TEST(Webauthn, AssertionSignsAuthDataAndClientHash) {
  const auto reg = create("example.com", "alice", handle(8), true);
  ASSERT_TRUE(reg);
  const auto cdh = kdf::sha256(as_bytes("{\"type\":\"webauthn.get\"}"));
  for (const bool uv : {true, false}) {
    // The parentheses keep the standard assert macro from expanding here.
    const auto a = (webauthn::assert)(reg->passkey, cdh, uv);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->authenticatorData.size(), 37u);
    EXPECT_EQ(a->authenticatorData[32], uv ? 0x1D : 0x19);
    // Longest DER form: a header of 2 bytes and two integers of 2 + 33 bytes, 72 in all.
    EXPECT_LE(a->signature.size(), 72u);
    Bytes message = a->authenticatorData;
    message.insert(message.end(), cdh.begin(), cdh.end());
    const auto sig = p256::parse_der(a->signature);
    ASSERT_TRUE(sig);
    const auto key = p256::SigningKey::from_scalar(reg->passkey.privateKey.view());
    EXPECT_TRUE(p256::verify(key->public_key(), message, *sig));
    // Deterministic nonce: the same inputs give the same signature.
    EXPECT_EQ((webauthn::assert)(reg->passkey, cdh, uv)->signature, a->signature);
  }
  EXPECT_EQ(why((webauthn::assert)(reg->passkey, Bytes(31), true)), "the client data hash must be 32 bytes");
  Passkey bad = reg->passkey;
  // A P-256 scalar must lie between 1 and the group order less one: zero is too small, 32 bytes of
  // 0xFF too large.
  bad.privateKey = SecureBytes(32, 0);
  EXPECT_EQ(why((webauthn::assert)(bad, cdh, true)), "bad passkey key");
  bad.privateKey = SecureBytes(32, 0xFF);
  EXPECT_EQ(why((webauthn::assert)(bad, cdh, true)), "bad passkey key");
}

TEST(Webauthn, ItemFields) {
  const auto reg = create("example.com", "alice", handle(33), true);
  ASSERT_TRUE(reg);
  const auto fields = reg->passkey.to_fields("Example");
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields.at("title").first.view(), "Example");
  EXPECT_EQ(fields.at("urls").first.view(), "https://example.com");
  EXPECT_EQ(fields.at("urls").second, item::FieldKind::Url);
  EXPECT_EQ(fields.at("rpId").first.view(), "example.com");
  // Base64url without padding: 16 bytes give 22 characters, 32 bytes give 43.
  EXPECT_EQ(fields.at("credentialId").first.size(), 22u);
  EXPECT_EQ(fields.at("privateKey").first.size(), 43u);
  EXPECT_EQ(fields.at("privateKey").second, item::FieldKind::Secret);
  EXPECT_EQ(fields.at("userHandle").first.view(), b64::encode_url(handle(33)));

  item::Item it = passkey_item(reg->passkey);
  auto back = Passkey::from_item(it);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rpId, reg->passkey.rpId);
  EXPECT_EQ(back->username, "alice");
  EXPECT_EQ(back->userHandle, reg->passkey.userHandle);
  EXPECT_EQ(back->credentialId, reg->passkey.credentialId);
  EXPECT_EQ(back->privateKey, reg->passkey.privateKey);

  // Padding and blanks around the key still read.
  const std::string key(it.get("privateKey").value());
  // One = brings the 43 characters to 44, the padded length for 32 bytes.
  it.set("privateKey", "  " + key + "=\t", item::FieldKind::Secret, {});
  EXPECT_TRUE(Passkey::from_item(it));
  // 31 or 33 bytes: not a passkey.
  it.set("privateKey", b64::encode_url(Bytes(31, 1)), item::FieldKind::Secret, {});
  EXPECT_FALSE(Passkey::from_item(it));
  it.set("privateKey", b64::encode_url(Bytes(33, 1)), item::FieldKind::Secret, {});
  EXPECT_FALSE(Passkey::from_item(it));
  // Puts the good key back, so that what each copy below shows comes from its own change alone.
  it.set("privateKey", key, item::FieldKind::Secret, {});

  // The user name is optional and reads as empty when absent; the user handle is required.
  item::Item no_name = it;
  no_name.remove("username");
  EXPECT_EQ(Passkey::from_item(no_name)->username, "");
  item::Item no_handle = it;
  no_handle.remove("userHandle");
  EXPECT_FALSE(Passkey::from_item(no_handle));
  item::Item bad_id = it;
  bad_id.set("credentialId", "a+b/", item::FieldKind::Text, {});
  EXPECT_FALSE(Passkey::from_item(bad_id));
  // The passkey fields are still there; the kind alone causes the refusal.
  item::Item login = it;
  login.kind = item::Kind::Login;
  EXPECT_FALSE(Passkey::from_item(login));
}

TEST(Webauthn, FromB64url) {
  EXPECT_EQ(*from_b64url(""), Bytes{});
  EXPECT_EQ(*from_b64url("=="), Bytes{});
  // The characters stand for 63, 62 and 60, 18 bits in all: the first 16 are FF EF and the last
  // two are zero. The blanks at the ends are dropped.
  EXPECT_EQ(*from_b64url(" _-8 "), (Bytes{0xFF, 0xEF}));
  EXPECT_EQ(*from_b64url("AQ=="), Bytes{0x01});
  // AR leaves the unused bits 0001 where AQ leaves 0000, and leftover bits must be zero. A alone
  // holds 6 bits, less than a byte.
  for (const char* bad : {"a+b", "a/b", "AR", "A", "AQ=A", "A Q"})
    EXPECT_EQ(why(from_b64url(bad)), "bad base64url") << bad;
}

}  // namespace webauthn_test
