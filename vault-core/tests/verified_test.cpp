// Signatures verified on this computer: the sealed file, and ingest skipping
// only the signature check of an envelope whose digest the set holds.
#include "vault_core/verified.hpp"

#include <gtest/gtest.h>

#include "vault_core/session.hpp"
#include "vault_core/vault_key.hpp"

namespace verified_test {

using namespace vault_core;
using session::Session;

namespace {

constexpr std::string_view kVault = "0a0a";
constexpr std::uint64_t kNow = 1765000000000;

struct Account {
  std::string id = "aa01";
  Keyset keyset = *Keyset::generate();
  AccountPublic pub;
  Account() {
    pub.accountId = id;
    pub.signPub = keyset.sign_pub();
    pub.kemPub = keyset.kem_pub();
  }
};

// key stands before record because members are initialized in declaration order and the record
// certifies key's public half. Two Devices built with one id share the name but not the key, which
// the renewed-key case below relies on.
struct Device {
  SoftwareDeviceKey key;
  DeviceRecord record;
  Device(const Account& a, std::string id)
      : key(*SoftwareDeviceKey::generate(id)),
        record(*DeviceRecord::certify(a.keyset, id, a.id, key.public_key(), "Mac " + id, "macos", 1)) {}
};

std::string item_id(std::uint64_t i) { return "1c" + std::to_string(i); }

verified::Digest digest_of(std::uint8_t fill) {
  verified::Digest d{};
  d.fill(fill);
  return d;
}

// A session of the account holding the vault's key, with the devices given.
struct VerifiedIngest : testing::Test {
  Account me;
  // Must stand after me: its initializer certifies the device with me's keyset.
  Device d1{me, "d1"};
  SecureBytes key1 = *vault_key::new_vault_key();

  Session session(std::vector<DeviceRecord> devices, const verified::Set& verified = {}) {
    // The session gets a second keyset rebuilt from the seeds, so me.keyset stays usable for the
    // grant below and for further sessions in the same test.
    Session s(me.pub, Keyset::from_seeds(me.keyset.sign_seed(), me.keyset.kem_seed(), me.keyset.backup_seed()));
    s.set_devices(std::move(devices));
    EXPECT_TRUE(s.add_grants({*vault_key::grant(key1.view(), std::string(kVault), 1, me.id, me.pub.kemPub, me.id,
                                                me.keyset)})
                    .empty());
    s.set_verified_signatures(verified);
    return s;
  }
  // Uses key1, which session() grants, and d1's key, so a session given d1.record can take the
  // envelope in.
  Envelope seal(std::string_view item, std::string_view title, std::uint64_t counter) {
    Payload p;
    p.stamp = Stamp{kNow, 0, "d1"};
    p.item.set("title", title, std::nullopt, p.stamp);
    return *revision::seal({kVault, item, key1.view(), as_bytes("0123456789abcdef0123456789abcdef"), p, 1, counter},
                           d1.key);
  }
};

}  // namespace

TEST(VerifiedFile, OpensOnlyWhatWasSealedUnderItsKey) {
  verified::Set set;
  // digest_of(1) is added twice and out of order; the set keeps it once, so 4 digests make a size
  // of 3.
  set.add({digest_of(3), digest_of(1), digest_of(2), digest_of(1)});
  ASSERT_EQ(set.size(), 3u);
  const SecureBytes key = verified::file_key(Bytes(32, 7), "aa01");
  const Bytes file = verified::seal(set, key.view());
  // Layout: 8 bytes of format tag, 4 of count, 32 per digest and 32 of tag, 140 for 3 digests. The
  // offsets changed below rest on it: 52 is byte 8 of the second digest, 11 the count's last byte,
  // 139 the tag's last.
  ASSERT_EQ(file.size(), 8u + 4 + 3 * 32 + 32);
  EXPECT_EQ(verified::open(file, key.view()), set);
  EXPECT_EQ(verified::open(verified::seal({}, key.view()), key.view()), verified::Set{});

  const auto changed = [&](std::size_t at, std::uint8_t x) {
    Bytes f = file;
    f[at] ^= x;
    return f;
  };
  const struct {
    const char* what;
    Bytes bytes;
    SecureBytes key;
  } refused[] = {
      {"another account's key", file, verified::file_key(Bytes(32, 7), "aa02")},
      {"another unlock key", file, verified::file_key(Bytes(32, 8), "aa01")},
      {"a digest changed", changed(8 + 4 + 40, 1), key},
      {"the tag changed", changed(file.size() - 1, 0x80), key},
      {"the format tag changed", changed(0, 1), key},
      {"the count changed", changed(11, 1), key},
      {"cut short", Bytes(file.begin(), file.end() - 1), key},
      {"one byte more", [&] { Bytes f = file; f.push_back(0); return f; }(), key},
      {"empty", Bytes{}, key},
  };
  for (const auto& c : refused) EXPECT_FALSE(verified::open(c.bytes, c.key.view())) << c.what;
}

TEST_F(VerifiedIngest, ASignatureVerifiedBeforeIsNotCheckedAgainAndEveryOtherRuleStillHolds) {
  const Envelope a = seal("1a1a", "a", 1), b = seal("1b1b", "b", 2);
  Session first = session({d1.record});
  ASSERT_TRUE(first.ingest({a, b}).empty());
  EXPECT_EQ(first.signature_checks().checked, 2u);
  EXPECT_EQ(first.signature_checks().skipped, 0u);
  const verified::Set known = first.held_verified_signatures();
  EXPECT_EQ(known, first.signatures_verified());
  ASSERT_EQ(known.size(), 2u);

  // Starts with the digests but no envelopes. Both signatures are skipped, yet the title still
  // resolves, so decryption is not skipped with them.
  Session again = session({d1.record}, known);
  ASSERT_TRUE(again.ingest({a, b}).empty());
  EXPECT_EQ(again.signature_checks().checked, 0u);
  EXPECT_EQ(again.signature_checks().skipped, 2u);
  EXPECT_EQ(again.item(kVault, "1a1a")->resolved.item.title(), "a");

  // Copies changed since: each is checked in full (its digest is not held)
  // and refused; a known signature still passes through every other rule.
  Envelope body_changed = a;
  body_changed.ct[body_changed.ct.size() / 2] ^= 1;
  // Recomputing rev gets the envelope past the content check, so the refusal has to come from the
  // signature: the new rev makes a digest that known does not hold.
  body_changed.rev = body_changed.expected_rev();
  Envelope signature_swapped = a;
  // A digest covers public key, revision id and signature together. b.sig is known with b.rev
  // only, so a.rev with b.sig is a new combination.
  signature_swapped.sig = b.sig;
  Envelope id_kept = a;
  // rev and sig stay as they were, so this digest is still held; the refusal comes from comparing
  // the id with the content, which must run even for a known signature.
  id_kept.ct[0] ^= 1;
  Device renewed{me, "d1"};  // the same device id under another key
  DeviceRecord revoked = d1.record;
  // The 1 given for the vault lies below b's counter of 2, so b falls after the revocation. Its
  // digest is still held, as the public key is unchanged.
  revoked.revoke(me.keyset, kNow, {{std::string(kVault), 1}});
  const std::string bad_signature = Error::signature("device signature").text();
  const struct {
    const char* what;
    Envelope envelope;
    DeviceRecord device;
    std::string refusal;
  } cases[] = {
      {"body changed, id made to match", body_changed, d1.record, bad_signature},
      {"signature of another revision", signature_swapped, d1.record, bad_signature},
      {"body changed, id kept", id_kept, d1.record, Error::invalid("revision id does not match its content").text()},
      {"author's key renewed", b, renewed.record, bad_signature},
      {"author revoked before it", b, revoked, Error::signature("revision from a revoked device").text()},
  };
  for (const auto& c : cases) {
    Session s = session({c.device}, known);
    const auto refusals = s.ingest({c.envelope});
    ASSERT_EQ(refusals.size(), 1u) << c.what;
    EXPECT_EQ(refusals[0].reason, c.refusal) << c.what;
    // A refused envelope counts as neither checked nor skipped, even where its signature was
    // tested and failed, and it adds nothing to the set.
    EXPECT_EQ(s.signature_checks().checked + s.signature_checks().skipped, 0u) << c.what;
    EXPECT_EQ(s.signatures_verified(), known) << c.what;
  }
}

TEST_F(VerifiedIngest, ManyEnvelopesOnThreadsCountAndKeepTheirSignatures) {
  std::vector<Envelope> all;
  for (std::uint64_t i = 1; i <= 40; ++i) all.push_back(seal(item_id(i), "t", i));
  Session first = session({d1.record});
  first.set_ingest_threads({4, 2});
  ASSERT_TRUE(first.ingest(all).empty());
  EXPECT_EQ(first.signature_checks().checked, 40u);

  // Half known: only the other half is checked, and the set grows by it.
  verified::Set half = first.signatures_verified();
  // Keeps the digests of envelopes 0 to 19, rebuilding each from the signer's public key, the
  // revision id and the signature.
  half.keep_if([&](const verified::Digest& d) {
    for (std::size_t i = 0; i < 20; ++i)
      if (d == verified::digest(d1.record.publicKey, all[i].rev, all[i].sig)) return true;
    return false;
  });
  ASSERT_EQ(half.size(), 20u);
  Session again = session({d1.record}, half);
  again.set_ingest_threads({4, 2});
  ASSERT_TRUE(again.ingest(all).empty());
  EXPECT_EQ(again.signature_checks().checked, 20u);
  EXPECT_EQ(again.signature_checks().skipped, 20u);
  EXPECT_EQ(again.signatures_verified(), first.signatures_verified());

  // Only the digests of revisions held stay.
  again.forget(kVault, all[0].rev);
  // all[0] was among the 20 digests passed in as known, so forgetting a revision drops those too:
  // 40 - 1 = 39.
  EXPECT_EQ(again.held_verified_signatures().size(), 39u);
}

}  // namespace verified_test
