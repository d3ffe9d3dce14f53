/*
 * Checks device records and the two kinds of signature behind them. An account keyset certifies a
 * device's P-256 public key with Ed25519, and later signs a separate revocation that holds a time
 * and the last counter for each vault; the device signs messages with its own key. Verification
 * stops at the first failure, so the tables pin the order of the checks as well as their texts.
 * The byte layouts are rebuilt by hand, because a change there would invalidate signatures already
 * made.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_hex.hpp"
#include "vault_core/canon.hpp"
#include "vault_core/device.hpp"
#include "vault_core/p256.hpp"

namespace device_test {

using namespace vault_core;
using vault_core::test::from_hex;
using vault_core::test::run;

namespace {

// The order n of the P-256 group. Valid secrets run from 1 to n - 1, and n - s turns a signature
// into its twin.
const char* kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

Keyset keyset(std::uint8_t first) { return Keyset::from_seeds(run(first, 32), run(first + 32, 32), run(first + 64, 32)); }

// The member order matters: record is built from account and key, and members are initialised in
// the order they are declared. The inputs are fixed and Ed25519 is deterministic, so two fixtures
// hold the same certificate, which the revocation test relies on.
struct Fixture {
  Keyset account = keyset(1);
  SoftwareDeviceKey key = *SoftwareDeviceKey::from_secret("d1", run(7, 32));
  DeviceRecord record = *DeviceRecord::certify(account, "d1", "acct", key.public_key(), "Mac", "macos", 1700000000000);
};

std::string error_detail(const Result<void>& r) { return r ? "ok" : r.error().detail(); }

}  // namespace

TEST(Device, CertifyVerifyAndCertificateLayout) {
  Fixture f;
  EXPECT_EQ(f.record.alg, "p256-sha256");
  EXPECT_EQ(f.record.cert.size(), 64u);
  // A fresh record has none of the three revocation fields. They are valid only all together or
  // not at all.
  EXPECT_FALSE(f.record.revokedAt || f.record.lastCounters || f.record.revokeSig);
  EXPECT_TRUE(f.record.verify(f.account.sign_pub(), "acct"));

  // The certificate input, written out field by field.
  Bytes expected(as_bytes("telvar-vault/v1/device").begin(), as_bytes("telvar-vault/v1/device").end());
  // Writes a four-byte big-endian length and then the bytes. The label above goes in without one,
  // as in Canon.
  auto field = [&](ByteView b) {
    for (int s = 24; s >= 0; s -= 8) expected.push_back(static_cast<std::uint8_t>(b.size() >> s));
    expected.insert(expected.end(), b.begin(), b.end());
  };
  field(as_bytes("d1"));
  field(as_bytes("acct"));
  field(as_bytes("p256-sha256"));
  field(f.key.public_key());
  field(as_bytes("Mac"));
  field(as_bytes("macos"));
  // The creation time 1700000000000 as eight big-endian bytes, itself a field with a length.
  field(from_hex("0000018bcfe56800"));
  EXPECT_EQ(device::certificate_bytes(f.record), expected);

  // A compressed key is accepted as stored.
  Bytes compressed(f.key.public_key().begin(), f.key.public_key().begin() + 33);
  // The compressed form is the x coordinate behind a first byte of 2 for an even y or 3 for an odd
  // one. The last byte of the 65-byte key is the low byte of y, so its lowest bit decides.
  compressed[0] = static_cast<std::uint8_t>(2 + (f.key.public_key()[64] & 1));
  auto c = DeviceRecord::certify(f.account, "d2", "acct", compressed, "", "", 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->publicKey, compressed);
  EXPECT_TRUE(c->verify(f.account.sign_pub(), "acct"));

  // The second value has the right length and the right first byte 4, but its coordinates are not
  // on the curve, so a check of the shape alone would let it through.
  for (const Bytes& bad : {Bytes{}, Bytes(65, 4), Bytes(f.key.public_key().begin(), f.key.public_key().end() - 1)}) {
    auto r = DeviceRecord::certify(f.account, "d1", "acct", bad, "Mac", "macos", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Invalid);
    EXPECT_EQ(r.error().text(), "Invalid vault data: device public key is not a P-256 point");
  }
}

TEST(Device, VerifyFailuresInOrder) {
  const Fixture f;
  const Bytes pub = f.account.sign_pub();
  struct Case {
    const char* name;
    std::function<void(DeviceRecord&)> change;
    std::string expected;
  };
  // The rows follow the order of the checks: account, algorithm, certificate, completeness of the
  // revocation, then its signature. The account and the algorithm are themselves covered by the
  // certificate, so changing either also breaks the signature, yet the more exact message must
  // win. An empty counter map still counts as present, which is why counters alone make an
  // incomplete revocation.
  const Case cases[] = {
      {"other account, cert broken too", [](DeviceRecord& r) { r.accountId = "other"; }, "device belongs to another account"},
      {"alg case", [](DeviceRecord& r) { r.alg = "P256-sha256"; }, "unsupported device key algorithm"},
      {"alg trailing space", [](DeviceRecord& r) { r.alg = "p256-sha256 "; }, "unsupported device key algorithm"},
      {"device id", [](DeviceRecord& r) { r.deviceId = "d2"; }, "device certificate"},
      {"public key", [](DeviceRecord& r) { r.publicKey[5] ^= 1; }, "device certificate"},
      {"label", [](DeviceRecord& r) { r.label = "Mac "; }, "device certificate"},
      {"platform", [](DeviceRecord& r) { r.platform = "linux"; }, "device certificate"},
      {"created at", [](DeviceRecord& r) { r.createdAt += 1; }, "device certificate"},
      {"cert short", [](DeviceRecord& r) { r.cert.pop_back(); }, "device certificate"},
      {"cert bit", [](DeviceRecord& r) { r.cert[0] ^= 1; }, "device certificate"},
      {"revokedAt alone", [](DeviceRecord& r) { r.revokedAt = 5; }, "incomplete device revocation"},
      {"counters alone", [](DeviceRecord& r) { r.lastCounters = device::Counters{}; }, "incomplete device revocation"},
      {"sig missing",
       [&](DeviceRecord& r) {
         r.revoke(f.account, 9, {});
         r.revokeSig.reset();
       },
       "incomplete device revocation"},
      {"revokedAt changed",
       [&](DeviceRecord& r) {
         r.revoke(f.account, 9, {{"v1", 3}});
         *r.revokedAt += 1;
       },
       "device revocation"},
      {"counter changed",
       [&](DeviceRecord& r) {
         r.revoke(f.account, 9, {{"v1", 3}, {"v2", 4}});
         r.lastCounters->at("v2") = 5;
       },
       "device revocation"},
      {"counter added",
       [&](DeviceRecord& r) {
         r.revoke(f.account, 9, {{"v1", 3}});
         r.lastCounters->emplace("v0", 1);
       },
       "device revocation"},
  };
  for (const Case& c : cases) {
    // Each case changes its own copy, so the damage does not carry over to the next one.
    DeviceRecord r = f.record;
    c.change(r);
    auto result = r.verify(pub, "acct");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), error::Kind::Signature) << c.name;
    EXPECT_EQ(result.error().detail(), c.expected) << c.name;
  }
  // A wrong identity key, or one that is no key at all, is reported as the certificate.
  EXPECT_EQ(error_detail(f.record.verify(keyset(100).sign_pub(), "acct")), "device certificate");
  // A key of 31 bytes would be "bad identity key" in verify_ed25519, but verifying a record folds
  // that into its own message.
  EXPECT_EQ(error_detail(f.record.verify(Bytes(31, 1), "acct")), "device certificate");
  // A record that is valid for its own account still belongs to another.
  EXPECT_EQ(error_detail(f.record.verify(pub, "acct2")), "device belongs to another account");
}

TEST(Device, RevocationReplacesAndLeavesCertificate) {
  Fixture f;
  const Bytes pub = f.account.sign_pub();
  f.record.revoke(f.account, 10, {});
  EXPECT_TRUE(f.record.verify(pub, "acct"));  // an empty map verifies
  // A second revocation replaces the first, time, counters and signature together. The map sorts
  // its keys, so a comes first although b was given first.
  f.record.revoke(f.account, 20, {{"b", 2}, {"a", 1}});
  EXPECT_EQ(*f.record.revokedAt, 20u);
  EXPECT_EQ(f.record.lastCounters->begin()->first, "a");
  EXPECT_TRUE(f.record.verify(pub, "acct"));
  // Revocation fields are outside the certificate: the cert is untouched.
  EXPECT_EQ(f.record.cert, Fixture().record.cert);

  // revocation_bytes: label, id, time, count, then each sorted entry.
  const Bytes rb = device::revocation_bytes("d", 2, {{"vb", 7}, {"va", 6}});
  const Bytes want = Canon::make("telvar-vault/v1/device-revoke")
                         .text("d")
                         .u64(2)
                         .u64(2)
                         .text("va")
                         .u64(6)
                         .text("vb")
                         .u64(7)
                         .finish();
  EXPECT_EQ(rb, want);
  // With no counters the size is 29 for the raw label, 4 + 1 for the id, and 4 + 8 each for the
  // time and the count of zero. The count is written even when no entries follow.
  EXPECT_EQ(device::revocation_bytes("d", 2, {}).size(), 29u + 5 + 12 + 12);
}

TEST(Device, Ed25519Checks) {
  const Keyset k = keyset(1);
  const Bytes msg = run(0, 10);
  const Bytes sig = k.sign(msg);
  const Bytes pub = k.sign_pub();
  EXPECT_TRUE(device::verify_ed25519(pub, msg, sig));
  Bytes small_order(32, 0);
  // The encoding of y = 1, little-endian. It decodes as a point, so it passes the key check and is
  // refused only when the signature is verified. The 32 bytes of ff decode to no point and fail
  // earlier.
  small_order[0] = 1;  // the identity point
  Bytes not_point(32, 0xff);
  Bytes long_key = k.sign_pub();
  long_key.push_back(0);
  Bytes bad_sig = sig;
  bad_sig[10] ^= 1;
  Bytes long_sig = sig;
  long_sig.push_back(0);
  struct Case {
    Bytes key, sig;
    const char* expected;
  } cases[] = {
      {Bytes(pub.begin(), pub.end() - 1), sig, "bad identity key"},
      {long_key, sig, "bad identity key"},
      {not_point, sig, "bad identity key"},
      {k.sign_pub(), long_sig, "bad signature encoding"},
      {k.sign_pub(), Bytes(sig.begin(), sig.end() - 1), "bad signature encoding"},
      {k.sign_pub(), bad_sig, "identity signature"},
      {small_order, sig, "identity signature"},
  };
  // The checks run in the order key, length of the signature, then the signature itself, which
  // gives the three texts.
  for (const Case& c : cases) {
    auto r = device::verify_ed25519(c.key, msg, c.sig);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error().kind(), error::Kind::Signature);
    EXPECT_EQ(r.error().detail(), c.expected);
  }
}

TEST(Device, DeviceSignatureChecks) {
  auto key = *SoftwareDeviceKey::from_secret("d1", run(7, 32));
  const Bytes msg = run(3, 40);
  const Bytes der = *key.sign(msg);
  // The longest DER form is 2 bytes of header plus two integers of 2 + 33 bytes each, 72 in all;
  // the 33rd byte is the zero needed when the top bit is set.
  EXPECT_LE(der.size(), 72u);
  EXPECT_EQ(*key.sign(msg), der);  // deterministic nonce
  EXPECT_TRUE(device::verify_device_sig(key.public_key(), msg, der));
  // The high-S twin verifies too.
  const auto parsed = *p256::parse_der(der);
  // If (r, s) verifies, so does (r, n - s). One of the two has the high s, so accepting both shows
  // that signatures from signers that do not normalise s are taken.
  p256::Signature twin = parsed;
  const Bytes n = from_hex(kOrder);
  unsigned borrow = 0;
  // Subtracts s from n byte by byte, starting at the lowest. A negative step wraps the unsigned
  // value, and bit 8 then gives the borrow: 0x51 - 0x60 leaves byte f1 and borrows 1 from the
  // next.
  for (std::size_t i = 32; i-- > 0;) {
    const unsigned d = unsigned{n[i]} - unsigned{parsed.s[i]} - borrow;
    twin.s[i] = static_cast<std::uint8_t>(d);
    borrow = (d >> 8) & 1u;
  }
  EXPECT_TRUE(device::verify_device_sig(key.public_key(), msg, p256::encode_der(twin)));

  Bytes trailing = der;
  trailing.push_back(0);
  // The key is read first, then the DER, which must end exactly where the input does. A wrong
  // message or a different valid key gets as far as the mathematics and yields the plain signature
  // error.
  struct Case {
    Bytes key, sig, msg;
    const char* expected;
  } cases[] = {
      {Bytes(65, 4), der, msg, "bad device key"},
      {Bytes{}, der, msg, "bad device key"},
      {key.public_key(), Bytes{}, msg, "bad device signature encoding"},
      {key.public_key(), trailing, msg, "bad device signature encoding"},
      {key.public_key(), der, run(4, 40), "device signature"},
      {SoftwareDeviceKey::from_secret("d2", run(8, 32))->public_key(), der, msg, "device signature"},
  };
  for (const Case& c : cases) {
    auto r = device::verify_device_sig(c.key, c.msg, c.sig);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error().kind(), error::Kind::Signature);
    EXPECT_EQ(r.error().detail(), c.expected);
  }
}

TEST(Device, SoftwareKeys) {
  auto made = SoftwareDeviceKey::generate("dev");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->device_id(), "dev");
  // An uncompressed point: the byte 4, then 32 bytes each of x and y.
  EXPECT_EQ(made->public_key().size(), 65u);
  EXPECT_EQ(made->public_key()[0], 4);
  EXPECT_NE(SoftwareDeviceKey::generate("dev")->public_key(), made->public_key());

  // Rebuilt from its secret: same public key, signatures verify under the first key's record.
  auto again = SoftwareDeviceKey::from_secret("dev", made->secret_bytes().view());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), made->public_key());
  const Keyset k = keyset(1);
  const auto rec = *DeviceRecord::certify(k, "dev", "a", made->public_key(), "", "", 0);
  // Signs through the base class, as code that does not know which kind of device key it holds
  // would do.
  DeviceSigner& signer = *again;
  EXPECT_TRUE(device::verify_device_sig(rec.publicKey, run(0, 3), *signer.sign(run(0, 3))));

  // Short secrets are left-padded with zeros.
  Bytes s24 = run(9, 24);
  Bytes s32 = s24;
  s32.insert(s32.begin(), 8, 0);
  EXPECT_EQ(SoftwareDeviceKey::from_secret("x", s24)->public_key(),
            SoftwareDeviceKey::from_secret("x", s32)->public_key());
  Bytes below_order = from_hex(kOrder);
  // This gives n - 1, the largest valid secret. The last byte of n is 0x51, so taking 1 away needs
  // no borrow.
  below_order[31] -= 1;
  EXPECT_TRUE(SoftwareDeviceKey::from_secret("x", below_order));

  // Zero and values from n upwards are outside the valid range, and the other entries have a wrong
  // length. All of them give the same Invalid error.
  for (const Bytes& bad : {Bytes(32, 0), run(1, 33), run(1, 23), Bytes{}, from_hex(kOrder), Bytes(32, 0xff)}) {
    auto r = SoftwareDeviceKey::from_secret("x", bad);
    ASSERT_FALSE(r) << bad.size();
    EXPECT_EQ(r.error().kind(), error::Kind::Invalid);
    EXPECT_EQ(r.error().detail(), "bad device key");
  }
}

}  // namespace device_test
