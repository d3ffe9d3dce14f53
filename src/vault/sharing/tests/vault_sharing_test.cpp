// Sharing views, pinning people's keys, and the preparations before a vault is
// shared (its vault record, the settings moved out), against the development agent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dev_agent.hpp"
#include "vault/sharing/member_lists.hpp"
#include "vault/state/agent.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault/records/sync.hpp"
#include "vault/sharing/sharing.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault_fixture.hpp"

namespace vault_sharing_test {

namespace {

using namespace vault;
using test_support::add_vault;
using test_support::make_vault;
using vault_core::Member;
using vault_core::Membership;
using vault_core::Role;
namespace ms = vault_core::membership;

// Each test gets its own temporary home and its own development agent, with server "s1" registered
// as connected before the test body runs. The tests build their own unlocked vaults, call the
// sharing functions directly and then check three places: the session's items, the kept vault
// records and the frames the agent counted. `home` is declared before `agent`, so it is
// constructed first and destroyed last.
class SharingTest : public ::testing::Test {
 protected:
  SharingTest() : agent({"--keep-log"}) {}
  void SetUp() override {
    ASSERT_TRUE(agent.ready());
    agent.control({{"op", "server_put"}, {"id", "s1"}, {"url", "https://one.test"}, {"label", "One"}, {"connected", true}});
  }
  // A failed ASSERT_TRUE in a helper returns from the helper alone: the test is marked as failed
  // but its body carries on.
  void put_account(const state::UnlockedVault& v) { ASSERT_TRUE(state::agent_server_send("s1", test_support::account_put_frame(v))); }
  // The count grows over the whole test, so a check made after earlier sends needs a number taken
  // beforehand to compare with.
  std::size_t frames(std::string_view type) const { return agent.frame_count(type); }
  // Vaults holding a live settings item, and the contacts read back.
  static std::vector<std::string> settings_vaults(const state::UnlockedVault& v) {
    std::vector<std::string> out;
    for (const auto& vault : vault_core::session::session_vault_ids(v.session())) {
      for (const auto& e : v.session().items(vault)) {
        // Deleted items are skipped because an erased settings item stays in the session. A vault
        // is listed once per live item, so a size of 1 also rules out a second copy within the
        // same vault.
        if (e.resolved.item.kind == vault_core::item::Kind::Prefs && !e.resolved.deleted) out.push_back(vault);
      }
    }
    return out;
  }
  static records::Prefs prefs_with_contact() {
    // The key bytes are filler, compared but not used for any cryptography. Filled, differing
    // fields let the later whole-Prefs comparison notice a field lost or swapped while the
    // settings move.
    records::Prefs p;
    p.defaultUsername = "ann@example.test";
    p.contacts["acct-bob"] = records::Contact{"Bob", "bob@x.test", vault_core::Bytes(32, 1), vault_core::Bytes(8, 2),
                                              true, 5};
    return p;
  }

  test_support::TempHome home;
  test_support::DevAgent agent;
};

// Walks one contact through its states: pinned unverified, raised to verified with the same keys,
// left alone by a later unverified call, then offered a different key. The order matters, as each
// call starts from the contact the one before it stored.
TEST_F(SharingTest, PinningTrustsFirstKeysAndRefusesChangedOnes) {
  auto v = make_vault("s1");
  add_vault(v, "a1", "Personal");
  put_account(v);
  // `sign` is the same in each call, so the refusal further down can come from nothing but the
  // changed `kem`.
  const vault_core::Bytes sign(32, 7), kem(16, 8), other_kem(16, 9);
  const std::string changed =
      "Bob's keys changed since you last checked them. Compare safety words again before you trust the new ones.";

  ASSERT_TRUE(sharing::pin_contact_keys(v, "acct-bob", "Bob", "b@x.test", sign, kem, false));
  auto first = sync::load_prefs(v).contacts.at("acct-bob");
  EXPECT_FALSE(first.verified);
  EXPECT_EQ(first.kemPub, kem);

  // Asked again with the same keys: verified now; unasked afterwards: unchanged.
  ASSERT_TRUE(sharing::pin_contact_keys(v, "acct-bob", "Bob", "b@x.test", sign, kem, true));
  // Kept whole as the baseline for the comparison after the next call.
  auto verified = sync::load_prefs(v).contacts.at("acct-bob");
  EXPECT_TRUE(verified.verified);
  ASSERT_TRUE(sharing::pin_contact_keys(v, "acct-bob", "Robert", "r@x.test", sign, kem, false));
  // Whole-contact equality proves two things: verified=false does not lower a flag already set,
  // and the new name "Robert" and address passed along are not stored.
  EXPECT_EQ(sync::load_prefs(v).contacts.at("acct-bob"), verified);

  // A changed kemPub alone is refused unasked and replaces both keys when verified.
  EXPECT_EQ(sharing::pin_contact_keys(v, "acct-bob", "Bob", "", sign, other_kem, false).error(), changed);
  // The refusal must leave the old key in place; otherwise a second unverified call with the new
  // key would match it and pass.
  EXPECT_EQ(sync::load_prefs(v).contacts.at("acct-bob").kemPub, kem);
  // The same arguments as the refused call except for the last one, so the verified flag alone
  // decides whether changed keys are taken.
  ASSERT_TRUE(sharing::pin_contact_keys(v, "acct-bob", "Bob", "", sign, other_kem, true));
  auto repinned = sync::load_prefs(v).contacts.at("acct-bob");
  EXPECT_EQ(repinned.kemPub, other_kem);
  EXPECT_TRUE(repinned.verified);
}

// Checks the JSON rows built for three views from one set of people. Bob's pinned signing key is
// really Dee's, Cy's pin matches, and Dee and Eve have no pin, so the cases of changed, pinned and
// unknown keys come up in both the member rows and the directory.
TEST_F(SharingTest, MemberRowsInvitationsAndDirectoryPeople) {
  auto v = make_vault("s1");
  add_vault(v, "a1", "Team");
  // Pairs are (vault, account). This one makes Cy's row say `left` although the signed list still
  // names Cy as a member.
  test_support::edit_sharing(v, [](auto& f) { f.leftPairs.emplace("a1", "acct-cy"); });
  const auto me = v.keys().keyset();
  const auto bob = test_support::test_keyset();
  const auto cy = test_support::test_keyset();
  const auto dee = test_support::test_keyset();
  sharing::Contacts contacts;
  // Bob: verified, but his signPub changed since; Cy: pinned with empty name and email.
  contacts["acct-bob"] = records::Contact{"Bobby", "bob@x.test", dee.sign_pub(), bob.kem_pub(), true, 1};
  contacts["acct-cy"] = records::Contact{"", "", cy.sign_pub(), cy.kem_pub(), false, 1};
  // Emptied so that the device count of 1 expected for this account's own row cannot come from
  // this map.
  test_support::edit_sharing(v, [](auto& f) { f.memberDevices = {}; });
  // The order of members here is the order of the rows below: this account, Bob, Cy, Dee.
  auto list = Membership::sign("a1", 3, 2, "acct-1",
                               {sharing::self_owner_member(v), Member{"acct-bob", Role::Editor, bob.sign_pub(), bob.kem_pub(), "Bob", {}},
                                Member{"acct-cy", Role::Viewer, cy.sign_pub(), cy.kem_pub(), "Cy", {}},
                                Member{"acct-dee", Role::Viewer, dee.sign_pub(), dee.kem_pub(), "Dee", {}}},
                               {vault_core::Removed{"acct-old", bob.sign_pub(), 1, {}, "Old"}}, true, me);
  ASSERT_TRUE(list) << list.error().text();
  auto rows = sharing::member_rows("a1", *list, contacts, v);
  // Four members give four rows. The removed "acct-old" gets none here; it is shown through
  // removed_rows instead.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["account"], "acct-1");
  EXPECT_EQ(rows[0]["me"], true);
  EXPECT_EQ(rows[0]["verified"], true);
  EXPECT_EQ(rows[0]["devices"], 1);
  // The name in this account's own contacts wins over the name "Bob" in the signed list.
  EXPECT_EQ(rows[1]["name"], "Bobby");
  // The contact says verified, but that was for other keys: the pinned signPub is Dee's while the
  // list carries Bob's. The stored flag counts only together with matching keys.
  EXPECT_EQ(rows[1]["verified"], false);
  // The fingerprint is taken from the keys in the list, not from the pinned ones, so it shows what
  // the list uses now.
  EXPECT_EQ(rows[1]["fingerprint"], ms::fingerprint(bob.sign_pub(), bob.kem_pub()));
  // An empty pinned name falls back to the list's name, but an empty pinned email stays "". A null
  // email, as in Dee's row, means there is no contact at all.
  EXPECT_EQ(rows[2]["name"], "Cy");
  EXPECT_EQ(rows[2]["email"], "");
  EXPECT_EQ(rows[2]["left"], true);
  EXPECT_TRUE(rows[3]["email"].is_null());
  EXPECT_EQ(sharing::removed_rows(list->removed), (Json::array({{{"account", "acct-old"}, {"name", "Old"}}})));

  // Invitations: one from Bob naming this account; one whose owner is not a member is left out.
  auto from_bob = Membership::sign("b1", 1, 1, "acct-bob",
                                   {Member{"acct-bob", Role::Owner, bob.sign_pub(), bob.kem_pub(), "Bob", {}},
                                    Member{"acct-1", Role::Editor, me.sign_pub(), me.kem_pub(), "Ann", {}}},
                                   {}, false, bob);
  ASSERT_TRUE(from_bob);
  // Just the vault and the owner change; the members are still Bob and acct-1, so "acct-zed"
  // cannot be found among them and there is no owner to show.
  Membership ownerless = *from_bob;
  ownerless.vault = "b2";
  ownerless.owner = "acct-zed";
  test_support::edit_sharing(v, [&](auto& f) { f.invitations = {*from_bob, ownerless}; });
  auto invitations = sharing::invitation_rows(v);
  ASSERT_EQ(invitations.size(), 1u);
  EXPECT_EQ(invitations[0]["vault"], "b1");
  // This account holds no record of "b1" yet, so the view has no name to give and says null.
  EXPECT_TRUE(invitations[0]["vaultName"].is_null());
  EXPECT_EQ(invitations[0]["role"], "editor");
  EXPECT_EQ(invitations[0]["people"], 2);
  EXPECT_EQ(invitations[0]["owner"]["name"], "Bob");
  // Computed from this account's keys and the keys the owner has in the invitation's list, so the
  // row shows the words for exactly the keys being offered.
  auto words = ms::safety_words(me.sign_pub(), me.kem_pub(), bob.sign_pub(), bob.kem_pub());
  EXPECT_EQ(invitations[0]["words"], Json(words));

  // Directory: new, changed, pinned, and an unreadable account skipped in order.
  auto person = [](const std::string& id, const vault_core::account::Keyset& k) {
    vault_core::AccountPublic a;
    a.accountId = id;
    a.signPub = k.sign_pub();
    a.kemPub = k.kem_pub();
    return Json{{"userId", id}, {"name", id}, {"account", records::account_public_to_value(a)}};
  };
  // Eve carries Dee's keys under an id with no contact and must come out as "new", which shows
  // that contacts are matched by account id. The unreadable second entry is dropped without ending
  // the run, so Bob and Cy land at indexes 1 and 2.
  Json people = Json::array({person("acct-eve", dee), Json{{"userId", "x"}, {"account", "nope"}}, person("acct-bob", bob),
                             person("acct-cy", cy)});
  auto found = sharing::directory_people_rows(contacts, me.sign_pub(), me.kem_pub(), people);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0]["contact"], "new");
  EXPECT_TRUE(found[0]["email"].is_null());
  EXPECT_EQ(found[1]["contact"], "changed");
  EXPECT_EQ(found[2]["contact"], "pinned");
  EXPECT_EQ(found[2]["account"]["accountId"], "acct-cy");
  // A reply that is not an array gives an empty list rather than an error.
  EXPECT_EQ(sharing::directory_people_rows(contacts, me.sign_pub(), me.kem_pub(), Json("x")), Json::array());
}

// Verification is required by default. A vault's own record can switch it off, and the
// organisation's policy overrides that.
TEST_F(SharingTest, RequireVerifiedFollowsTheRecordUnlessTheOrganisationAsks) {
  auto v = make_vault("s1");
  add_vault(v, "a1", "Team");
  EXPECT_TRUE(sharing::vault_requires_verified(v, "a1"));    // unset counts as on
  EXPECT_TRUE(sharing::vault_requires_verified(v, "nope"));  // no row
  auto key = v.session().vault_key("a1");
  vault_core::sealed::VaultDetails details;
  // Has to be set to false explicitly, since a record that leaves it unset counts as on.
  details.require_verified = false;
  auto meta = vault_core::vault_key::sign_meta("a1", 2, "Team", false, 1, key->second.view(), details, "acct-1",
                                                v.session().account_keyset());
  ASSERT_TRUE(meta);
  // Stores the record locally without sending anything; the answer is read from the kept record.
  v.keep_vault_meta(*meta);
  EXPECT_FALSE(sharing::vault_requires_verified(v, "a1"));
  test_support::edit_sharing(v, [](auto& f) { f.orgRequiresVerified = true; });
  // The vault's record still says off, so the organisation's setting alone turns the answer back
  // to true.
  EXPECT_TRUE(sharing::vault_requires_verified(v, "a1"));
}

// resign_vault_meta leaves a vault that has a record alone, and signs and sends a first one for a
// vault that has none.
TEST_F(SharingTest, VaultRecordIsSignedOnlyWhenMissing) {
  auto v = make_vault("s1");
  add_vault(v, "a1", "Team");
  // The last argument, false, leaves "a2" without a kept record, which is the case that needs
  // signing.
  add_vault(v, "a2", "Old", std::nullopt, vault_core::sealed::VaultKind::Personal, false);
  put_account(v);
  ASSERT_TRUE(sharing::resign_vault_meta(v, "a1"));
  // Zero also shows that the setup above sent no vault record, so the 1 expected next belongs to
  // "a2".
  EXPECT_EQ(frames("vault_vault_put"), 0u);
  ASSERT_TRUE(sharing::resign_vault_meta(v, "a2"));
  EXPECT_EQ(frames("vault_vault_put"), 1u);
  ASSERT_TRUE(v.device().metas.contains("a2"));
  EXPECT_EQ(v.device().metas.at("a2").rev, 1u);
  // The new record must verify against this account's own signing key, as other devices would
  // check it.
  EXPECT_TRUE(vault_core::vault_key::verify_meta(v.device().metas.at("a2"), v.device().account.signPub));
  EXPECT_EQ(sharing::resign_vault_meta(v, "zz").error(), "That vault is not on this Mac.");
}

// Moves the settings twice: out of the only vault, which forces a new one to be made, and then out
// of that new vault while other own vaults exist. After each move the settings must read back
// equal and sit in a single vault.
TEST_F(SharingTest, SettingsMoveToAnotherOwnVaultOrANewPrivateOne) {
  auto v = make_vault("s1");
  add_vault(v, "a1", "Team");
  put_account(v);
  const auto prefs = prefs_with_contact();
  ASSERT_TRUE(sync::save_prefs(v, prefs));
  ASSERT_EQ(settings_vaults(v), std::vector<std::string>{"a1"});

  // The only vault: a "Private" one is made and holds the settings.
  ASSERT_TRUE(sharing::keep_settings_private(v, "a1"));
  auto where = settings_vaults(v);
  ASSERT_EQ(where.size(), 1u);
  EXPECT_NE(where[0], "a1");
  EXPECT_EQ(v.device().metas.at(where[0]).name, "Private");
  EXPECT_EQ(sync::load_prefs(v), prefs);
  // The erased item is still listed, marked deleted and with its fields emptied, so the contacts
  // and the username do not stay behind in the vault about to be shared.
  auto erased = v.session().items("a1");
  ASSERT_EQ(erased.size(), 1u);
  EXPECT_TRUE(erased[0].resolved.deleted);
  EXPECT_TRUE(erased[0].resolved.item.fields.empty());

  // Sharing "Private" itself later moves them into another own vault; no new vault is made.
  const std::string private_id = where[0];
  add_vault(v, "a3", "Mine");
  // The first move already sent a record for "Private", so the check compares with this count and
  // not with zero.
  const auto puts = frames("vault_vault_put");
  ASSERT_TRUE(sharing::keep_settings_private(v, private_id));
  EXPECT_EQ(frames("vault_vault_put"), puts);
  EXPECT_EQ(sync::load_prefs(v), prefs);
  // Both "a1" and "a3" could take the settings, so the test checks that one vault holds them and
  // not which.
  EXPECT_EQ(settings_vaults(v).size(), 1u);

  // A vault without settings changes nothing.
  ASSERT_TRUE(sharing::keep_settings_private(v, "a1"));
  EXPECT_EQ(sync::load_prefs(v), prefs);
}

// The move copies first and erases second. A failure in between may leave two copies, but never
// none, and calling it again finishes the job.
TEST_F(SharingTest, AFailureBetweenCopyAndEraseKeepsTheSettings) {
  auto v = make_vault("s1");
  add_vault(v, "a1", "Team");
  add_vault(v, "a2", "Mine");
  put_account(v);
  const auto prefs = prefs_with_contact();
  ASSERT_TRUE(sync::save_prefs(v, prefs));
  // save_prefs chooses the vault, so the test reads back which one it was and takes the other as
  // the target.
  const std::string from = settings_vaults(v).at(0);
  const std::string to = from == "a1" ? "a2" : "a1";

  // The copy's push goes through; the erase's push fails.
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "status"}, {"status", 500}, {"skip", 1},
                 {"times", 1}, {"error", "push broke"}});
  EXPECT_FALSE(sharing::keep_settings_private(v, from));
  EXPECT_EQ(sync::load_prefs(v), prefs);
  auto copies = settings_vaults(v);
  EXPECT_NE(std::find(copies.begin(), copies.end(), to), copies.end());
  // Trying again erases the shared copy and keeps one settings item.
  ASSERT_TRUE(sharing::keep_settings_private(v, from));
  // Comparing the full list shows that the retry erased the source and did not add a second copy
  // to the target, which already had one.
  EXPECT_EQ(settings_vaults(v), std::vector<std::string>{to});
  EXPECT_EQ(sync::load_prefs(v), prefs);
}

// The other half of the failure case: the very first push fails, so nothing may have moved.
TEST_F(SharingTest, AFailingCopyLeavesTheSettingsWhereTheyWere) {
  const auto prefs = prefs_with_contact();
  auto w = make_vault("s1");
  add_vault(w, "b1", "Team");
  add_vault(w, "b2", "Mine");
  put_account(w);
  ASSERT_TRUE(sync::save_prefs(w, prefs));
  const auto before = settings_vaults(w);
  // There is no `skip` here, unlike in the test above, so the fault hits the copy's push rather
  // than the erase's.
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "status"}, {"status", 500}, {"times", 1}});
  EXPECT_FALSE(sharing::keep_settings_private(w, before.at(0)));
  // The same single vault as before: the failed copy left no live item in the target, and the
  // source was not erased.
  EXPECT_EQ(settings_vaults(w), before);
  EXPECT_EQ(sync::load_prefs(w), prefs);
}

}  // namespace

}  // namespace vault_sharing_test
