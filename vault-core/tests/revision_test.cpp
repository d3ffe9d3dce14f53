/*
 * Seals a login payload into a signed envelope, opens it again, and checks which error kind and
 * text a damaged envelope produces. Fixture holds one device key with its certified record, a
 * vault key, an item key and a payload, and most envelopes here come from its seal(). Tampered
 * cases start from such an envelope. Some renew only rev, others go through resign(), and forge()
 * also replaces the wrapped key and the ciphertext, so that a case gets past the earlier checks
 * and reaches the one it is about.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_hex.hpp"
#include "vault_core/aead.hpp"
#include "vault_core/canon.hpp"
#include "vault_core/revision.hpp"

namespace revision_test {

using namespace vault_core;
using vault_core::test::run;

namespace {

constexpr const char* kVault = "0a0a";
constexpr const char* kItem = "1b1b";

// Built from fixed seeds, so each call yields the same keys. The record certified in Fixture and
// the later revoke() calls therefore work with one keyset.
Keyset keyset() { return Keyset::from_seeds(run(1, 32), run(33, 32), run(65, 32)); }

Payload login(std::string_view device) {
  Payload p;
  p.parents = {"ab", "cd"};
  p.stamp = Stamp{1765000000000, 2, std::string(device)};
  p.item.kind = item::Kind::Login;
  p.item.set("title", "Mail", std::nullopt, p.stamp);
  p.item.set("username", "anna@example.com", std::nullopt, p.stamp);
  p.item.set("password", "correct horse battery staple", std::nullopt, p.stamp);
  p.item.set("urls", "mail.example.com", std::nullopt, p.stamp);
  return p;
}

// A signer that always fails.
struct BrokenSigner : DeviceSigner {
  std::string device_id() const override { return "dd"; }
  Result<Bytes> sign(ByteView) override { return error::fail(Error::invalid("enclave refused")); }
};

struct Fixture {
  SoftwareDeviceKey key = *SoftwareDeviceKey::from_secret("dd", run(9, 32));
  // Members are initialised in declaration order and this one reads key, so key must stay declared
  // above it.
  DeviceRecord record = *DeviceRecord::certify(keyset(), "dd", "acct", key.public_key(), "Mac", "macos", 1);
  SecureBytes vault_key = SecureBytes(run(100, 32));
  SecureBytes item_key = SecureBytes(run(150, 32));
  Payload payload = login("dd");

  // Other code relies on these defaults: forge() repeats counter 3 and epoch 2 in its associated
  // data, and the revocation cases set their limits around counter 3.
  Result<Envelope> seal(std::uint64_t counter = 3, std::uint64_t epoch = 2) {
    return revision::seal({kVault, kItem, vault_key.view(), item_key.view(), payload, epoch, counter}, key);
  }
  // Recomputes rev and the device signature after a change.
  void resign(Envelope& e) {
    e.rev = e.expected_rev();
    e.sig = *key.sign(e.body());
  }
  // An envelope whose ct holds the given padded plaintext, properly wrapped and signed.
  Envelope forge(ByteView padded, ByteView item_key_bytes) {
    Envelope e = *seal();
    // The vault, item, device, counter and epoch in the associated data must match the envelope
    // from seal(). With other values decryption would fail before open() could look at the padding
    // or the JSON.
    e.wik = aead::seal_with_nonce(vault_key.view(), run(0, 24), item_key_bytes, revision::item_key_ad(kVault, kItem, 2));
    e.ct = *aead::seal(item_key.view(), padded, revision::rev_ct_ad(kVault, kItem, "dd", 3, 2));
    resign(e);
    return e;
  }
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

}  // namespace

TEST(Revision, SealAndOpen) {
  Fixture f;
  auto e = f.seal();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->check_shape());
  EXPECT_EQ(e->v, 1u);
  EXPECT_EQ(e->device, "dd");
  EXPECT_EQ(e->counter, 3u);
  EXPECT_EQ(e->epoch, 2u);
  // 24 nonce bytes, the 32-byte item key and a 16-byte tag: 24 + 32 + 16 = 72.
  EXPECT_EQ(e->wik.size(), 72u);
  EXPECT_EQ(e->ct.size(), 24u + 512 + 16);  // a login item pads to 512 bytes
  EXPECT_TRUE(device::verify_device_sig(f.key.public_key(), e->body(), e->sig));

  auto opened = revision::open(*e, f.record, f.vault_key.view());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->envelope, *e);
  EXPECT_EQ(opened->payload, f.payload);
  EXPECT_EQ(opened->itemKey, f.item_key);

  // The same inputs again: fresh nonces, the same content.
  auto again = f.seal();
  EXPECT_NE(again->wik, e->wik);
  EXPECT_NE(again->ct, e->ct);
  EXPECT_NE(again->rev, e->rev);
  EXPECT_EQ(revision::open(*again, f.record, f.vault_key.view())->payload, f.payload);

  auto fresh = revision::new_item_key();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 32u);
  EXPECT_NE(*fresh, *revision::new_item_key());
}

TEST(Revision, SealFailures) {
  Fixture f;
  BrokenSigner broken;
  auto r = revision::seal({kVault, kItem, f.vault_key.view(), f.item_key.view(), f.payload, 1, 1}, broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::invalid("enclave refused"));

  struct Case {
    const char* name;
    std::function<Result<Envelope>(Fixture&)> run;
    const char* expected;
  };
  const Case cases[] = {
      {"item invalid",
       [](Fixture& x) {
         // Adds custom:0 to custom:100, which is 101 fields on top of the four from login(), and
         // so passes the field limit.
         for (int i = 0; i <= 100; ++i) x.payload.item.set("custom:" + std::to_string(i), "v", std::nullopt, x.payload.stamp);
         return x.seal();
       },
       "too many fields"},
      {"upper-case vault id",
       [](Fixture& x) {
         return revision::seal({"0A", kItem, x.vault_key.view(), x.item_key.view(), x.payload, 1, 1}, x.key);
       },
       "bad vault id"},
      {"counter 0", [](Fixture& x) { return x.seal(0, 1); }, "counter and epoch start at 1"},
      {"epoch 0", [](Fixture& x) { return x.seal(1, 0); }, "counter and epoch start at 1"},
  };
  for (const Case& c : cases) {
    // A new Fixture for each case, because the first case changes the payload of the one it is
    // given.
    Fixture x;
    auto result = c.run(x);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), error::Kind::Invalid) << c.name;
    EXPECT_EQ(result.error().detail(), c.expected) << c.name;
  }
}

TEST(Revision, LargestPayload) {
  Fixture f;
  // Fill four notes fields, then trim the last so that the JSON is exactly 258,044 bytes.
  for (int i = 0; i < 4; ++i) f.payload.item.set("custom:n" + std::to_string(i), repeat('x', 65000), std::nullopt, f.payload.stamp);
  std::string json;
  sealed::write_payload(json, f.payload);
  // Guards the subtraction below: the sizes are unsigned, so a JSON shorter than the target would
  // make the difference wrap around.
  ASSERT_GT(json.size(), 258044u);
  // Each x takes one byte in the JSON, so cutting n of them shortens it by exactly n. A JSON of
  // 260,500 bytes, say, is 2,456 too long and gives 65,000 - 2,456 = 62,544.
  const std::size_t last = 65000 - (json.size() - 258044);
  f.payload.item.set("custom:n3", repeat('x', last), std::nullopt, f.payload.stamp);
  json.clear();
  sealed::write_payload(json, f.payload);
  ASSERT_EQ(json.size(), 258044u);
  auto e = f.seal();
  ASSERT_TRUE(e);
  // The padded text is four bytes longer than the JSON, so this JSON fills the largest size
  // completely and a single further byte makes seal() fail.
  EXPECT_EQ(e->ct.size(), 24u + 258048 + 16);
  EXPECT_EQ(revision::open(*e, f.record, f.vault_key.view())->payload, f.payload);

  f.payload.item.set("custom:n3", repeat('x', last + 1), std::nullopt, f.payload.stamp);
  auto big = f.seal();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().detail(), "ciphertext size out of range");
}

TEST(Revision, OpenFailuresInOrder) {
  Fixture f;
  const Envelope sealed = *f.seal();
  DeviceRecord revoked = f.record;
  // The envelope has counter 3. A limit of 3 for its vault still lets it open and a limit of 2
  // does not. A revoked record that lists only another vault refuses it too.
  revoked.revoke(keyset(), 10, {{kVault, 3}});
  DeviceRecord revoked_before = f.record;
  revoked_before.revoke(keyset(), 10, {{kVault, 2}});
  DeviceRecord revoked_elsewhere = f.record;
  revoked_elsewhere.revoke(keyset(), 10, {{"ffff", 9}});
  SecureBytes other_key(run(101, 32));

  auto padded_json = [](std::string_view json) { return aead::pad(as_bytes(json)); };
  std::string stamp_other = R"({"v":1,"parents":[],"stamp":{"ms":1,"c":0,"d":"ee"},"deleted":false,"item":{"kind":"note","fields":{}}})";
  std::string version_2 = R"({"v":2,"parents":[],"stamp":{"ms":1,"c":0,"d":"dd"},"item":{"kind":"note","fields":{}}})";
  std::string good = R"({"v":1,"parents":[],"stamp":{"ms":1,"c":0,"d":"dd"},"item":{"kind":"note","fields":{}}})";
  // Byte 3 is set to 10 and the last byte is not zero, so the block decrypts correctly and is
  // refused only for its padding.
  Bytes bad_padding(300, 0);
  bad_padding[3] = 10;
  bad_padding[299] = 1;

  // An empty expected text has two meanings: with Kind::Invalid the case must open, with
  // Kind::Decrypt it must fail without any detail. A null record selects the good record together
  // with the wrong vault key.
  struct Case {
    const char* name;
    std::function<Envelope()> make;
    const DeviceRecord* record;
    error::Kind kind;
    std::string expected;
  };
  // Failures are listed by stage: shape, device, revocation, signature, decryption, padding, JSON,
  // payload version, stamp. The shape case breaks version and device together, and only the
  // version is reported. Altered envelopes meant for decryption or later are signed again, or the
  // signature check would stop them first. The temporary from padded_json() lives to the end of
  // the full expression, so its view stays valid during forge().
  const Case cases[] = {
      {"revoked, in range", [&] { return sealed; }, &revoked, error::Kind::Invalid, ""},
      {"hand-made payload", [&] { return f.forge(padded_json(good).view(), f.item_key.view()); }, &f.record, error::Kind::Invalid, ""},
      {"shape first", [&] { Envelope e = sealed; e.v = 2; e.device = "ee"; return e; }, &f.record, error::Kind::Invalid, "unsupported revision version 2"},
      {"device changed", [&] { Envelope e = sealed; e.device = "ee"; e.rev = e.expected_rev(); return e; }, &f.record, error::Kind::Signature, "revision device does not match"},
      {"revoked before", [&] { return sealed; }, &revoked_before, error::Kind::Signature, "revision from a revoked device"},
      {"revoked, vault missing", [&] { return sealed; }, &revoked_elsewhere, error::Kind::Signature, "revision from a revoked device"},
      {"counter changed", [&] { Envelope e = sealed; e.counter = 4; e.rev = e.expected_rev(); return e; }, &f.record, error::Kind::Signature, "device signature"},
      {"sig not DER", [&] { Envelope e = sealed; e.sig = Bytes(10, 1); return e; }, &f.record, error::Kind::Signature, "bad device signature encoding"},
      {"wrong vault key", [&] { Envelope e = sealed; return e; }, nullptr, error::Kind::Decrypt, ""},
      {"wik changed", [&] { Envelope e = sealed; e.wik[30] ^= 1; f.resign(e); return e; }, &f.record, error::Kind::Decrypt, ""},
      {"ct changed", [&] { Envelope e = sealed; e.ct[30] ^= 1; f.resign(e); return e; }, &f.record, error::Kind::Decrypt, ""},
      {"epoch moved", [&] { Envelope e = sealed; e.epoch = 3; f.resign(e); return e; }, &f.record, error::Kind::Decrypt, ""},
      {"bad padding", [&] { return f.forge(bad_padding, f.item_key.view()); }, &f.record, error::Kind::Invalid, "bad padding"},
      {"not JSON", [&] { return f.forge(padded_json("{\"v\":1").view(), f.item_key.view()); }, &f.record, error::Kind::Invalid, "revision payload is not valid JSON"},
      {"payload v 2", [&] { return f.forge(padded_json(version_2).view(), f.item_key.view()); }, &f.record, error::Kind::Invalid, "unsupported payload version"},
      {"stamp of another device", [&] { return f.forge(padded_json(stamp_other).view(), f.item_key.view()); }, &f.record, error::Kind::Invalid, "payload stamp names another device"},
  };
  for (const Case& c : cases) {
    const Envelope e = c.make();
    auto r = revision::open(e, c.record ? *c.record : f.record, c.record ? f.vault_key.view() : other_key.view());
    if (c.expected.empty() && c.kind == error::Kind::Invalid) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().detail(), c.expected) << c.name;
  }
}

}  // namespace revision_test
