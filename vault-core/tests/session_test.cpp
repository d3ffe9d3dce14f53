/*
 * Drives a Session from outside: accounts, devices, key grants and member lists are made with real
 * keys, envelopes are sealed by hand, and the session is then asked what it holds. Setup runs in a
 * fixed order, with devices and member lists before the grants and revisions that are judged by
 * them. Revisions enter through ingest, which reports refusals and holds envelopes to try again,
 * or through save, save_batch and save_audit, which seal on this device. Results are read back
 * through items, revisions, counters and refusals, often turned into text so that two sessions can
 * be compared whole. A last test checks the revision index against a plain set.
 */
#include "vault_core/session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <tuple>

#include "vault_core/item_json.hpp"
#include "session_test_access.hpp"
#include "vault_core/random.hpp"
#include "vault_core/sealed.hpp"
#include "vault_core/vault_key.hpp"

namespace session_test {

using namespace vault_core;
using session::CounterKey;
using session::Event;
using session::ItemChange;
using session::Session;

namespace {

// Milliseconds since the Unix epoch. It lies 20,800,000 ms into UTC day 20428, so offsets of a few
// milliseconds, or of an hour, stay in the same day. The audit tests need that, because their item
// ids are built from kNow / 86400000.
constexpr std::uint64_t kNow = 1765000000000;
constexpr std::string_view kVault = "0a0a";

// One account: its keyset and public record.
struct Account {
  std::string id;
  // Generated anew for each Account, so two Accounts made with the same id have different keys.
  // The forged device certificate in a later test is built that way.
  Keyset keyset = *Keyset::generate();
  AccountPublic pub;

  // The member initialisers have run by the time this body starts, so the public record copies the
  // keys of the keyset just generated.
  explicit Account(std::string account_id) : id(std::move(account_id)) {
    pub.accountId = id;
    pub.signPub = keyset.sign_pub();
    pub.kemPub = keyset.kem_pub();
  }
  Member member(Role role) const { return Member{id, role, pub.signPub, pub.kemPub, id, {}}; }
};

// One device of an account.
struct Device {
  // Declared before the record, because the record's initialiser certifies this key's public half
  // and members are initialised in declaration order.
  SoftwareDeviceKey key;
  DeviceRecord record;
  // The certificate is signed with the keyset of the account passed in, under that account's id.
  // `created` goes into the record and lets a test tell two records of one device id apart.
  Device(const Account& a, std::string id, std::uint64_t created = 1)
      : key(*SoftwareDeviceKey::generate(id)),
        record(*DeviceRecord::certify(a.keyset, id, a.id, key.public_key(), "Mac " + id, "macos", created)) {}
};

// The session gets a keyset rebuilt from the seeds, while the Account keeps its own. Tests can
// therefore go on signing as that account and open several sessions for it.
Session open_session(const Account& a) {
  return Session(a.pub, Keyset::from_seeds(a.keyset.sign_seed(), a.keyset.kem_seed(),
                                                                a.keyset.backup_seed()));
}

// Wraps the vault key for the KEM key of `to` and signs as `by`. Whether a session takes the grant
// depends on `by`: the account itself, or the owner named in a member list the session holds.
vault_key::VaultKeyGrant grant_to(const Account& to, const Account& by, ByteView key, std::uint64_t epoch,
                                  std::string_view vault = kVault) {
  return *vault_key::grant(key, std::string(vault), epoch, to.id, to.pub.kemPub, by.id, by.keyset);
}

// A payload without parents, so it starts a line of its own instead of building on an earlier
// revision. child_of adds the parents.
Payload payload_of(Item item, std::string_view device, std::uint64_t ms = kNow) {
  Payload p;
  p.stamp = Stamp{ms, 0, std::string(device)};
  p.item = std::move(item);
  return p;
}

// The title's stamp names `device`. That has to be the device that seals the revision, unless a
// parent already holds the same field with the same stamp; otherwise ingest refuses it as naming
// another device.
Item login(std::string_view title, std::string_view device, std::uint64_t ms = kNow) {
  Item it;
  it.set("title", title, std::nullopt, Stamp{ms, 0, std::string(device)});
  return it;
}

// Makes an envelope without touching any session. Counter, epoch and vault are taken as given and
// not compared with anything, so a test can repeat a counter, claim an epoch nobody granted or
// seal under the wrong key, and leave the judgement to ingest.
Envelope seal(Device& d, ByteView vault_key, std::string_view item, const Payload& p, std::uint64_t counter,
              std::uint64_t epoch = 1, std::string_view vault = kVault) {
  return *revision::seal({vault, item, vault_key, as_bytes("0123456789abcdef0123456789abcdef"), p, epoch, counter},
                         d.key);
}

// `fields` is the full new field set and not a patch: a field left out is removed by the save.
// Without an item id the save makes a new item. Flags such as del, purge and resolve_conflict are
// set by the caller afterwards.
ItemChange change(std::optional<std::string> item, std::map<std::string, std::string> fields,
                  item::Kind kind = item::Kind::Login) {
  ItemChange c;
  c.vault = std::string(kVault);
  c.item = std::move(item);
  c.kind = kind;
  for (auto& [k, v] : fields) c.fields.emplace(k, std::pair{SecureString(v), std::optional<FieldKind>()});
  return c;
}

// Writes out what a reader of the item can see: id, stamp, revision count, deletion, heads,
// missing parents and content. Two sessions agree on an item exactly when these strings are equal,
// and a mismatch shows itself in the test output.
std::string text_of(const session::CurrentItem& c) {
  std::string out = c.vault + "/" + c.id + " " + std::to_string(c.stamp.ms) + ":" + std::to_string(c.stamp.c) + ":" +
                    c.stamp.d + " n=" + std::to_string(c.revision_count) + (c.resolved.deleted ? " deleted" : "");
  for (const auto& h : c.resolved.heads) out += " h=" + h;
  for (const auto& m : c.resolved.missing) out += " m=" + m;
  out += " ";
  item::write_item(out, c.resolved.item);
  return out;
}

// An account with one device and an unshared vault at epoch 1.
struct Solo : testing::Test {
  Account me{"aa01"};
  Device d1{me, "d1"};
  SecureBytes key1 = *vault_key::new_vault_key();
  Session s = open_session(me);

  // The grant is signed by the account itself and needs no member list. With no list held, the
  // account counts as the vault's owner, which is why the Solo tests can save right away.
  void SetUp() override {
    s.set_devices({d1.record});
    ASSERT_TRUE(s.add_grants({grant_to(me, me, key1.view(), 1)}).empty());
  }
  // The caller picks the counter, and one device must not use the same one twice. A failed save is
  // recorded as a test failure but does not stop the test; the empty id returned then makes the
  // later lookups fail as well.
  std::string save_new(std::string_view title, std::uint64_t counter, std::uint64_t now = kNow) {
    auto r = s.save(change(std::nullopt, {{"title", std::string(title)}}), d1.key, counter, now);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->first : std::string();
  }
};

// A vault of `owner` shared with `me` as a viewer, and `other` as an editor.
struct Shared : testing::Test {
  Account owner{"bb01"};
  Account me{"aa01"};
  Account other{"cc01"};
  Device mine{me, "d1"};
  Device theirs{other, "e1"};
  Device owners{owner, "f1"};
  SecureBytes key1 = *vault_key::new_vault_key();
  Session s = open_session(me);

  // The epoch stays at 1 and the owner signs. A list replaces the one held when its version is
  // higher: giving version 1 again returns false (nothing new), version 2 returns true.
  Membership list(Role my_role, std::uint64_t version = 1, std::vector<Removed> removed = {}) {
    return *Membership::sign(std::string(kVault), version, 1, owner.id,
                             {owner.member(Role::Owner), me.member(my_role), other.member(Role::Editor)},
                             std::move(removed), false, owner.keyset);
  }
  // The list has to come first. Devices of other accounts are taken when a held list names their
  // account and its key certified them, and a grant from another account counts when a held list
  // names that account as owner.
  void SetUp() override {
    s.set_devices({mine.record});
    ASSERT_EQ(s.set_membership(list(Role::Viewer), owner.pub.signPub), true);
    s.set_member_devices({theirs.record, owners.record});
    ASSERT_TRUE(s.add_grants({grant_to(me, owner, key1.view(), 1)}).empty());
  }
};

// ---------------------------------------------------------------------------
// Filling and reading.

TEST_F(Solo, DeviceListsKeepProblemsAndTheLaterDuplicate) {
  Account stranger{"ee01"};
  Device foreign{stranger, "d9", 0};
  Device again{me, "d1", 5};
  // Three records give two views. The two d1 records fold into the later one, created at 5, and
  // the stranger's d9 stays visible with its problem although any_device does not return it.
  s.set_devices({d1.record, foreign.record, again.record});
  EXPECT_EQ(s.any_device("d1")->createdAt, 5u);
  EXPECT_EQ(s.any_device("d9"), nullptr);
  const auto views = s.devices();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].deviceId, "d9");
  EXPECT_FALSE(views[0].verified);
  EXPECT_EQ(views[0].problem, Error::signature("device belongs to another account").text());
  EXPECT_EQ(views[1].deviceId, "d1");
  EXPECT_TRUE(views[1].verified);
}

TEST_F(Shared, AHeldListKeepsItsOwner) {
  // `other`, an editor, signs a newer list naming itself owner, with a new epoch's grant.
  const auto taken = *Membership::sign(std::string(kVault), 9, 2, other.id,
                                       {other.member(Role::Owner), me.member(Role::Editor)}, {}, false, other.keyset);
  // Version 9 is well above the version 1 held and the signature fits the key given, so neither
  // can be the cause of the refusal. The change of owner is.
  const auto refused = s.set_membership(taken, other.pub.signPub);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::invalid("the member list names another owner for the vault"));
  EXPECT_EQ(s.membership(kVault)->owner, owner.id);
  EXPECT_EQ(s.role(kVault), Role::Viewer);
  SecureBytes k2 = *vault_key::new_vault_key();
  // The refused list must leave nothing behind. `other` still does not count as owner, so its
  // grant for epoch 2 brings one warning and the vault keeps epoch 1 alone.
  EXPECT_EQ(s.add_grants({grant_to(me, other, k2.view(), 2)}).size(), 1u);
  EXPECT_EQ(s.vault_epochs(kVault), std::vector<std::uint64_t>{1});
}

// Holding a vault through a grant of its own, without any list, already fixes this account as the
// owner. A first list from someone else is then refused just like a change of owner in a list that
// is held.
TEST_F(Solo, AVaultHeldWithoutAListKeepsThisAccountAsOwner) {
  Account other{"cc01"};
  const auto taken = *Membership::sign(std::string(kVault), 1, 2, other.id,
                                       {other.member(Role::Owner), me.member(Role::Editor)}, {}, false, other.keyset);
  EXPECT_FALSE(s.set_membership(taken, other.pub.signPub));
  EXPECT_EQ(s.membership(kVault), nullptr);
  EXPECT_EQ(s.role(kVault), Role::Owner);
  // A vault this session does not hold may come with another owner's list; this account's own list is taken.
  const auto elsewhere = *Membership::sign("0b0b", 1, 2, other.id, taken.members, {}, false, other.keyset);
  EXPECT_EQ(s.set_membership(elsewhere, other.pub.signPub), true);
  const auto own = *Membership::sign(std::string(kVault), 1, 1, me.id, {me.member(Role::Owner)}, {}, false, me.keyset);
  EXPECT_EQ(s.set_membership(own, me.pub.signPub), true);
}

TEST_F(Shared, MemberDevicesGrantsRolesAndLists) {
  // Own records never land among the members' devices; a removed member's device does.
  Account gone{"dd01"};
  Device gone_device{gone, "c1"};
  // Says that account dd01 was removed with last epoch 0 and last counter 3 for its device c1. A
  // removed account stays known through this entry, so its device can still be checked and kept.
  Removed removed{gone.id, gone.pub.signPub, 0, {{"c1", 3}}, "gone"};
  EXPECT_EQ(s.set_membership(list(Role::Viewer, 1), owner.pub.signPub), false);
  EXPECT_EQ(s.set_membership(list(Role::Viewer, 2, {removed}), owner.pub.signPub), true);
  // This call replaces the earlier set. SetUp had put e1 and f1 there; now e1 and c1 remain and
  // the account's own d1 is left out. Had the call added to the set, f1 would make it three.
  s.set_member_devices({mine.record, theirs.record, gone_device.record});
  EXPECT_EQ(s.member_devices().size(), 2u);
  EXPECT_TRUE(s.member_devices().contains("c1"));
  EXPECT_FALSE(s.member_devices().contains("d1"));
  // The owner signed this list, but it is checked against the key of `other`, so a higher version
  // does not help it.
  EXPECT_FALSE(s.set_membership(list(Role::Viewer, 3), other.pub.signPub));

  // A grant from someone whose list is not held warns, then works once it is.
  const std::string v2 = "0b0b";
  SecureBytes k = *vault_key::new_vault_key();
  const auto g = grant_to(me, other, k.view(), 4, v2);
  // Two grants, one warning: the second is addressed to another account and is passed over without
  // a word.
  EXPECT_EQ(s.add_grants({g, grant_to(other, other, k.view(), 4, v2)}),
            std::vector<std::string>{"vault 0b0b epoch 4: shared by someone whose member list is not accepted"});
  auto other_list = *Membership::sign(v2, 1, 4, other.id, {other.member(Role::Owner), me.member(Role::Editor)}, {},
                                      false, other.keyset);
  ASSERT_EQ(s.set_membership(other_list, other.pub.signPub), true);
  EXPECT_TRUE(s.add_grants({g}).empty());
  EXPECT_EQ(s.role(v2), Role::Editor);
  EXPECT_EQ(s.role(kVault), Role::Viewer);
  EXPECT_EQ(s.role("0c0c"), std::nullopt);
  EXPECT_EQ(session::session_vault_ids(s), (std::vector<std::string>{"0a0a", "0b0b"}));

  // A grant that does not open names its error.
  auto bad = grant_to(me, owner, key1.view(), 2);
  // One flipped bit breaks the signature. The test compares the start of the warning, so the error
  // text may go on after it.
  bad.sig[0] ^= 1;
  const auto warnings = s.add_grants({bad});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("vault 0a0a epoch 2: A signature did not verify", 0), 0u) << warnings[0];

  // Dropping keeps the member list.
  s.drop_vault(kVault);
  EXPECT_NE(s.membership(kVault), nullptr);
  EXPECT_EQ(s.role(kVault), Role::Viewer);
  EXPECT_EQ(session::session_vault_ids(s), std::vector<std::string>{"0b0b"});
}

TEST_F(Solo, KeysByEpochNewestWins) {
  SecureBytes k3 = *vault_key::new_vault_key();
  SecureBytes k2 = *vault_key::new_vault_key();
  // Given newest first on purpose: the epochs come back sorted, and the current key is the one of
  // the highest epoch, not the one added last.
  s.add_grants({grant_to(me, me, k3.view(), 3), grant_to(me, me, k2.view(), 2)});
  EXPECT_EQ(s.vault_epochs(kVault), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(s.vault_key(kVault)->first, 3u);
  EXPECT_EQ(s.vault_key(kVault)->second, k3);
  EXPECT_EQ(*s.vault_key_at(kVault, 2), k2);
  EXPECT_FALSE(s.vault_key_at(kVault, 9));
  EXPECT_FALSE(s.vault_key("0f0f"));
  EXPECT_EQ(s.role(kVault), Role::Owner);
}

TEST(CounterGaps, WalkTheCountersSeenAndStopAfterFifty) {
  Account me{"aa01"};
  Session s = open_session(me);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Counters are put in directly, since sealing real revisions up to the largest 64-bit value is
  // out of the question. Counting starts at 1, and a gap is a number missing below the highest one
  // seen.
  session::SessionTestAccess::counters(s)[CounterKey{"d1", "0a"}] = {1, 2, 5};
  session::SessionTestAccess::counters(s)[CounterKey{"d1", "0b"}] = {1, 2, 3};
  session::SessionTestAccess::counters(s)[CounterKey{"d2", "0a"}] = {200};
  session::SessionTestAccess::counters(s)[CounterKey{"d3", "0a"}] = {1, kMax};  // would never finish counting up to it
  session::SessionTestAccess::counters(s)[CounterKey{"d4", "0a"}] = {kMax - 1, kMax};
  // d1 in vault 0a has 1, 2 and 5, so 3 and 4 are missing. Its complete run in 0b is not reported,
  // which leaves four entries. For d2, with 200 alone, the first fifty of 1 to 199 are listed; for
  // d3 the list starts at 2, because 1 was seen.
  const auto gaps = session::counter_gaps(s);
  ASSERT_EQ(gaps.size(), 4u);
  EXPECT_EQ(gaps[0], (session::CounterGap{"d1", "0a", {3, 4}}));
  std::vector<std::uint64_t> first50(50), from2(50);
  for (std::uint64_t i = 0; i < 50; ++i) first50[i] = i + 1, from2[i] = i + 2;
  EXPECT_EQ(gaps[1], (session::CounterGap{"d2", "0a", first50}));
  EXPECT_EQ(gaps[2], (session::CounterGap{"d3", "0a", from2}));
  EXPECT_EQ(gaps[3], (session::CounterGap{"d4", "0a", first50}));
}

// ---------------------------------------------------------------------------
// Ingesting.

TEST_F(Solo, HeldUntilTheDeviceArrivesThenRetriedInRevisionOrder) {
  Device d2{me, "d2"};
  std::vector<Envelope> es;
  for (std::uint64_t c = 1; c <= 3; ++c) es.push_back(seal(d2, key1.view(), "1b1b", payload_of(login("x", "d2"), "d2"), c));
  const std::string never = Error::signature("revision from a device this account never certified").text();
  // Revision 0 appears twice. Four results come back, in the order given, but three envelopes are
  // held, since held ones are kept by revision id.
  auto first = s.ingest({es[2], es[0], es[1], es[0]});
  ASSERT_EQ(first.size(), 4u);  // the repeated one is tried again while held
  EXPECT_EQ(first[0], (session::Rejected{es[2].rev, never}));
  EXPECT_EQ(s.held_back().size(), 3u);
  EXPECT_EQ(s.rejected().size(), 3u);

  std::vector<std::string> revs;
  for (const auto& e : es) revs.push_back(e.rev);
  std::sort(revs.begin(), revs.end());
  // An empty ingest still retries what is held. The retry follows the revision ids and not the
  // order of arrival, hence the comparison with the sorted list.
  const auto retried = s.ingest({});
  ASSERT_EQ(retried.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(retried[i].rev, revs[i]);

  // Nothing is sent again after the device becomes known. The empty ingest alone must accept the
  // three, and clear both the held envelopes and their refusals.
  s.set_devices({d1.record, d2.record});
  EXPECT_TRUE(s.ingest({}).empty());
  EXPECT_TRUE(s.held_back().empty());
  EXPECT_TRUE(s.rejected().empty());
  EXPECT_EQ(s.item(kVault, "1b1b")->revision_count, 3u);
  // Equal stamps: descending revision id.
  const auto newest_first = s.revisions_of(kVault, "1b1b");
  ASSERT_EQ(newest_first.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(newest_first[i]->envelope.rev, revs[2 - i]);
  EXPECT_EQ(s.max_counter("d2", kVault), 3u);
  // Known revisions are skipped without a result, the same one twice in a call too.
  EXPECT_TRUE(s.ingest({es[0], es[0]}).empty());
}

TEST_F(Solo, WrongEpochWaitsForItsGrant) {
  SecureBytes key2 = *vault_key::new_vault_key();
  // Sealed under the epoch 2 key while the session has epoch 1 alone. The vault itself is known,
  // so the reason names the epoch; a vault with no key at all gives another error.
  const Envelope e = seal(d1, key2.view(), "1b1b", payload_of(login("x", "d1"), "d1"), 1, 2);
  const auto r = s.ingest({e});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].reason, Error::invalid("no vault key for this epoch").text());
  s.add_grants({grant_to(me, me, key2.view(), 2)});
  EXPECT_TRUE(s.ingest({}).empty());
  EXPECT_TRUE(s.item(kVault, "1b1b"));
}

TEST_F(Solo, RefusalsOfOneAccount) {
  SecureBytes other_key = *vault_key::new_vault_key();
  Device d2{me, "d2"};
  s.set_devices({d1.record, d2.record});
  const std::string own_audit = audit::item_id(kVault, "d1", 20000);
  const std::string d2_audit = audit::item_id(kVault, "d2", 20000);
  Item audit_item;
  audit_item.kind = item::Kind::Audit;
  audit_item.set("event:1:0", "{}", FieldKind::Text, Stamp{kNow, 0, "d1"});
  Item prefs = login("p", "d1");
  prefs.kind = item::Kind::Prefs;

  Envelope tampered = seal(d1, key1.view(), "1c1c", payload_of(login("x", "d1"), "d1"), 9);
  // The revision id is worked out from the content, so changed ciphertext no longer fits its old
  // id. With the id recomputed that check passes and the device signature, which covers the
  // ciphertext, fails instead. The two cases show that the id is checked first.
  tampered.ct[40] ^= 1;
  Envelope resigned = tampered;
  resigned.rev = resigned.expected_rev();

  struct Case {
    const char* what;
    Envelope envelope;
    Error error;
  };
  const std::vector<Case> cases = {
      {"audit kind in an ordinary item", seal(d1, key1.view(), "1b1b", payload_of(audit_item, "d1"), 1),
       Error::invalid("audit records live only in their device's own audit item")},
      {"ordinary kind in the own audit item", seal(d1, key1.view(), own_audit, payload_of(login("x", "d1"), "d1"), 2),
       Error::invalid("audit records live only in their device's own audit item")},
      {"another device's audit item", seal(d1, key1.view(), d2_audit, payload_of(audit_item, "d1"), 3),
       Error::signature("revision written into another device's audit record")},
      {"vault without a key", seal(d1, other_key.view(), "1b1b", payload_of(login("x", "d1"), "d1"), 4, 1, "0f0f"),
       Error::invalid("revision for a vault this account has no key for")},
      {"sealed under another key", seal(d1, other_key.view(), "1b1b", payload_of(login("x", "d1"), "d1"), 5),
       Error::decrypt()},
      {"changed ciphertext", tampered, Error::invalid("revision id does not match its content")},
      {"changed ciphertext, id recomputed", resigned, Error::signature("device signature")},
  };
  for (const Case& c : cases) {
    const auto before = s.vault_data().at(std::string(kVault)).revisions.size();
    // Earlier refusals are held and tried again first.
    const auto r = s.ingest({c.envelope});
    ASSERT_FALSE(r.empty()) << c.what;
    // Refusals of held envelopes come first in the result, so the case just sent is the last
    // entry.
    EXPECT_EQ(r.back(), (session::Rejected{c.envelope.rev, c.error.text()})) << c.what;
    EXPECT_EQ(s.refusals().at(c.envelope.rev).reason, c.error.text());
    EXPECT_EQ(s.vault_data().at(std::string(kVault)).revisions.size(), before) << c.what;
  }
  // Seven refusals later, no counter and no stamp has been taken over. A refused revision must not
  // move this device's clock or fill a place in the counters.
  EXPECT_FALSE(s.newest_accepted());
  EXPECT_TRUE(s.counters_seen().empty());

  // The own audit item with the audit kind, and settings in an unshared vault, pass.
  const auto r = s.ingest({seal(d1, key1.view(), own_audit, payload_of(audit_item, "d1"), 10),
                           seal(d1, key1.view(), "1d1d", payload_of(prefs, "d1"), 11)});
  // The seven refused envelopes are tried and refused again. The two new ones give no entry, which
  // means they were accepted.
  EXPECT_EQ(r.size(), cases.size());  // only the held ones, again
  EXPECT_TRUE(s.item(kVault, own_audit));
  EXPECT_EQ(s.item(kVault, "1d1d")->resolved.item.kind, item::Kind::Prefs);
}

TEST_F(Solo, RevokedDeviceUpToItsLastCounter) {
  Device d2{me, "d2"};
  const Envelope e2 = seal(d2, key1.view(), "1b1b", payload_of(login("x", "d2"), "d2"), 2);
  const Envelope e3 = seal(d2, key1.view(), "1b1b", payload_of(login("y", "d2"), "d2"), 3);
  // The revocation records 2 as the last counter for this vault. Counter 2 is still accepted and
  // counter 3 is refused, though both were sealed before the revocation; the counter decides, not
  // when the sealing happened.
  d2.record.revoke(me.keyset, kNow, {{std::string(kVault), 2}});
  s.set_devices({d1.record, d2.record});
  const auto r = s.ingest({e2, e3});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (session::Rejected{e3.rev, Error::signature("revision from a revoked device").text()}));
}

TEST_F(Solo, ParsedDeviceKeyFollowsTheRecord) {
  Device renewed{me, "d1"};  // the same device id with a new key
  const Envelope old_key = seal(d1, key1.view(), "1b1b", payload_of(login("x", "d1"), "d1"), 1);
  const Envelope new_key = seal(renewed, key1.view(), "1c1c", payload_of(login("y", "d1"), "d1"), 2);
  const std::string bad = Error::signature("device signature").text();
  // Checking this signature makes the session parse d1's public key. The steps that follow change
  // the record and would go wrong if that parsed key were used without comparing it with the
  // record.
  ASSERT_EQ(s.ingest({new_key}), (std::vector<session::Rejected>{{new_key.rev, bad}}));

  s.set_devices({renewed.record});
  // In one call the held new_key revision is retried and passes, while old_key now fails. The
  // single entry in the result is the one for old_key.
  EXPECT_EQ(s.ingest({old_key}), (std::vector<session::Rejected>{{old_key.rev, bad}}));
  EXPECT_FALSE(s.refusals().contains(new_key.rev));
  EXPECT_TRUE(s.item(kVault, "1c1c"));

  // A record changed in place is not checked against the key parsed before.
  session::SessionTestAccess::own_records(s).at("d1") = d1.record;
  const auto saved = s.save(change(std::nullopt, {{"title", "z"}}), d1.key, 3, kNow);
  EXPECT_TRUE(saved) << saved.error().text();
  EXPECT_TRUE(s.ingest({}).empty());  // the held old-key revision passes now
  EXPECT_TRUE(s.item(kVault, "1b1b"));
}

TEST_F(Solo, AnotherAccountInAnUnsharedVault) {
  Account stranger{"ee01"};
  Device theirs{stranger, "e1"};
  // Only reachable through a member list; give the record directly.
  session::SessionTestAccess::member_records(s).emplace("e1", theirs.record);
  // The device is known and its signature fits. What stops the revision is that the vault has no
  // member list that would let a second account write.
  const auto r = s.ingest({seal(theirs, key1.view(), "1b1b", payload_of(login("x", "e1"), "e1"), 1)});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].reason, Error::signature("revision from another account in a vault that is not shared").text());
}

TEST_F(Shared, WriterRulesOfTheMemberList) {
  Item audit_item;
  audit_item.kind = item::Kind::Audit;
  audit_item.set("event:1:0", "{}", FieldKind::Text, Stamp{kNow, 0, "d1"});
  Item prefs = login("p", "e1");
  prefs.kind = item::Kind::Prefs;
  const std::string mine_audit = audit::item_id(kVault, "d1", 7);
  const std::string denied = Error::signature("revision from someone the vault's member list does not allow to write").text();

  // Two of the six pass. The refusals keep the order of sending, so r[0] to r[3] are the first,
  // fourth, fifth and sixth envelope.
  const auto r = s.ingest({
      seal(mine, key1.view(), "1b1b", payload_of(login("x", "d1"), "d1"), 1),       // viewer: refused
      seal(mine, key1.view(), mine_audit, payload_of(audit_item, "d1"), 2),          // own audit item: accepted
      seal(theirs, key1.view(), "1b1b", payload_of(login("x", "e1"), "e1"), 1),      // editor: accepted
      seal(theirs, key1.view(), "1c1c", payload_of(prefs, "e1"), 2),                 // settings: refused
      seal(theirs, key1.view(), mine_audit, payload_of(audit_item, "e1"), 3),        // my audit item: refused
      seal(theirs, key1.view(), "1e1e", payload_of(login("x", "e1"), "e1"), 4, 2),   // above the list's epoch
  });
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].reason, denied);
  EXPECT_EQ(r[1].reason, Error::invalid("settings items are not accepted in a shared vault").text());
  EXPECT_EQ(r[2].reason, Error::signature("revision written into another device's audit record").text());
  // The session has no epoch 2 key either, yet the reason is the writer rule. The member list is
  // consulted before a key is looked up.
  EXPECT_EQ(r[3].reason, denied);
  EXPECT_TRUE(s.item(kVault, mine_audit));
  EXPECT_EQ(s.item(kVault, "1b1b")->stamp.d, "e1");
}

// ---------------------------------------------------------------------------
// Frozen authors: a removed editor and a revoked device.

Payload child_of(Item item, std::string_view device, std::vector<std::string> parents, std::uint64_t ms = kNow) {
  // The parents say which revisions this change was made on top of. They need not be held by the
  // session, which lets a test name one that does not exist.
  Payload p = payload_of(std::move(item), device, ms);
  p.parents = std::move(parents);
  return p;
}

// The editor `other` wrote counters 1 and 2 at epoch 1; list v2 removes it
// (last counter 5, last epoch 1) and the owner writes at epoch 2.
struct Removal : Shared {
  SecureBytes key2 = *vault_key::new_vault_key();
  Envelope ed1, ed2, owner_after;

  // The base setup must run first, since it brings the epoch 1 list and grant under which the
  // editor's revisions are accepted. The list of epoch 2 comes before the owner's revision,
  // because a revision above the list's epoch is refused.
  void SetUp() override {
    Shared::SetUp();
    ed1 = seal(theirs, key1.view(), "1b1b", payload_of(login("router", "e1"), "e1"), 1);
    ed2 = seal(theirs, key1.view(), "1c1c", payload_of(login("mail", "e1"), "e1"), 2);
    ASSERT_TRUE(s.ingest({ed1, ed2}).empty());
    // The last counter is 5 although the editor used just 1 and 2. That leaves 3, 4 and 5 open to
    // claim, so the tests reach the rules that go beyond the counter limit.
    Removed gone{other.id, other.pub.signPub, 1, {{"e1", 5}}, other.id};
    auto v2 = *Membership::sign(std::string(kVault), 2, 2, owner.id, {owner.member(Role::Owner), me.member(Role::Viewer)},
                                {gone}, false, owner.keyset);
    ASSERT_EQ(s.set_membership(v2, owner.pub.signPub), true);
    ASSERT_TRUE(s.add_grants({grant_to(me, owner, key2.view(), 2)}).empty());
    owner_after = seal(owners, key2.view(), "1b1b", child_of(login("router-2", "f1"), "f1", {ed1.rev}), 1, 2);
    ASSERT_TRUE(s.ingest({owner_after}).empty());
  }
  // The envelope's refusal in an ingest (earlier refusals are retried with it).
  static std::string refusal_in(Session& session, const Envelope& e) {
    // An ingest also reports earlier refusals that it retried, so the result is searched for this
    // revision. "accepted" means no refusal was reported, which also covers a revision held
    // already and skipped.
    for (const auto& r : session.ingest({e}))
      if (r.rev == e.rev) return r.reason;
    return "accepted";
  }
  std::string refusal(const Envelope& e) { return refusal_in(s, e); }
};

TEST_F(Removal, NothingLaterFromARemovedEditorCountsWhateverCounterItClaims) {
  const std::string second = Error::signature("a second revision at a counter its frozen author used already").text();
  const std::string after = Error::signature("a frozen author's revision names a change made after the freeze").text();
  const std::string unheld =
      Error::signature("a frozen author's revision names a revision this computer does not hold").text();
  struct Case {
    const char* what;
    Envelope e;
    std::string reason;
  };
  // Each case uses a different counter so that one rule decides it. Counter 1 is taken by ed1.
  // Counters 3 and 4 are free and within the limit, so their parents decide: one is the owner's
  // epoch 2 revision, the other is held nowhere. Counter 6 is above the last counter 5 and fails
  // the writer rule.
  const Case cases[] = {
      {"a new item at a used counter", seal(theirs, key1.view(), "1d1d", payload_of(login("new", "e1"), "e1"), 1), second},
      {"a change of the owner's later revision",
       seal(theirs, key1.view(), "1b1b", child_of(login("mine", "e1"), "e1", {owner_after.rev}), 3), after},
      {"a change naming a revision not held",
       seal(theirs, key1.view(), "1b1b", child_of(login("mine", "e1"), "e1", {std::string(64, 'a')}), 4), unheld},
      {"above the last counter", seal(theirs, key1.view(), "1e1e", payload_of(login("new", "e1"), "e1"), 6),
       Error::signature("revision from someone the vault's member list does not allow to write").text()},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.e), c.reason) << c.what;
  // Item 1b1b still shows the owner's title, so none of the refused changes had any effect on it.
  EXPECT_EQ(s.item(kVault, "1b1b")->resolved.item.get("title"), std::optional<std::string_view>("router-2"));
  // What it wrote before stays.
  EXPECT_TRUE(s.item(kVault, "1c1c"));
  EXPECT_EQ(refusal(ed2), "accepted");
}

TEST_F(Removal, OnceTheAccountNotedWhatItHeldOnlyThoseRevisionsCount) {
  // The note maps counters to the revisions held at the freeze, together with the last counter it
  // was made for. Counter 1 is noted by the beginning of its revision id and counter 2 by the
  // whole id; both forms must match.
  s.set_frozen_known(CounterKey{"e1", std::string(kVault)},
                     {5, {{1, ed1.rev.substr(0, session::kFrozenRevPrefix)}, {2, ed2.rev}}});
  // An unused counter below the last one, on a revision held from before the freeze.
  const Envelope forged = seal(theirs, key1.view(), "1f1f", child_of(login("x", "e1"), "e1", {ed1.rev}), 3);
  EXPECT_EQ(refusal(forged),
            Error::signature("revision from a frozen author that this account did not hold before the freeze").text());
  // A note made at an earlier freeze, with another last counter, is not consulted.
  Session earlier = s;
  // The note now says 4 while the list says 5. With the two apart, the note is ignored and the
  // forged revision gets through on the remaining rules. The change is made on a copy, so `s` is
  // not affected.
  session::SessionTestAccess::frozen_known(earlier).begin()->second.last = 4;
  EXPECT_EQ(refusal_in(earlier, forged), "accepted");
  // A computer that sees them again, or anew, takes the two held ones.
  Session fresh = s;
  // Taking the revision out of the store makes the session meet it as new. Its counter 2 and id
  // agree with the note, so it is accepted again.
  session::SessionTestAccess::vaults(fresh).at(std::string(kVault)).remove(ed2.rev);
  EXPECT_EQ(refusal_in(fresh, ed2), "accepted");
}

TEST_F(Shared, ARemovalSeenLateDropsTwoRevisionsAtOneCounter) {
  const Envelope ed1 = seal(theirs, key1.view(), "1b1b", payload_of(login("router", "e1"), "e1"), 1);
  // Same device, item and counter as ed1, with another title. While the editor is still a member
  // both are accepted, because the reuse of a counter is judged for frozen authors.
  const Envelope twin = seal(theirs, key1.view(), "1b1b", payload_of(login("forged", "e1"), "e1"), 1);
  const Envelope ed2 = seal(theirs, key1.view(), "1c1c", payload_of(login("mail", "e1"), "e1"), 2);
  const Envelope ed3 = seal(theirs, key1.view(), "1d1d", payload_of(login("late", "e1"), "e1"), 3);
  ASSERT_TRUE(s.ingest({ed1, twin, ed2, ed3}).empty());  // an editor's counters are its own matter
  Removed gone{other.id, other.pub.signPub, 1, {{"e1", 2}}, other.id};
  auto v2 = *Membership::sign(std::string(kVault), 2, 2, owner.id, {owner.member(Role::Owner), me.member(Role::Viewer)},
                              {gone}, false, owner.keyset);
  ASSERT_EQ(s.set_membership(v2, owner.pub.signPub), true);
  // New rules do not touch revisions accepted earlier until recheck runs. It drops ed1 and its
  // twin, since nothing tells which of them was real, and ed3, whose counter 3 is above the last
  // counter 2.
  const auto dropped = s.recheck();
  // Both at counter 1, and the one above the last counter the owner saw.
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_FALSE(s.item(kVault, "1b1b"));
  EXPECT_FALSE(s.item(kVault, "1d1d"));
  EXPECT_TRUE(s.item(kVault, "1c1c"));
  // Dropped revisions no longer count: the highest counter falls from 3 to 2. Forgetting a
  // revision is different and leaves its counter in place.
  EXPECT_EQ(s.max_counter("e1", kVault), 2u);
  EXPECT_EQ(s.rejected().size(), 3u);
}

TEST_F(Solo, ARevokedDeviceNamesNoChangeStampedAfterItsRevocation) {
  Device d2{me, "d2"};
  const Envelope before = seal(d1, key1.view(), "1b1b", payload_of(login("a", "d1", kNow - 10), "d1", kNow - 10), 1);
  // Stamped 10 ms after the revocation below, while `before` is stamped 10 ms ahead of it. The
  // vault stays at epoch 1, so the stamp is what places a change before or after the freeze.
  const Envelope later = seal(d1, key1.view(), "1b1b", child_of(login("b", "d1", kNow + 10), "d1", {before.rev}, kNow + 10), 2);
  d2.record.revoke(me.keyset, kNow, {{std::string(kVault), 5}});
  s.set_devices({d1.record, d2.record});
  ASSERT_TRUE(s.ingest({before, later}).empty());
  const Envelope on_later = seal(d2, key1.view(), "1b1b", child_of(login("c", "d2"), "d2", {later.rev}), 3);
  const Envelope on_before = seal(d2, key1.view(), "1c1c", child_of(login("c", "d2"), "d2", {before.rev}), 4);
  // Counters 3 and 4 are both within the recorded limit of 5. The two differ in the parent they
  // name, so the one refusal comes from the parent's stamp.
  const auto r = s.ingest({on_later, on_before});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].rev, on_later.rev);
  EXPECT_EQ(r[0].reason, Error::signature("a frozen author's revision names a change made after the freeze").text());
}

TEST_F(Shared, AChangedFieldNamesTheRevisionsOwnDevice) {
  const std::string other_device = Error::signature("a revision's changed field names another device").text();
  const Envelope owners_item = seal(owners, key1.view(), "1b1b", payload_of(login("router", "f1"), "f1"), 1);
  ASSERT_TRUE(s.ingest({owners_item}).empty());
  const auto refusal = [&](const Envelope& e) {
    for (const auto& r : s.ingest({e}))
      if (r.rev == e.rev) return r.reason;
    return std::string("accepted");
  };
  // The editor's change keeps the owner's title as it was and stamps its own password.
  Item kept = login("router", "f1");
  kept.set("password", "mine", std::nullopt, Stamp{kNow + 1, 0, "e1"});
  // A changed title stamped as if the owner's computer made it, ten years ahead.
  Item forged = login("router", "f1");
  // The offset is 3650 days in milliseconds. Where two changes meet, the later stamp wins, so a
  // title accepted with this stamp would beat real edits for ten years.
  forged.set("title", "taken", std::nullopt, Stamp{kNow + 315360000000, 0, "f1"});
  struct Case {
    const char* what;
    Envelope e;
    std::string reason;
  };
  // The third case has no parent. There is nothing its title could have been carried over from, so
  // a field naming f1 in a revision sealed by e1 is refused.
  const Case cases[] = {
      {"a change keeping the other fields", seal(theirs, key1.view(), "1b1b", child_of(kept, "e1", {owners_item.rev}), 1),
       "accepted"},
      {"a change stamped with the owner's device",
       seal(theirs, key1.view(), "1b1b", child_of(forged, "e1", {owners_item.rev}), 2), other_device},
      {"a new item stamped with the owner's device",
       seal(theirs, key1.view(), "1c1c", payload_of(login("x", "f1"), "e1"), 3), other_device},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.e), c.reason) << c.what;
  EXPECT_EQ(s.item(kVault, "1b1b")->resolved.item.get("title"), std::optional<std::string_view>("router"));
}

// A parent that comes in the same ingest is held when its child's fields are
// checked against it, however many threads check them.
TEST_F(Shared, AParentInTheSameIngestIsHeldWhenItsChildIsChecked) {
  const Envelope owners_item = seal(owners, key1.view(), "1b1b", payload_of(login("router", "f1"), "f1"), 1);
  Item forged = login("router", "f1");
  forged.set("title", "taken", std::nullopt, Stamp{kNow + 1, 0, "f1"});
  const Envelope child = seal(theirs, key1.view(), "1b1b", child_of(forged, "e1", {owners_item.rev}), 1);
  // A new session is set up for each thread setting. Reusing one would skip the parent as already
  // known, and the order of checking and recording within one ingest would go untested.
  for (const session::IngestThreads threads : {session::IngestThreads{1, 0}, session::IngestThreads{8, 0}}) {
    Session t = open_session(me);
    t.set_devices({mine.record});
    ASSERT_EQ(t.set_membership(list(Role::Viewer), owner.pub.signPub), true);
    t.set_member_devices({theirs.record, owners.record});
    ASSERT_TRUE(t.add_grants({grant_to(me, owner, key1.view(), 1)}).empty());
    t.set_ingest_threads(threads);
    // One refusal, and it is the child's changed field. Had the parent not been in place yet, the
    // child could not have been compared with it.
    const auto refused = t.ingest({owners_item, child});
    ASSERT_EQ(refused.size(), 1u) << threads.max;
    EXPECT_EQ(refused[0].rev, child.rev);
    EXPECT_EQ(refused[0].reason, Error::signature("a revision's changed field names another device").text());
    EXPECT_EQ(t.item(kVault, "1b1b")->resolved.item.get("title"), std::optional<std::string_view>("router"));
  }
}

TEST(Ingest, RefusalsAndHeldEnvelopesAreCapped) {
  Account me{"aa01"};
  Session s = open_session(me);
  // Has no signature or content and comes from an unknown device. The number is written as 64 hex
  // digits with leading zeros, so the ids sort in the order of the numbers.
  const auto junk = [](std::size_t i) {
    Envelope e;
    e.vault = "0a";
    e.item = "1b";
    e.device = "ee";
    e.rev = fmt::format("{:064x}", i);
    return e;
  };
  std::vector<Envelope> batch;
  for (std::size_t i = 0; i < session::kMaxHeld + 5; ++i) batch.push_back(junk(i));
  // The result still lists each refused envelope. The limits apply to what the session keeps: the
  // first kMaxHeld envelopes are held, and the five after them are refused and not held.
  EXPECT_EQ(s.ingest(batch).size(), session::kMaxHeld + 5);
  EXPECT_EQ(s.held_back().size(), session::kMaxHeld);
  EXPECT_FALSE(s.held_back().contains(junk(session::kMaxHeld).rev));
  EXPECT_EQ(s.rejected().size(), session::kMaxRejected);
  // Refusals of envelopes that are not held go first, however new.
  EXPECT_TRUE(s.refusals().contains(junk(0).rev));
  EXPECT_FALSE(s.refusals().contains(junk(session::kMaxHeld + 4).rev));

  // A second flood of new junk keeps memory bounded and cannot push out the
  // refusals of held envelopes, which are retried first.
  batch.clear();
  // Numbering from 100000 keeps these ids apart from those of the first batch. Otherwise some
  // would be envelopes already held and not new junk.
  for (std::size_t i = 0; i < 3000; ++i) batch.push_back(junk(100000 + i));
  s.ingest(batch);
  EXPECT_EQ(s.refusals().size(), session::kMaxRejected);
  EXPECT_EQ(s.refusal_order().size(), session::kMaxRejected);
  EXPECT_EQ(s.held_back().size(), session::kMaxHeld);
  for (const auto& [rev, e] : s.held_back()) EXPECT_TRUE(s.refusals().contains(rev)) << rev;
  EXPECT_FALSE(s.refusals().contains(junk(100000 + 2999).rev));
}

TEST_F(Solo, HeldRefusalsOutliveAFloodOfNewOnes) {
  // A revision of a device not yet known is held and retried.
  Device later{me, "d9"};
  // Refused for now because d9 is not in the device list. The refusal has to outlast the flood,
  // since it belongs to an envelope that can still be accepted.
  const Envelope waiting = seal(later, key1.view(), "1b1b", payload_of(login("x", "d9"), "d9"), 1);
  ASSERT_EQ(s.ingest({waiting}).size(), 1u);
  ASSERT_TRUE(s.held_back().contains(waiting.rev));
  // More fresh refusals than the list keeps: the held one stays.
  std::vector<Envelope> flood;
  for (std::size_t i = 0; i < session::kMaxRejected + 10; ++i) {
    Envelope e;
    e.vault = std::string(kVault);
    e.item = "1b";
    e.device = "ee";
    e.rev = fmt::format("{:064x}", i);
    flood.push_back(std::move(e));
  }
  s.ingest(flood);
  EXPECT_TRUE(s.refusals().contains(waiting.rev));
  EXPECT_LE(s.refusals().size(), session::kMaxRejected);
  // Once its device arrives it is accepted and its refusal forgotten.
  s.set_devices({d1.record, later.record});
  s.ingest({});
  EXPECT_FALSE(s.refusals().contains(waiting.rev));
  EXPECT_TRUE(s.item(kVault, "1b1b"));
}

// Everything an ingest leaves behind, as text.
std::string state_of(const Session& s, const std::vector<session::Rejected>& result) {
  std::string out;
  for (const auto& r : result) out += "result " + r.rev + " " + r.reason + "\n";
  for (const auto& [rev, e] : s.held_back()) out += "held " + rev + " " + to_hex(e.body()) + " " + to_hex(e.sig) + "\n";
  for (const auto& [order, rev] : s.refusal_order())
    out += fmt::format("rejected {} {} {} {}\n", order, rev, s.refusals().at(rev).order, s.refusals().at(rev).reason);
  for (const auto& [key, seen] : s.counters_seen())
    for (const std::uint64_t c : seen) out += fmt::format("counter {} {} {}\n", key.first, key.second, c);
  if (s.newest_accepted()) out += fmt::format("newest {} {} {}\n", s.newest_accepted()->ms, s.newest_accepted()->c, s.newest_accepted()->d);
  for (const auto& [id, vault] : s.vault_data()) {
    // Item keys, signatures and bodies are written out in full. That works because the sessions
    // compared were fed the same envelopes; where each session seals its own, saved_state is used
    // instead.
    for (const auto& [rev, o] : vault.revisions) {
      std::string payload;
      sealed::write_payload(payload, o.payload);
      out += "revision " + std::string(rev) + " " + to_hex(o.envelope.body()) + " " + to_hex(o.envelope.sig) + " " +
             to_hex(o.itemKey.view()) + " " + payload + "\n";
    }
    for (const auto& [item, revs] : vault.items)
      for (const auto& rev : revs) out += "item " + id + "/" + std::string(item) + " " + std::string(rev) + "\n";
    for (const auto& c : s.items(id)) out += "current " + text_of(c) + "\n";
  }
  return out;
}

// The checks spread over threads give exactly what one thread gives.
TEST(Ingest, ThreadsGiveTheSameResultsAsOneThread) {
  Account me{"aa01"};
  Device d1{me, "d1"}, d2{me, "d2"}, d3{me, "d3"}, late{me, "d4"};
  Account stranger{"ee01"};
  Device foreign{stranger, "e1"};
  const std::string v2 = "0b0b";
  SecureBytes key1 = *vault_key::new_vault_key(), key2 = *vault_key::new_vault_key(),
              epoch2 = *vault_key::new_vault_key();

  std::vector<Envelope> batch;
  // One running counter per device, shared by both vaults. Each envelope thus has a counter of its
  // own, apart from the copies added on purpose further down.
  std::uint64_t c1 = 0, c2 = 0, c3 = 0;
  for (int i = 0; i < 12; ++i) {
    const std::string item = fmt::format("1a{:02x}", i);
    const std::string title = fmt::format("item {}", i);
    batch.push_back(seal(d1, key1.view(), item, payload_of(login(title, "d1", kNow + i), "d1", kNow + i), ++c1));
    batch.push_back(seal(d2, key1.view(), item, payload_of(login(title + "'", "d2", kNow + 50 - i), "d2"), ++c2));
    batch.push_back(seal(d2, key2.view(), item, payload_of(login(title, "d2"), "d2", kNow + 100), ++c2, 1, v2));
  }
  // Revoked after counter 5 in the first vault and everywhere in the second.
  for (int i = 0; i < 8; ++i)
    batch.push_back(seal(d3, key1.view(), "1b00", payload_of(login("r", "d3", kNow + i), "d3", kNow + i), ++c3));
  batch.push_back(seal(d3, key2.view(), "1b01", payload_of(login("r", "d3"), "d3"), ++c3, 1, v2));
  // Of d3's counters 1 to 8 in the first vault, 6, 7 and 8 are refused. The second vault is
  // missing from the list of last counters, so the one revision there is refused too: four in all.
  d3.record.revoke(me.keyset, kNow, {{std::string(kVault), 5}});
  // Unknown until the second round; from another account; wrong epoch until its grant.
  for (int i = 0; i < 3; ++i) batch.push_back(seal(late, key1.view(), "1c00", payload_of(login("l", "d4"), "d4"), i + 1));
  batch.push_back(seal(foreign, key1.view(), "1c01", payload_of(login("f", "e1"), "e1"), 1));
  for (int i = 0; i < 3; ++i)
    batch.push_back(seal(d1, epoch2.view(), "1d00", payload_of(login("e", "d1", kNow + 200), "d1"), ++c1, 2));
  batch.push_back(seal(d1, key2.view(), "1d01", payload_of(login("k", "d1"), "d1"), ++c1));  // wrong key
  // Forged: another key's signature, a broken signature encoding, changed
  // ciphertext with its old and with a recomputed revision id.
  const auto fresh = [&](std::string_view item) {
    return seal(d1, key1.view(), item, payload_of(login("x", "d1"), "d1"), ++c1);
  };
  for (const char* item : {"1e00", "1e01"}) {
    Envelope forged = fresh(item);
    // Signed over the right body, but by a key that is not d1's. The encoding is fine and the
    // check itself fails, unlike the flipped bit below, which already makes the signature
    // unreadable.
    forged.sig = *foreign.key.sign(forged.body());
    batch.push_back(forged);
  }
  Envelope broken = fresh("1e02");
  broken.sig[2] ^= 0x40;
  batch.push_back(broken);
  Envelope changed = fresh("1e03");
  changed.ct[30] ^= 1;
  batch.push_back(changed);
  changed.rev = changed.expected_rev();
  // The same changed ciphertext goes in twice: first under its old revision id, refused for the
  // mismatch, then under a recomputed id, refused for the signature.
  batch.push_back(changed);
  const std::size_t recomputed = batch.size() - 1;
  // Copies: forged ones under the revision ids of good ones, which are
  // refused or skipped depending on which comes first, and plain copies.
  for (std::size_t n : {0u, 4u, 7u}) {
    Envelope forged = batch[n];
    forged.sig = *foreign.key.sign(forged.body());
    batch.push_back(forged);
  }
  // Position 1 is a good revision of d2, 36 the first one of d3 and 45 the first one of the
  // unknown d4. The last is a forged one. Plain copies thus cover accepted as well as refused
  // envelopes.
  for (const std::size_t n : {std::size_t{1}, std::size_t{36}, std::size_t{45}, recomputed}) batch.push_back(batch[n]);

  const auto make = [&](session::IngestThreads threads) {
    Session s = open_session(me);
    s.set_ingest_threads(threads);
    s.set_devices({d1.record, d2.record, d3.record});
    s.add_grants({grant_to(me, me, key1.view(), 1), grant_to(me, me, key2.view(), 1, v2)});
    // Put in directly, as no member list here names the stranger. Its revision then gets as far as
    // the rule for unshared vaults instead of failing as from an unknown device.
    session::SessionTestAccess::member_records(s).emplace("e1", foreign.record);
    return s;
  };
  for (const unsigned seed : {1u, 2u, 3u}) {
    std::vector<Envelope> shuffled = batch;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(seed));
    // The batch has 65 envelopes: 50 go in first and 15 after them. The third round sends
    // positions 20 to 59 again, a mix of accepted, held and refused ones from both parts.
    const std::vector<Envelope> first(shuffled.begin(), shuffled.begin() + 50);
    const std::vector<Envelope> second(shuffled.begin() + 50, shuffled.end());

    std::vector<std::string> states;
    for (const session::IngestThreads threads : {session::IngestThreads{1, 0}, session::IngestThreads{8, 0},
                                                 session::IngestThreads{3, 0}, session::IngestThreads{}}) {
      Session s = make(threads);
      // The ingest has finished before state_of starts to read, since arguments are evaluated
      // before the call and the session is passed by reference.
      std::string state = state_of(s, s.ingest(first));
      state += state_of(s, s.ingest(second));
      // The held ones again, with the missing device and epoch key now present.
      s.set_devices({d1.record, d2.record, d3.record, late.record});
      s.add_grants({grant_to(me, me, epoch2.view(), 2)});
      state += state_of(s, s.ingest(std::vector<Envelope>(shuffled.begin() + 20, shuffled.begin() + 60)));
      states.push_back(std::move(state));
    }
    // The first run uses one thread and is the yardstick for the others. The results must agree in
    // order too, since they are compared as one text.
    for (std::size_t i = 1; i < states.size(); ++i) EXPECT_EQ(states[i], states[0]) << "seed " << seed << " run " << i;
  }
  // More than two blocks of checks, so that later blocks are checked while
  // earlier ones are recorded: the batch many times over, copies and all.
  std::vector<Envelope> many;
  while (many.size() < 4200) many.insert(many.end(), batch.begin(), batch.end());
  std::shuffle(many.begin(), many.end(), std::mt19937(4));
  std::vector<std::string> states;
  for (const session::IngestThreads threads : {session::IngestThreads{1, 0}, session::IngestThreads{}}) {
    Session s = make(threads);
    states.push_back(state_of(s, s.ingest(many)));
  }
  EXPECT_EQ(states[1], states[0]);

  // In the order made, the batch holds every kind of refusal it means to.
  Session s = make({});
  const auto refused = s.ingest(batch);
  std::map<std::string, int> reasons;
  for (const auto& r : refused) ++reasons[r.reason];
  // Some counts include a plain copy: four for the uncertified device are its three revisions and
  // one copy. Four failed signatures are the two signed with another key, the recomputed one and
  // its copy. The forged copies of good revisions add nothing, because in this order the good ones
  // come first and the later ids are skipped as known.
  const std::map<std::string, int> expected = {
      {Error::signature("revision from a revoked device").text(), 4},
      {Error::signature("revision from a device this account never certified").text(), 4},
      {Error::signature("revision from another account in a vault that is not shared").text(), 1},
      {Error::invalid("no vault key for this epoch").text(), 3},
      {Error::decrypt().text(), 1},
      {Error::signature("device signature").text(), 4},
      {Error::signature("bad device signature encoding").text(), 1},
      {Error::invalid("revision id does not match its content").text(), 1},
  };
  EXPECT_EQ(reasons, expected);
  // 24 from d1 and d2, twelve each, and 5 from d3 up to its last counter. The second vault holds
  // d2's twelve.
  EXPECT_EQ(s.vault_data().at(std::string(kVault)).revisions.size(), 24u + 5u);
  EXPECT_EQ(s.vault_data().at(v2).revisions.size(), 12u);
}

// ---------------------------------------------------------------------------
// Current items and saving.

TEST_F(Solo, SaveEditDeleteAndPurge) {
  const std::string id = save_new("Mail", 1);
  auto first = s.item(kVault, id);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->revision_count, 1u);
  EXPECT_EQ(first->stamp, (Stamp{kNow, 0, "d1"}));
  ASSERT_EQ(first->resolved.heads.size(), 1u);
  EXPECT_EQ(id.size(), 36u);

  // The title is sent again unchanged, because a field left out would be removed. An equal value
  // keeps its old stamp, so this edit does not count as a newer title when changes are merged.
  auto edit = change(id, {{"title", "Mail"}, {"password", "hunter22"}});
  ASSERT_TRUE(s.save(std::move(edit), d1.key, 2, kNow + 5));
  auto replace = change(id, {{"title", "Mail"}, {"password", "hunter23"}});
  ASSERT_TRUE(s.save(std::move(replace), d1.key, 3, kNow + 6));
  auto cur = s.item(kVault, id);
  EXPECT_EQ(cur->resolved.item.fields.at("title").s, (Stamp{kNow, 0, "d1"}));  // unchanged keeps its stamp
  EXPECT_EQ(cur->resolved.item.history.size(), 1u);                          // the old secret
  EXPECT_EQ(s.revisions_of(kVault, id).front()->payload.stamp.ms, kNow + 6);

  // The empty field set does not clear a deleted item: both fields are still there afterwards, and
  // the item still appears in the list, marked as deleted.
  auto del = change(id, {});
  del.del = true;
  ASSERT_TRUE(s.save(std::move(del), d1.key, 4, kNow + 7));
  cur = s.item(kVault, id);
  EXPECT_TRUE(cur->resolved.deleted);
  EXPECT_EQ(cur->resolved.item.fields.size(), 2u);
  ASSERT_EQ(s.items(kVault).size(), 1u);

  auto purge = change(id, {}, item::Kind::Note);
  // Purging is what wipes the fields and the history. The change says Note, yet the item stays a
  // Login, so the kind sent along with a purge is not taken over.
  purge.del = purge.purge = true;
  ASSERT_TRUE(s.save(std::move(purge), d1.key, 5, kNow + 8));
  cur = s.item(kVault, id);
  EXPECT_TRUE(cur->resolved.deleted);
  EXPECT_TRUE(cur->resolved.item.fields.empty());
  EXPECT_TRUE(cur->resolved.item.history.empty());
  EXPECT_EQ(cur->resolved.item.kind, item::Kind::Login);

  // An empty field set removes every field.
  const std::string other = save_new("Bank", 6);
  // The same empty field set without del: the title goes, but the item lives on.
  ASSERT_TRUE(s.save(change(other, {}), d1.key, 7, kNow + 9));
  EXPECT_TRUE(s.item(kVault, other)->resolved.item.fields.empty());
  EXPECT_FALSE(s.item(kVault, other)->resolved.deleted);

  // Forgetting the only revision of an item removes the item, not its counter.
  const std::string third = save_new("Gone", 8);
  // Forgetting removes the revision from this session's store. The counter stays used, so that the
  // device does not give the same number to a later revision.
  s.forget(kVault, s.revisions_of(kVault, third)[0]->envelope.rev);
  EXPECT_FALSE(s.item(kVault, third));
  EXPECT_EQ(s.max_counter("d1", kVault), 8u);
}

TEST_F(Solo, ItemsOfOneKindAreTheFullListFiltered) {
  const std::string changed = save_new("Mail", 1);
  // Turns a login into a note. Its first revision still says Login, so filtering by the kind of
  // any one revision would give the wrong list; the kind of the merged item counts.
  ASSERT_TRUE(s.save(change(changed, {{"title", "Mail"}}, item::Kind::Note), d1.key, 2, kNow + 1));
  save_new("Bank", 3);
  ASSERT_TRUE(s.save(change(std::nullopt, {{"title", "Plans"}}, item::Kind::Note), d1.key, 4, kNow + 2));
  auto made = s.save(change(std::nullopt, {{"prefs", "{}"}}, item::Kind::Prefs), d1.key, 5, kNow + 3);
  ASSERT_TRUE(made);
  const std::string settings = made->first;
  // A deleted settings item stays in the full list and must therefore also be in the list of its
  // kind.
  auto deleted = change(settings, {}, item::Kind::Prefs);
  deleted.del = true;
  ASSERT_TRUE(s.save(std::move(deleted), d1.key, 6, kNow + 4));

  for (const auto kind : {item::Kind::Login, item::Kind::Note, item::Kind::Prefs, item::Kind::Audit}) {
    std::vector<std::string> expected, got;
    // The filtered list is compared as text and in order, so it has to be the full list with the
    // other kinds left out and nothing else changed.
    for (const auto& c : s.items(kVault))
      if (c.resolved.item.kind == kind) expected.push_back(text_of(c));
    for (const auto& c : s.items(kVault, kind)) got.push_back(text_of(c));
    EXPECT_EQ(got, expected) << static_cast<int>(kind);
  }
  EXPECT_EQ(s.items(kVault, item::Kind::Note).size(), 2u);  // the login that became a note included
  EXPECT_EQ(s.items(kVault, item::Kind::Login).size(), 1u);
  EXPECT_TRUE(s.items("no such vault", item::Kind::Login).empty());
}

TEST_F(Solo, SaveRefusals) {
  Item unknown = login("new", "d1");
  unknown.kind = item::Kind::Unknown;
  // An item of unknown kind is accepted from another revision and kept. What is refused below is
  // making or editing one here.
  ASSERT_TRUE(s.ingest({seal(d1, key1.view(), "1b1b", payload_of(unknown, "d1"), 1)}).empty());
  Device stranger_key{me, "d7"};
  const std::string newer = "this item was made by a newer Telvar Vault; update to change it";

  struct Case {
    const char* what;
    ItemChange change;
    Error error;
  };
  // The session has no key and no list for this vault and so no role in it. The error is the one a
  // viewer gets.
  auto in_other_vault = change(std::nullopt, {{"title", "x"}});
  in_other_vault.vault = "0f0f";
  std::vector<Case> cases;
  cases.push_back({"audit through save", change(std::nullopt, {}, item::Kind::Audit),
                   Error::invalid("audit records are written with save_audit")});
  cases.push_back({"unknown kind", change(std::nullopt, {{"title", "x"}}, item::Kind::Unknown), Error::invalid(newer)});
  cases.push_back({"editing a newer item", change("1b1b", {{"title", "x"}}), Error::invalid(newer)});
  cases.push_back({"hand-made passkey", change(std::nullopt, {{"title", "x"}}, item::Kind::Passkey),
                   Error::invalid("passkeys are made by a site through the browser, not by hand")});
  cases.push_back({"unknown vault", std::move(in_other_vault), Error::invalid("you can view this vault but not change it")});
  cases.push_back({"unknown item", change("1f1f", {{"title", "x"}}), Error::invalid("no such item")});
  for (Case& c : cases) {
    // Counter 2 is passed in each time. A refused save stores nothing and leaves the highest
    // counter at 1, as checked after the loop.
    const auto r = s.save(std::move(c.change), d1.key, 2, kNow);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // The account did certify d7, but its record was not given to the session. Signing with a proper
  // key is not enough; the device must be in the list.
  const auto r = s.save(change(std::nullopt, {{"title", "x"}}), stranger_key.key, 2, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::signature("this device is not registered with the account"));
  EXPECT_EQ(s.vault_data().at(std::string(kVault)).revisions.size(), 1u);
  EXPECT_EQ(s.max_counter("d1", kVault), 1u);

  // A newer item may be deleted; a passkey from a site may be made and then changed without its key.
  auto del = change("1b1b", {});
  del.del = true;
  EXPECT_TRUE(s.save(std::move(del), d1.key, 3, kNow));
  // Fields with a private key mark a passkey made by a site. The later change leaves the key out
  // and still passes, so the rule against hand-made passkeys applies to new ones.
  auto pk = s.save(change(std::nullopt, {{"privateKey", "k"}, {"title", "x"}}, item::Kind::Passkey), d1.key, 4, kNow);
  ASSERT_TRUE(pk);
  EXPECT_TRUE(s.save(change(pk->first, {{"title", "y"}}, item::Kind::Passkey), d1.key, 5, kNow));
  EXPECT_FALSE(s.save_audit(kVault, {Event{"copy", "x", "y"}}, d1.key, 6, kNow));
}

// A signer of device d1 that signs with `key` and may say which key it holds.
struct ForwardingSigner : DeviceSigner {
  // Borrowed, so the key must outlive the signer. It may be the key of a different device, as
  // device_id answers d1 in either case.
  SoftwareDeviceKey* key;
  bool tells_key;
  ForwardingSigner(SoftwareDeviceKey* k, bool tells) : key(k), tells_key(tells) {}
  std::string device_id() const override { return "d1"; }
  Result<Bytes> sign(ByteView message) override { return key->sign(message); }
  // A null result says that the signer does not tell which key it holds. The session then has to
  // check the signature it gets back.
  const Bytes* held_public_key() const override { return tells_key ? &key->public_key() : nullptr; }
};

TEST_F(Solo, OwnSignaturesAreCheckedUnlessMadeByTheRecordsOwnKey) {
  Device other{me, "d9"};
  struct Case {
    const char* what;
    SoftwareDeviceKey* key;
    bool tells_key;
    bool saved;
  };
  // When the signer holds the very key in d1's record, its signature need not be checked again. In
  // the other three cases the signature is checked, and it passes when the record's key made it,
  // wherever that key is kept.
  const std::vector<Case> cases = {
      {"the record's key, held here", &d1.key, true, true},
      {"the record's key, kept elsewhere", &d1.key, false, true},
      {"another key, held here", &other.key, true, false},
      {"another key, kept elsewhere", &other.key, false, false},
  };
  std::uint64_t counter = 0;
  for (const Case& c : cases) {
    ForwardingSigner signer(c.key, c.tells_key);
    const auto r = s.save(change(std::nullopt, {{"title", c.what}}), signer, ++counter, kNow);
    EXPECT_EQ(bool(r), c.saved) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().kind(), Error::signature("").kind()) << c.what;
    }
  }
  EXPECT_EQ(s.vault_data().at(std::string(kVault)).revisions.size(), 2u);
  // What was saved without a second check opens for another session.
  Session fresh = open_session(me);
  // This session saved nothing itself, so it checks the signatures as for any envelope received. A
  // save that skipped its own check must still hold up here.
  fresh.set_devices({d1.record});
  ASSERT_TRUE(fresh.add_grants({grant_to(me, me, key1.view(), 1)}).empty());
  std::vector<Envelope> saved;
  for (const auto& [rev, o] : s.vault_data().at(std::string(kVault)).revisions) saved.push_back(o.envelope);
  EXPECT_TRUE(fresh.ingest(std::move(saved)).empty());
}

TEST_F(Solo, ItemKeyReusedWithinAnEpoch) {
  const std::string id = save_new("Mail", 1);
  ASSERT_TRUE(s.save(change(id, {{"title", "Mail 2"}}), d1.key, 2, kNow));
  auto revs = s.revisions_of(kVault, id);
  ASSERT_EQ(revs.size(), 2u);
  // Revisions of one item within an epoch share the item key, so the second save took over the
  // first one's instead of drawing a new one.
  EXPECT_EQ(revs[0]->itemKey, revs[1]->itemKey);
  const SecureBytes epoch1_key = revs[0]->itemKey;

  SecureBytes key2 = *vault_key::new_vault_key();
  // With a newer vault key the next save seals at epoch 2 and draws a fresh item key. Someone who
  // had just the epoch 1 key therefore cannot read what is written from then on. The save after it
  // shares the new key again.
  s.add_grants({grant_to(me, me, key2.view(), 2)});
  ASSERT_TRUE(s.save(change(id, {{"title", "Mail 3"}}), d1.key, 3, kNow));
  ASSERT_TRUE(s.save(change(id, {{"title", "Mail 4"}}), d1.key, 4, kNow));
  revs = s.revisions_of(kVault, id);
  EXPECT_EQ(revs[0]->envelope.epoch, 2u);
  EXPECT_EQ(revs[1]->envelope.epoch, 2u);
  EXPECT_EQ(revs[0]->itemKey, revs[1]->itemKey);
  EXPECT_NE(revs[0]->itemKey, epoch1_key);
  // Another new item draws its own key.
  const std::string other = save_new("Bank", 5);
  EXPECT_NE(s.revisions_of(kVault, other)[0]->itemKey, revs[0]->itemKey);
}

TEST_F(Solo, HybridClockStamps) {
  // A clock that stands still.
  save_new("a", 1);
  // Same time as the save before it. The stamp counter goes from 0 to 1, so the second save still
  // sorts after the first.
  save_new("b", 2);
  EXPECT_EQ(*s.newest_accepted(), (Stamp{kNow, 1, "d1"}));
  // A clock that moves on starts the counter over.
  save_new("c", 3, kNow + 1);
  EXPECT_EQ(*s.newest_accepted(), (Stamp{kNow + 1, 0, "d1"}));

  // A revision from a device whose clock runs an hour ahead sets the pace,
  // through a field stamped later than its payload.
  Device d2{me, "d2"};
  s.set_devices({d1.record, d2.record});
  const std::uint64_t hour = kNow + 3600000;
  // The payload says kNow but the title inside it is stamped an hour later. The newest stamp
  // follows the highest one found anywhere in the revision, not just the payload's own.
  Payload p = payload_of(login("x", "d2", hour), "d2", kNow);
  s.ingest({seal(d2, key1.view(), "1b1b", p, 1)});
  EXPECT_EQ(*s.newest_accepted(), (Stamp{hour, 0, "d2"}));
  // The local clock says kNow + 2, far behind the hour already seen. The save keeps the higher
  // time and counts up to {hour, 1}, so that it sorts after the change it has seen.
  const std::string id = save_new("d", 4, kNow + 2);
  EXPECT_EQ(s.item(kVault, id)->stamp, (Stamp{hour, 1, "d1"}));

  // An older revision never lowers it.
  s.ingest({seal(d2, key1.view(), "1c1c", payload_of(login("y", "d2", kNow), "d2"), 2)});
  EXPECT_EQ(s.newest_accepted()->ms, hour);

  // The counter stops at its greatest value instead of wrapping to 0.
  constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();
  // Starts one below the top. The first save reaches the greatest value and the second stays on
  // it, so both carry the same stamp. Wrapping to 0 would make the newer save sort before the
  // older one.
  session::SessionTestAccess::newest_stamp(s) = Stamp{hour, kTop - 1, "d2"};
  save_new("e", 5, kNow);
  EXPECT_EQ(*s.newest_accepted(), (Stamp{hour, kTop, "d1"}));
  const std::string last = save_new("f", 6, kNow);
  EXPECT_EQ(s.item(kVault, last)->stamp, (Stamp{hour, kTop, "d1"}));
  EXPECT_EQ(*s.newest_accepted(), (Stamp{hour, kTop, "d1"}));
}

TEST_F(Solo, AFarFutureStampIsReportedOnceAndSetsNoPace) {
  Device d2{me, "d2"};
  s.set_devices({d1.record, d2.record});
  // Fixes the time that incoming stamps are measured against, so the test does not depend on the
  // day it is run.
  s.set_clock([] { return kNow; });
  // Twice the allowed distance, well past the limit. The second envelope is one second ahead,
  // which is within it and counts as usual.
  const std::uint64_t ahead = kNow + 2 * session::kFutureStampMs;
  testing::internal::CaptureStderr();
  s.ingest({seal(d2, key1.view(), "1b1b", payload_of(login("x", "d2", ahead), "d2", ahead), 1),
            seal(d2, key1.view(), "1c1c", payload_of(login("y", "d2", kNow + 1000), "d2", kNow + 1000), 2),
            seal(d2, key1.view(), "1d1d", payload_of(login("z", "d2", kNow), "d2", kNow), 3)});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[vault] ", 0), 0u) << err;
  // One line of output, although both the payload and the title of that revision carry the far
  // stamp.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_NE(err.find(std::to_string(ahead)), std::string::npos);
  // Accepted all the same, but saves here keep to this clock.
  EXPECT_EQ(s.newest_accepted()->ms, kNow + 1000);
  EXPECT_EQ(s.items(kVault).size(), 3u);
  // Had the far stamp set the pace, this save would be dated to it and each one after that would
  // too. Instead it gets the local time with the counter back at 0.
  const std::string id = save_new("w", 1, kNow + 2000);
  EXPECT_EQ(s.item(kVault, id)->stamp, (Stamp{kNow + 2000, 0, "d1"}));
}

TEST_F(Shared, ViewersWriteOnlyAuditRecords) {
  auto r = s.save(change(std::nullopt, {{"title", "x"}}), mine.key, 1, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::invalid("you can view this vault but not change it"));

  // A viewer may not change the vault but may record its own actions. The quote in the second item
  // id is there to test the escaping of the stored JSON.
  const auto a = s.save_audit(kVault, {Event{"copy", "1b1b", "password"}, Event{"reveal", "1b\"1b", "pin"}},
                              mine.key, 1, kNow);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->first, audit::item_id(kVault, "d1", kNow / 86400000));
  const auto b = s.save_audit(kVault, {Event{"fill", "1c1c", "username"}}, mine.key, 2, kNow + 10);
  ASSERT_TRUE(b);
  // Ten milliseconds later is still day 20428, so the second call adds to the same item of this
  // device.
  EXPECT_EQ(b->first, a->first);
  const auto cur = s.item(kVault, a->first);
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->resolved.item.kind, item::Kind::Audit);
  const auto& fields = cur->resolved.item.fields;
  // Field names are the time and the position within the call: event:kNow:0 and event:kNow:1 from
  // the first save, event:kNow+10:0 from the second. The position keeps two events of one
  // millisecond from overwriting each other.
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields.at(fmt::format("event:{}:0", kNow)).v.view(),
            R"({"action":"copy","item":"1b1b","field":"password"})");
  EXPECT_EQ(fields.at(fmt::format("event:{}:1", kNow)).v.view(),
            R"({"action":"reveal","item":"1b\"1b","field":"pin"})");
  EXPECT_EQ(fields.at(fmt::format("event:{}:0", kNow + 10)).k, FieldKind::Text);

  // The next UTC day starts a new item whose id differs only at its end.
  const auto c = s.save_audit(kVault, {Event{"copy", "x", "y"}}, mine.key, 3, kNow + 86400000);
  ASSERT_TRUE(c);
  EXPECT_NE(c->first, a->first);
  EXPECT_EQ(c->first.substr(0, 25), a->first.substr(0, 25));

  // Settings never go into a shared vault, whoever writes them.
  ASSERT_EQ(s.set_membership(list(Role::Editor, 2), owner.pub.signPub), true);
  const auto p = s.save(change(std::nullopt, {{"theme", "dark"}}, item::Kind::Prefs), mine.key, 4, kNow);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), Error::invalid("settings items are not accepted in a shared vault"));
  EXPECT_EQ(s.items(kVault).size(), 2u);

  // Removed from the list: no more audit records.
  auto without_me = *Membership::sign(std::string(kVault), 3, 1, owner.id,
                                      {owner.member(Role::Owner), other.member(Role::Editor)}, {}, false, owner.keyset);
  // A list that no longer names this account is still taken, since its owner signed it and its
  // version 3 is the newest. The right to write audit records ends with it.
  ASSERT_EQ(s.set_membership(without_me, owner.pub.signPub), true);
  const auto gone = s.save_audit(kVault, {Event{"copy", "x", "y"}}, mine.key, 5, kNow);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), Error::invalid("you are no longer a member of this vault"));
}

TEST_F(Shared, MemberDevicesNeedTheirMembersCertificate) {
  // Certified under the member's account id by a key that is not the member's.
  Account forger{other.id};
  Device forged{forger, "e9"};
  // Certified by its own account, which no held member list names.
  Account stranger{"ee01"};
  Device strangers{stranger, "e8"};
  // Refused records are left out without stopping the rest: the proper device in the same call is
  // taken.
  s.set_member_devices({forged.record, strangers.record, theirs.record});
  EXPECT_FALSE(s.member_devices().contains("e9"));
  EXPECT_FALSE(s.member_devices().contains("e8"));
  EXPECT_TRUE(s.member_devices().contains("e1"));
  // Their revisions count as from devices never certified.
  const auto refused = s.ingest({seal(forged, key1.view(), "1b1b", payload_of(login("x", "e9"), "e9"), 1),
                                 seal(strangers, key1.view(), "1c1c", payload_of(login("y", "e8"), "e8"), 1)});
  ASSERT_EQ(refused.size(), 2u);
  for (const auto& r : refused)
    EXPECT_EQ(r.reason, Error::signature("revision from a device this account never certified").text());
  EXPECT_TRUE(s.items(kVault).empty());
}

TEST_F(Shared, GrantsComeFromTheListsOwnerOnly) {
  // `other` is a current editor of the list, not its owner.
  SecureBytes k2 = *vault_key::new_vault_key();
  // Being a member, even one who may write, does not entitle an account to hand out vault keys.
  // The same key is taken at once when the owner grants it.
  EXPECT_EQ(s.add_grants({grant_to(me, other, k2.view(), 2)}),
            std::vector<std::string>{"vault 0a0a epoch 2: shared by someone whose member list is not accepted"});
  EXPECT_EQ(s.vault_epochs(kVault), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(s.add_grants({grant_to(me, owner, k2.view(), 2)}).empty());
  EXPECT_EQ(s.vault_epochs(kVault), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(Shared, ViewersOwnAuditAboveTheListEpochIsRefused) {
  // The list is at epoch 1; a key of epoch 2 arrives before a list of that epoch.
  SecureBytes k2 = *vault_key::new_vault_key();
  ASSERT_TRUE(s.add_grants({grant_to(me, owner, k2.view(), 2)}).empty());
  // A save seals with the newest key held, here that of epoch 2, while the list is at epoch 1. Own
  // saves follow the same writer rule as received revisions, so this is refused until a list of
  // that epoch arrives.
  const auto above = s.save_audit(kVault, {Event{"copy", "x", "y"}}, mine.key, 1, kNow);
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error(), Error::signature("revision from someone the vault's member list does not allow to write"));
  // The same record at the list's epoch is accepted.
  Item audit_item;
  audit_item.kind = item::Kind::Audit;
  audit_item.set("event:1:0", R"({"action":"copy","item":"x","field":"y"})", FieldKind::Text, Stamp{kNow, 0, "d1"});
  // Built as save_audit builds it, from vault, device and UTC day. With another id the revision
  // would fail the rule about audit items before its epoch mattered.
  const std::string id = audit::item_id(kVault, "d1", kNow / 86400000);
  const Envelope ahead = seal(mine, k2.view(), id, payload_of(audit_item, "d1"), 2, 2);
  const auto refused = s.ingest({ahead});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].reason,
            Error::signature("revision from someone the vault's member list does not allow to write").text());
  // The held one is retried and refused again; the one at the list's epoch is accepted.
  const auto again = s.ingest({seal(mine, key1.view(), id, payload_of(audit_item, "d1"), 3, 1)});
  // The one entry belongs to the held epoch 2 revision, retried and refused again. The new one
  // gives no entry and is the single revision in the item.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].rev, ahead.rev);
  EXPECT_EQ(s.item(kVault, id)->revision_count, 1u);
}

TEST_F(Solo, SaveResolvesConflictsAndKeepsGivenHistory) {
  Device d2{me, "d2"};
  s.set_devices({d1.record, d2.record});
  const std::string id = save_new("Mail", 1);
  const std::string first = s.revisions_of(kVault, id)[0]->envelope.rev;
  // Two edits of the title from the same parent: d1 saves, d2's arrives.
  ASSERT_TRUE(s.save(change(id, {{"title", "Mail 2"}}), d1.key, 2, kNow + 5));
  Payload theirs = payload_of(login("Post", "d2", kNow + 10), "d2", kNow + 10);
  // Names the first revision as parent and not d1's edit, which makes the two edits siblings. With
  // d1's edit as parent there would be one head and no conflict.
  theirs.parents = {first};
  ASSERT_TRUE(s.ingest({seal(d2, key1.view(), id, theirs, 1)}).empty());
  auto cur = s.item(kVault, id);
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->resolved.heads.size(), 2u);
  ASSERT_TRUE(cur->resolved.item.conflict);
  EXPECT_EQ(cur->resolved.item.conflict->fields, std::vector<std::string>{"title"});
  // d2's title is stamped kNow + 10 and d1's kNow + 5, so "Post" is shown while the conflict names
  // the field.
  EXPECT_EQ(cur->resolved.item.title(), "Post");

  // A save without the flag joins the heads and keeps the conflict mark.
  ASSERT_TRUE(s.save(change(id, {{"title", "Post"}}), d1.key, 3, kNow + 20));
  cur = s.item(kVault, id);
  EXPECT_EQ(cur->resolved.heads.size(), 1u);
  EXPECT_EQ(s.revisions_of(kVault, id).front()->payload.parents.size(), 2u);
  ASSERT_TRUE(cur->resolved.item.conflict);

  // Resolving clears it; given history entries are kept.
  auto resolve = change(id, {{"title", "Mail 2"}});
  resolve.resolve_conflict = true;
  // An entry handed in with the change must survive the save as it is, with its own older stamp.
  // No earlier save here produced it.
  resolve.history.push_back(HistoryEntry{"password", SecureString("old-secret"), Stamp{kNow + 1, 0, "d1"}});
  ASSERT_TRUE(s.save(std::move(resolve), d1.key, 4, kNow + 30));
  cur = s.item(kVault, id);
  EXPECT_FALSE(cur->resolved.item.conflict);
  EXPECT_EQ(cur->resolved.item.title(), "Mail 2");
  const auto& history = cur->resolved.item.history;
  EXPECT_NE(std::find(history.begin(), history.end(),
                      HistoryEntry{"password", SecureString("old-secret"), Stamp{kNow + 1, 0, "d1"}}),
            history.end());
}

// What saves left in a session, item ids named by `names` (new ones get
// "new 0", "new 1"… in save order): per revision its item, counter and
// stamp, then each item as it now reads.
std::string saved_state(const Session& s, const std::vector<std::pair<std::string, Envelope>>& saved,
                        std::map<std::string, std::string> names) {
  std::string out;
  for (const auto& [id, e] : saved) {
    // The number is the size of the name table at that moment. With two names passed in, the first
    // new item becomes "new 2". It depends on the save order alone, so equal batches get equal
    // names.
    if (!names.contains(id)) names.emplace(id, fmt::format("new {}", names.size()));
    // Assumes the saved envelope is in the store. A missing one would make find return the end
    // iterator, which must not be read.
    const auto* opened = &s.vault_data().at(e.vault).revisions.find(e.rev)->second;
    out += fmt::format("{} #{} {}:{}\n", names.at(id), e.counter, opened->payload.stamp.ms, opened->payload.stamp.c);
  }
  // New item ids are drawn anew in each session, so sorting by id would give a different order
  // each time. Names are the same in all runs. Heads are counted and not listed for the same
  // reason.
  std::map<std::string, std::string> items;  // by name
  for (const auto& [id, name] : names) {
    const auto item = s.item(kVault, id);
    if (!item) continue;
    std::string& line = items[name];
    line = fmt::format("{} n={} heads={}{} ", name, item->revision_count, item->resolved.heads.size(),
                       item->resolved.deleted ? " deleted" : "");
    item::write_item(line, item->resolved.item);
  }
  for (const auto& [name, line] : items) out += line + '\n';
  return out;
}

TEST_F(Solo, ABatchSavesWhatSavesOneAtATimeSave) {
  // Edits of an item changed earlier in the same batch build on that change.
  const auto changes = [](const std::string& a, const std::string& b) {
    std::vector<ItemChange> out;
    out.push_back(change(std::nullopt, {{"title", "X"}}));
    out.push_back(change(a, {{"title", "A2"}}));
    out.push_back(change(a, {{"title", "A3"}, {"password", "pw"}}));
    out.push_back(change(std::nullopt, {{"title", "Y"}}));
    out.push_back(change(b, {}));
    out.back().del = true;
    for (int i = 0; i < 40; ++i) out.push_back(change(std::nullopt, {{"title", fmt::format("n{}", i)}}));
    out.push_back(change(a, {{"title", "A4"}, {"password", "pw2"}}));
    return out;
  };
  enum class Way { OneAtATime, Threads, SignerOneAtATime };
  std::vector<std::string> states;
  for (const Way way : {Way::OneAtATime, Way::Threads, Way::SignerOneAtATime}) {
    Session t = open_session(me);
    t.set_ingest_threads({8, 0});
    t.set_devices({d1.record});
    ASSERT_TRUE(t.add_grants({grant_to(me, me, key1.view(), 1)}).empty());
    const std::string a = t.save(change(std::nullopt, {{"title", "A"}}), d1.key, 1, kNow)->first;
    const std::string b = t.save(change(std::nullopt, {{"title", "B"}}), d1.key, 2, kNow)->first;
    auto list = changes(a, b);
    std::vector<std::uint64_t> counters;
    // Counters 1 and 2 went to the two items made above, so the batch uses 3 to 48.
    for (std::size_t i = 0; i < list.size(); ++i) counters.push_back(3 + i);
    std::vector<std::pair<std::string, Envelope>> saved;
    if (way == Way::OneAtATime) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        auto r = t.save(std::move(list[i]), d1.key, counters[i], kNow);
        ASSERT_TRUE(r) << r.error().text();
        saved.push_back(std::move(*r));
      }
    } else {
      // A signer that does not say it signs concurrently is used on one thread.
      ForwardingSigner one_at_a_time(&d1.key, true);
      // The device's own key may sign on several threads. The wrapping signer uses the same key
      // but does not announce that, so a difference in the result would come from the threading
      // and not from the key.
      DeviceSigner& signer = way == Way::Threads ? static_cast<DeviceSigner&>(d1.key) : one_at_a_time;
      auto batch = t.save_batch(std::move(list), counters, signer, kNow);
      ASSERT_FALSE(batch.refusal) << batch.refusal->text();
      saved = std::move(batch.saved);
    }
    ASSERT_EQ(saved.size(), 46u);
    EXPECT_EQ(saved[1].first, a);
    EXPECT_EQ(saved[4].first, b);
    EXPECT_EQ(t.item(kVault, a)->resolved.item.title(), "A4");
    // One head means the three edits of `a` follow one another. Edits sealed from the state before
    // the batch would stand side by side as conflicting heads.
    EXPECT_EQ(t.item(kVault, a)->resolved.heads.size(), 1u);
    EXPECT_TRUE(t.item(kVault, b)->resolved.deleted);
    EXPECT_EQ(t.max_counter("d1", kVault), 48u);
    states.push_back(saved_state(t, saved, {{a, "A"}, {b, "B"}}));

    // What was saved opens for another session.
    Session fresh = open_session(me);
    fresh.set_devices({d1.record});
    ASSERT_TRUE(fresh.add_grants({grant_to(me, me, key1.view(), 1)}).empty());
    std::vector<Envelope> envelopes;
    for (const auto& [rev, o] : t.vault_data().at(std::string(kVault)).revisions) envelopes.push_back(o.envelope);
    EXPECT_TRUE(fresh.ingest(std::move(envelopes)).empty());
  }
  EXPECT_EQ(states[1], states[0]);
  EXPECT_EQ(states[2], states[0]);
}

TEST_F(Solo, ABatchStopsAtItsFirstRefusal) {
  s.set_ingest_threads({8, 0});
  struct Case {
    const char* what;
    ItemChange refused;
    Error error;
  };
  std::vector<Case> cases;
  // This one is turned down before anything is sealed. The next case has a 70,000 character note
  // and fails later, in the sealing, possibly while changes after it are already being worked on.
  cases.push_back({"refused before sealing", change(std::nullopt, {{"title", "x"}}, item::Kind::Passkey),
                   Error::invalid("passkeys are made by a site through the browser, not by hand")});
  cases.push_back({"refused by the sealing", change(std::nullopt, {{"title", "x"}, {"note", std::string(70000, 'n')}}),
                   Error::invalid("field note is too large")});
  std::uint64_t counter = 0;
  for (Case& c : cases) {
    const std::size_t before = s.vault_data().at(std::string(kVault)).revisions.size();
    std::vector<ItemChange> list;
    list.push_back(change(std::nullopt, {{"title", "first"}}));
    list.push_back(change(std::nullopt, {{"title", "second"}}));
    list.push_back(std::move(c.refused));
    for (int i = 0; i < 20; ++i) list.push_back(change(std::nullopt, {{"title", "after"}}));
    std::vector<std::uint64_t> counters;
    // Counters are set aside for all 23 changes, also for those that will not be saved. The second
    // case goes on from 24, and the unused numbers stay unused.
    for (std::size_t i = 0; i < list.size(); ++i) counters.push_back(++counter);
    auto batch = s.save_batch(std::move(list), counters, d1.key, kNow);
    ASSERT_TRUE(batch.refusal) << c.what;
    EXPECT_EQ(*batch.refusal, c.error) << c.what;
    // The two changes ahead of the refused one stay saved; it is not all or nothing. None of the
    // twenty after it may be stored, even if a thread had already sealed it.
    ASSERT_EQ(batch.saved.size(), 2u) << c.what;
    EXPECT_EQ(s.item(kVault, batch.saved[0].first)->resolved.item.title(), "first") << c.what;
    EXPECT_EQ(s.item(kVault, batch.saved[1].first)->resolved.item.title(), "second") << c.what;
    EXPECT_EQ(s.vault_data().at(std::string(kVault)).revisions.size(), before + 2) << c.what;
    // The highest counter is that of the second change. Counters given to changes that were not
    // saved do not count as seen.
    EXPECT_EQ(s.max_counter("d1", kVault), counters[1]) << c.what;
  }
}

TEST_F(Solo, AuditRecordsOnlyInSharedVaults) {
  // The account owns this vault and may write in it, so the refusal comes from the vault having no
  // member list.
  const auto r = s.save_audit(kVault, {Event{"copy", "x", "y"}}, d1.key, 1, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::invalid("audit records are kept only in shared vaults"));
}

// Two Macs of one account save into one vault at the same time and swap
// their envelopes in different orders.
TEST(TwoDevices, ConvergeToTheSameItems) {
  Account me{"aa01"};
  Device mac1{me, "d1"};
  Device mac2{me, "d2"};
  SecureBytes key = *vault_key::new_vault_key();
  Session s1 = open_session(me);
  Session s2 = open_session(me);
  for (Session* s : {&s1, &s2}) {
    s->set_devices({mac1.record, mac2.record});
    ASSERT_TRUE(s->add_grants({grant_to(me, me, key.view(), 1)}).empty());
  }
  std::uint64_t c1 = 0, c2 = 0;
  std::vector<Envelope> from1, from2;
  const auto save = [&](Session& s, Device& d, std::uint64_t& counter, std::vector<Envelope>& out,
                        ItemChange change, std::uint64_t now) {
    auto r = s.save(std::move(change), d.key, ++counter, now);
    EXPECT_TRUE(r) << r.error().text();
    if (r) out.push_back(r->second);
    return r ? r->first : std::string();
  };

  // A shared start: three items made on the first Mac.
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(save(s1, mac1, c1, from1, change(std::nullopt, {{"title", fmt::format("item {}", i)},
                                                                  {"notes", "line one\nline two\nline three"}}),
                       kNow + i));
  ASSERT_TRUE(s2.ingest(from1).empty());
  // The second Mac has these already. From here on the list gathers just what is changed offline.
  from1.clear();

  // Offline on both Macs: edits of the same items, a delete against an edit,
  // and new items on each side. The second Mac's clock is behind.
  save(s1, mac1, c1, from1, change(ids[0], {{"title", "item 0 (1)"}, {"notes", "line one\nline two\nline three"}}),
       kNow + 100);
  save(s2, mac2, c2, from2, change(ids[0], {{"title", "item 0"}, {"notes", "line one\nline two\nline 3 (2)"}}), kNow + 50);
  save(s1, mac1, c1, from1, change(ids[1], {{"title", "same field, mac 1"}}), kNow + 101);
  save(s2, mac2, c2, from2, change(ids[1], {{"title", "same field, mac 2"}}), kNow + 51);
  // The delete is stamped kNow + 102, later than the second Mac's edit at kNow + 52. The edit
  // still wins: the item must come out not deleted, so that a change made without knowing of the
  // delete is not lost.
  auto del = change(ids[2], {});
  del.del = true;
  save(s1, mac1, c1, from1, std::move(del), kNow + 102);
  save(s2, mac2, c2, from2, change(ids[2], {{"title", "kept alive"}, {"username", "anna"}}), kNow + 52);
  save(s1, mac1, c1, from1, change(std::nullopt, {{"title", "new on 1"}}), kNow + 103);
  save(s2, mac2, c2, from2, change(std::nullopt, {{"title", "new on 2"}}), kNow + 53);
  save(s2, mac2, c2, from2, change(ids[0], {{"title", "item 0"}, {"notes", "line one\nline 2\nline 3 (2)"}}),
       kNow + 54);

  // Each side takes the other's envelopes: one in reverse order, in two pieces.
  std::vector<Envelope> reversed(from2.rbegin(), from2.rend());
  ASSERT_TRUE(s1.ingest({reversed.begin(), reversed.begin() + 2}).empty());
  ASSERT_TRUE(s1.ingest({reversed.begin() + 2, reversed.end()}).empty());
  ASSERT_TRUE(s2.ingest(from1).empty());

  // A third copy sees everything shuffled, and replayed.
  Session s3 = open_session(me);
  s3.set_devices({mac1.record, mac2.record});
  s3.add_grants({grant_to(me, me, key.view(), 1)});
  // Taken from the first Mac, which by now holds the envelopes of both. The second ingest of the
  // same list tests that a replay changes nothing and reports nothing.
  std::vector<Envelope> all = s1.envelopes(kVault);
  std::shuffle(all.begin(), all.end(), std::mt19937(7));
  ASSERT_TRUE(s3.ingest(all).empty());
  ASSERT_TRUE(s3.ingest(all).empty());

  const auto dump = [](const Session& s) {
    std::vector<std::string> out;
    for (const auto& c : s.items(kVault)) out.push_back(text_of(c));
    return out;
  };
  const auto items1 = dump(s1);
  // Three items from the start and one new one from each Mac.
  ASSERT_EQ(items1.size(), 5u);
  EXPECT_EQ(items1, dump(s2));
  EXPECT_EQ(items1, dump(s3));
  EXPECT_EQ(s1.envelopes(kVault), s2.envelopes(kVault));
  const auto sorted = s1.envelopes(kVault);
  const auto refs = s1.envelope_refs(kVault);
  ASSERT_EQ(refs.size(), sorted.size());
  for (std::size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(*refs[i], sorted[i]);
  // Items picked by a test of their revisions: the delete against an edit is
  // picked, as it stands merged; nothing was ever a settings item.
  const auto picked = s1.items(kVault, [](const Payload& p) { return p.deleted; });
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].id, ids[2]);
  EXPECT_FALSE(picked[0].resolved.deleted);
  EXPECT_EQ(text_of(picked[0]), text_of(*s1.item(kVault, ids[2])));
  EXPECT_TRUE(s1.items(kVault, [](const Payload& p) { return p.item.kind == item::Kind::Prefs; }).empty());
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), [](const Envelope& a, const Envelope& b) {
    return std::tie(a.device, a.counter) < std::tie(b.device, b.counter);
  }));
  // Seven saves on the first Mac and five on the second give twelve envelopes. None was lost or
  // doubled, and since both counters run without a hole, there are no gaps to report.
  EXPECT_EQ(sorted.size(), c1 + c2);
  EXPECT_TRUE(session::counter_gaps(s1).empty());

  // Both edits of the same field leave a conflict; the one with the later stamp wins.
  const auto i1 = s1.item(kVault, ids[1]);
  EXPECT_EQ(i1->resolved.item.get("title"), "same field, mac 1");
  EXPECT_EQ(i1->resolved.heads.size(), 2u);
  // Non-overlapping line edits of the notes join.
  EXPECT_EQ(s1.item(kVault, ids[0])->resolved.item.get("title"), "item 0 (1)");

  // Saving on top of the merged state gives a single head again on both sides.
  const auto merged = s1.save(change(ids[1], {{"title", "settled"}}), mac1.key, ++c1, kNow + 200);
  ASSERT_TRUE(merged);
  ASSERT_TRUE(s2.ingest({merged->second}).empty());
  // The new revision names both heads as parents and so becomes the single head on the Mac that
  // receives it too.
  EXPECT_EQ(s2.item(kVault, ids[1])->resolved.heads, std::vector<std::string>{merged->second.rev});
  EXPECT_EQ(dump(s1), dump(s2));
}

}  // namespace

}  // namespace session_test

namespace session_test {

// The flat index against a set: many ids in a small table, so runs of
// neighbouring slots form and erasing from their middle must keep every
// later entry findable.
TEST(RevisionIndex, FindsWhatItHoldsThroughInsertsAndErases) {
  // The fixed seed makes ids and erase order the same on each run, so a failure can be repeated.
  std::mt19937 rng(66);
  // Sized once and not changed afterwards. The index hands back pointers to these elements, and a
  // vector that grew would move them.
  std::vector<revision::Opened> revs(3000);
  for (std::size_t i = 0; i < revs.size(); ++i) revs[i].envelope.rev = fmt::format("{:064x}", rng());
  session::RevisionIndex index;
  std::set<std::size_t> held;
  auto check = [&] {
    ASSERT_EQ(index.size(), held.size());
    for (std::size_t i = 0; i < revs.size(); ++i)
      ASSERT_EQ(index.find(revs[i].envelope.rev), held.contains(i) ? &revs[i] : nullptr) << i;
  };
  check();
  // Erasing from an empty index must do nothing. The same goes for an id that was not inserted,
  // which is tried again after each round below.
  index.erase(revs[0].envelope.rev);  // nothing held
  for (std::size_t i = 0; i < 2000; ++i) {
    index.insert(revs[i]);
    held.insert(i);
  }
  check();
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < revs.size(); ++i) {
      // About a third of the ids are touched per round, and each one is switched: erased if held,
      // inserted if not. The table therefore keeps filling and emptying in scattered places, which
      // is where a lookup could lose an entry behind an erased one.
      if (rng() % 3 != 0) continue;
      if (held.erase(i)) {
        index.erase(revs[i].envelope.rev);
      } else {
        index.insert(revs[i]);
        held.insert(i);
      }
    }
    index.erase(std::string(64, 'z'));  // never held
    check();
  }
}

}  // namespace session_test
