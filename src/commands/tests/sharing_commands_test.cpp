// The sharing commands through the dispatcher: argument texts, the locked
// vault, the directory lookup's own texts and rows, the owner's rules for
// roles, removal, leaving and compared safety words, and an item's access
// events.
#include <string>
#include <utility>
#include <vector>

#include "unlocked_app.hpp"
#include "vault/sync/memberships_ingest.hpp"
#include "vault/sharing/member_lists.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault_core/audit_event.hpp"
#include "vault_core/revision.hpp"

namespace sharing_commands_test {

namespace {

using test_support::UnlockedApp;
using Result = std::pair<bool, std::string>;

// Runs without the fixture, so no vault is unlocked. Malformed arguments must be reported even
// then, which shows that they are read before the lock is checked; well-formed ones end at the
// lock.
TEST(SharingCommands, ArgumentsThenTheLockedVault) {
  struct Case {
    const char* command;
    const char* payload;
    Result answer;
  };
  const std::string locked = "The vault is locked.";
  // The first three rows break one argument each: an unknown role, a map where a list belongs, and
  // a string where a boolean belongs. The texts are compared in full, so a changed wording fails
  // here.
  const Case cases[] = {
      {"vault_member_role", R"({"vault":"a1","account":"b","role":"admin"})",
       {false, "invalid args `role` for command `vault_member_role`: unknown variant `admin`, expected one of `viewer`, "
               "`editor`, `owner`"}},
      {"vault_share", R"({"vault":"a1","people":{}})",
       {false, "invalid args `people` for command `vault_share`: invalid type: map, expected a sequence"}},
      {"vault_accept", R"({"vault":"a1","verified":"yes"})",
       {false, "invalid args `verified` for command `vault_accept`: invalid type: string \"yes\", expected a boolean"}},
      {"vault_share", R"({"vault":"a1","people":[]})", {false, locked}},
      {"vault_leave", R"({"vault":"a1"})", {false, locked}},
      {"vault_accept", R"({"vault":"a1","verified":true})", {false, locked}},
      {"vault_invitations", "null", {false, locked}},
      {"vault_members", R"({"vault":"a1"})", {false, locked}},
      {"vault_require_verified", R"({"vault":"a1","on":true})", {false, locked}},
      {"vault_member_remove", R"({"vault":"a1","account":"b"})", {false, locked}},
      {"vault_member_role", R"({"vault":"a1","account":"b","role":"viewer"})", {false, locked}},
      {"vault_directory", R"({"query":""})", {false, locked}},
  };
  for (const auto& c : cases) EXPECT_EQ(app::invoke(c.command, c.payload), c.answer) << c.command << " " << c.payload;
}

class SharingCommandsTest : public UnlockedApp {};

TEST_F(SharingCommandsTest, DirectoryLookupTextsAndRows) {
  install(fresh({{"a1", "Team"}}));
  // Nobody else on the server: no rows; the empty query is sent as it is.
  EXPECT_EQ(ok("vault_directory", {{"query", ""}}), (Json{{"people", Json::array()}}));
  // Reads back the requests that reached the agent. This shows that the empty query was really
  // sent and not answered locally.
  auto sent = frames("vault_directory");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["query"], "");

  // The fault applies to one request only. A timeout that names this very command is taken as a
  // sign that the other side does not know it, so the user is told to update instead of seeing the
  // timeout text.
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/request"}, {"frameType", "vault_directory"},
                 {"kind", "refuse"}, {"error", "The server did not answer in time for vault_directory."}, {"times", 1}});
  EXPECT_EQ(call("vault_directory", {{"query", "a"}}),
            fails("Sharing needs a newer Telvar on this Mac and on the server."));
  // Any other refusal passes through word for word; only the timeout above is rewritten.
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/request"}, {"frameType", "vault_directory"},
                 {"kind", "refuse"}, {"error", "The Telvar server refused the request."}, {"times", 1}});
  EXPECT_EQ(call("vault_directory", {{"query", "a"}}), fails("The Telvar server refused the request."));

  // An unshared own vault: members view of one, and the invite needs someone.
  auto members = ok("vault_members", {{"vault", "a1"}});
  // A vault that was not shared still lists its owner, shown as "You" while the account's own name
  // is unknown, and compared safety words are required by default.
  EXPECT_EQ(members["shared"], false);
  EXPECT_EQ(members["requireVerified"], true);
  EXPECT_EQ(members["members"][0]["name"], "You");
  EXPECT_EQ(call("vault_share", {{"vault", "a1"}, {"people", Json::array()}}), fails("Pick someone to share with."));
  EXPECT_EQ(call("vault_member_remove", {{"vault", "a1"}, {"account", "x"}}), fails("That vault is not shared."));
  EXPECT_EQ(ok("vault_invitations"), (Json{{"invitations", Json::array()}}));
}

// Sharing right after the account first went to a server: the owner's name
// is asked for then, and only while it is not known.
TEST_F(SharingCommandsTest, OwnNameIsAskedForOnlyWhileUnknown) {
  // The agent has to know the profile before the name is asked for, since the name in its answer
  // is taken from there.
  agent.control({{"op", "profile"}, {"server", "s1"}, {"user", "me"}, {"name", "Ann"}, {"email", "ann@example.com"}});
  install(fresh({{"a1", "Team"}}));
  // Counts the state requests in the agent's log, so the test can tell a question to the server
  // from an answer already held.
  auto state_calls = [&] {
    const auto log = agent.control({{"op", "log"}, {"path", "/api/vault/state"}});
    const auto entries = log["entries"];
    return entries.size();
  };
  // Runs the lookup on the unlocked vault and returns the name held afterwards, whether it was
  // just fetched or known before. Activity is left unchanged, and the result is dereferenced, so
  // the vault must be unlocked.
  auto learn = [] {
    return *vault::state::with_unlocked(vault::state::Activity::Unchanged, [](vault::state::UnlockedVault& v) {
      vault::sync::learn_own_name(v);
      return std::expected<std::string, std::string>(v.sharing().ownName);
    });
  };
  // Taken after the install, so only requests made by the lookups count. The first lookup adds one
  // and the second adds none.
  const auto before = state_calls();
  EXPECT_EQ(learn(), "Ann");
  EXPECT_EQ(state_calls(), before + 1);
  EXPECT_EQ(learn(), "Ann");
  EXPECT_EQ(state_calls(), before + 1);
  // The learned name now replaces the "You" that stands in the owner's row while no name is known.
  EXPECT_EQ(ok("vault_members", {{"vault", "a1"}})["members"][0]["name"], "Ann");
}

// The vault is made as a local one and installed directly, not through the fixture's usual path.
// The command must refuse before anything is sent, which the empty frame list shows.
TEST_F(SharingCommandsTest, DirectoryNeedsAServer) {
  auto v = test_support::make_vault("local");
  test_support::add_vault(v, "a1", "Team");
  vault::state::install_unlocked_vault(std::move(v));
  EXPECT_EQ(call("vault_directory", {{"query", "bob"}}),
            fails("Keep this vault on a Telvar server first (Sync & sharing). Then you can share it with people there."));
  EXPECT_TRUE(frames("vault_directory").empty());
}

// "a1" shared by this account with Bob, Cy and Dee as editors, each with a
// device of their own; "a0" keeps the settings, where Bob is pinned as "Bobby".
class SharedVaultTest : public UnlockedApp {
 protected:
  // Made from three strings; the other members are built from them. Members are initialised in
  // declaration order, and the device needs the id while the record needs the keys and the device,
  // so the order must stay as it is.
  struct Person {
    std::string account;
    std::string name;
    std::string device_id;
    vault_core::account::Keyset keys = test_support::test_keyset();
    vault_core::SoftwareDeviceKey device = *vault_core::SoftwareDeviceKey::generate(device_id);
    vault_core::DeviceRecord record = *vault_core::DeviceRecord::certify(keys, device_id, account, device.public_key(),
                                                                         name + "'s laptop", "linux", 1);
    // Gives this person's row for a signed list. It carries the public keys only; the private ones
    // stay in the keyset, which tests use to sign as that person.
    vault_core::Member member(vault_core::Role role) const {
      return vault_core::Member{account, role, keys.sign_pub(), keys.kem_pub(), name, {}};
    }
  };

  void SetUp() override {
    UnlockedApp::SetUp();
    install(fresh({{"a0", "Mine"}, {"a1", "Team"}}));
    with_vault([&](vault::state::UnlockedVault& v) {
      auto prefs = vault::sync::load_prefs(v);
      // Pins Bob's real keys under another name than the one in the member list, so a test can
      // tell which of the two names is shown.
      prefs.contacts["acct-bob"] = vault::records::Contact{"Bobby", "", bob.keys.sign_pub(), bob.keys.kem_pub(), true, 1};
      ASSERT_TRUE(vault::sync::save_prefs(v, prefs));
      auto list = vault_core::Membership::sign(
          "a1", 1, 1, v.session().account_public().accountId,
          {vault::sharing::self_owner_member(v), bob.member(vault_core::Role::Editor), cy.member(vault_core::Role::Editor),
           dee.member(vault_core::Role::Editor)},
          {}, true, v.session().account_keyset());
      ASSERT_TRUE(list);
      // This send is itself one vault_membership_put frame. Tests that count those frames
      // therefore start from one, not zero.
      ASSERT_TRUE(vault::sharing::send_membership(v, *list, {}));
      v.set_member_devices({bob.record, cy.record, dee.record});
    });
  }

  // Seals the audit item in "a1" of a person's device (this computer's when
  // none) for the day of `ms`, its event fields named as given.
  void put_events(Person* person, std::uint64_t counter, std::uint64_t ms,
                  const std::vector<std::pair<std::string, vault_core::audit::Event>>& events) {
    with_vault([&](vault::state::UnlockedVault& v) {
      // Without a person the event is sealed by this computer's own signer, so it counts as the
      // user's own.
      vault_core::DeviceSigner& device = person ? static_cast<vault_core::DeviceSigner&>(person->device) : v.sealing_signer();
      const vault_core::item::Stamp stamp{ms, 0, device.device_id()};
      vault_core::sealed::Payload payload;
      payload.stamp = stamp;
      payload.item.kind = vault_core::item::Kind::Audit;
      for (const auto& [name, e] : events) {
        payload.item.set(name, vault_core::audit::write_event_json(e), vault_core::FieldKind::Text, stamp);
      }
      auto key = v.session().vault_key("a1");
      auto item_key = vault_core::revision::new_item_key();
      // Both results are checked before they are used below. A failed ASSERT leaves only this
      // lambda, not the test that called the helper.
      ASSERT_TRUE(key && item_key);
      // The id depends on vault, device and day number, the milliseconds divided by 86,400,000 and
      // rounded down. 6000 falls on day 0, and twice 86,400,000 on day 2, so events of one device
      // on different days land in different items.
      const std::string id = vault_core::audit::item_id("a1", device.device_id(), ms / 86'400'000);
      auto envelope = vault_core::revision::seal(
          {"a1", id, key->second.view(), item_key->view(), payload, key->first, counter}, device);
      ASSERT_TRUE(envelope) << envelope.error().text();
      EXPECT_TRUE(v.ingest({*envelope}).empty());
    });
  }
  // Copies the list out while the vault is held, so a test can look at it afterwards. The vault
  // must have a member list, as the result is dereferenced unchecked.
  vault_core::Membership kept() {
    vault_core::Membership out;
    with_vault([&](vault::state::UnlockedVault& v) { out = *v.session().membership("a1"); });
    return out;
  }
  vault_core::membership::Counters frozen_of(const std::string& account) {
    for (const auto& m : kept().members) {
      if (m.account == account) return m.frozen;
    }
    // A made-up entry instead of an empty result, so a check for "nothing frozen" cannot pass just
    // because the person is missing.
    return {{"(not a member)", 0}};
  }

  Person bob{"acct-bob", "Bob", "bb-1"};
  Person cy{"acct-cy", "Cy", "cc-1"};
  Person dee{"acct-dee", "Dee", "dd-1"};
};

TEST_F(SharedVaultTest, OneOwnerWhoseRoleNeverChanges) {
  // A new account id with Bob's public keys, enough for a well-formed invitation. The call must
  // fail on the owner role alone.
  const Json bob_account = [&] {
    vault_core::AccountPublic a;
    a.accountId = "acct-new";
    a.signPub = bob.keys.sign_pub();
    a.kemPub = bob.keys.kem_pub();
    return vault::records::account_public_to_value(a);
  }();
  EXPECT_EQ(call("vault_share", {{"vault", "a1"},
                                 {"people", {{{"account", bob_account}, {"name", "New"}, {"email", ""}, {"role", "owner"}}}}}),
            fails("A vault has one owner."));
  // One text covers both directions: nobody can be made owner, and the owner, here this account as
  // acct-1, cannot be given another role.
  const Result unchanging = fails("The owner's role cannot change.");
  EXPECT_EQ(call("vault_member_role", {{"vault", "a1"}, {"account", "acct-bob"}, {"role", "owner"}}), unchanging);
  EXPECT_EQ(call("vault_member_role", {{"vault", "a1"}, {"account", "acct-1"}, {"role", "viewer"}}), unchanging);
  EXPECT_EQ(call("vault_member_role", {{"vault", "a1"}, {"account", "acct-zed"}, {"role", "viewer"}}),
            fails("That person is not in this vault."));
  EXPECT_EQ(call("vault_member_remove", {{"vault", "a1"}, {"account", "acct-1"}}),
            fails("You own this vault. Delete it instead."));
  // The list is still the first version and the only frame is the one from SetUp, so none of the
  // refused calls signed or sent a list.
  EXPECT_EQ(kept().version, 1u);
  EXPECT_EQ(frames("vault_membership_put").size(), 1u);
}

TEST_F(SharedVaultTest, AViewerKeepsItsWritesFrozenUntilItEditsAgain) {
  // Seals an audit item from Bob's device with write counter 7. That counter is what the freeze
  // must record when he becomes a viewer.
  put_events(&bob, 7, 1000, {{"event:1000:0", {"copy", "x", "password"}}});
  EXPECT_EQ(ok("vault_member_role", {{"vault", "a1"}, {"account", "acct-bob"}, {"role", "viewer"}}), nullptr);
  // The freeze maps a device id to the highest counter accepted from it, here bb-1 to 7. Bob's
  // earlier writes stay valid while later ones would not count.
  const vault_core::membership::Counters frozen{{"bb-1", 7}};
  EXPECT_EQ(frozen_of("acct-bob"), frozen);
  EXPECT_EQ(ok("vault_member_role", {{"vault", "a1"}, {"account", "acct-bob"}, {"role", "viewer"}}), nullptr);
  EXPECT_EQ(frozen_of("acct-bob"), frozen);  // a viewer made viewer again keeps them
  EXPECT_EQ(ok("vault_member_role", {{"vault", "a1"}, {"account", "acct-bob"}, {"role", "editor"}}), nullptr);
  // Making him an editor again clears the freeze, so his new writes count.
  EXPECT_TRUE(frozen_of("acct-bob").empty());
  const auto list = kept();
  // Version 1 from SetUp plus one for each of the three role calls. Even the repeated change to
  // viewer signs and sends a new list.
  EXPECT_EQ(list.version, 4u);
  with_vault([&](vault::state::UnlockedVault& v) { EXPECT_TRUE(list.verify(v.device().account.signPub)); });
  EXPECT_EQ(frames("vault_membership_put").size(), 4u);
}

TEST_F(SharedVaultTest, LeavingAnotherOwnersVaultOrAnInvitation) {
  EXPECT_EQ(call("vault_leave", {{"vault", "a1"}}), fails("You own this vault. Delete it, or remove the others, instead."));
  EXPECT_TRUE(frames("vault_leave").empty());
  // "b1" is Bob's and this account a viewer there; "b2" waits as an invitation.
  with_vault([&](vault::state::UnlockedVault& v) {
    test_support::add_vault(v, "b1", "From Bob");
    ASSERT_TRUE(test_support::share_as_viewer(v, "b1"));
    // The helper gives this account's row as an owner, so the role is lowered before the row goes
    // into Bob's list.
    auto me = vault::sharing::self_owner_member(v);
    me.role = vault_core::Role::Viewer;
    // Signed with Bob's keys as the owner, because an invitation has to come from the other side.
    auto invitation =
        vault_core::Membership::sign("b2", 1, 1, "acct-bob", {bob.member(vault_core::Role::Owner), me}, {}, false, bob.keys);
    ASSERT_TRUE(invitation);
    // The sharing facts are copied, changed and handed back whole, so whatever else they hold is
    // kept.
    auto facts = v.sharing();
    facts.invitations.push_back(*invitation);
    v.take_sharing_facts(std::move(facts));
  });
  // Leaving the same vault again succeeds and tells the server again, so a repeated call does no
  // harm.
  for (int twice = 0; twice < 2; ++twice) EXPECT_EQ(ok("vault_leave", {{"vault", "b1"}}), nullptr);
  EXPECT_EQ(ok("vault_leave", {{"vault", "b2"}}), nullptr);
  const auto told = frames("vault_leave");
  // Two frames for b1 and one for b2, which puts b2 at index 2.
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0]["vault"], "b1");
  EXPECT_EQ(told[2]["vault"], "b2");
  with_vault([&](vault::state::UnlockedVault& v) {
    // Both the vault left and the invitation turned down are remembered as declined. b1 is listed
    // once although it was left twice.
    EXPECT_EQ(vault::sync::load_prefs(v).declined, (std::vector<std::string>{"b1", "b2"}));
  });
  const Json vaults = ok("vault_vaults");
  for (const auto& row : vaults["vaults"]) EXPECT_NE(row["id"], "b1");
  EXPECT_EQ(ok("vault_invitations"), (Json{{"invitations", Json::array()}}));
}

TEST_F(SharedVaultTest, RequiringComparedWordsResignsTheRecordAndTheList) {
  // The organisation's rule is set first, so turning the requirement off must be refused before
  // any record is written.
  with_vault([](vault::state::UnlockedVault& v) {
    auto facts = v.sharing();
    facts.orgRequiresVerified = true;
    v.take_sharing_facts(std::move(facts));
  });
  EXPECT_EQ(call("vault_require_verified", {{"vault", "a1"}, {"on", false}}),
            fails("Your organisation requires compared safety words for every shared vault."));
  EXPECT_TRUE(frames("vault_vault_put").empty());
  with_vault([](vault::state::UnlockedVault& v) {
    auto facts = v.sharing();
    facts.orgRequiresVerified = false;
    v.take_sharing_facts(std::move(facts));
  });

  // The same value is set twice. Each call writes the vault's record again, so its revision goes
  // from 2 to 3 even though nothing changes the second time.
  for (std::uint64_t rev : {2u, 3u}) {
    EXPECT_EQ(ok("vault_require_verified", {{"vault", "a1"}, {"on", false}}), nullptr);
    with_vault([&](vault::state::UnlockedVault& v) {
      const auto& meta = v.device().metas.at("a1");
      EXPECT_EQ(meta.rev, rev);
      EXPECT_TRUE(vault_core::vault_key::verify_meta(meta, v.device().account.signPub));
      auto key = v.session().vault_key("a1");
      auto details = vault_core::vault_key::open_meta(meta, key->second.view());
      // Two layers are checked: that opening worked, and that it gave details. Only then is the
      // flag inside read.
      ASSERT_TRUE(details && *details);
      EXPECT_EQ((*details)->require_verified, std::optional<bool>(false));
    });
  }
  EXPECT_EQ(frames("vault_vault_put").size(), 2u);
  // The list is signed again once, when its flag changes.
  const auto list = kept();
  EXPECT_EQ(list.version, 2u);
  EXPECT_FALSE(list.requireVerified);
  with_vault([&](vault::state::UnlockedVault& v) { EXPECT_TRUE(list.verify(v.device().account.signPub)); });
  // One frame from SetUp and one from the first call. The second call leaves the flag as it was,
  // so it sends only the vault's record.
  EXPECT_EQ(frames("vault_membership_put").size(), 2u);
  EXPECT_EQ(ok("vault_members", {{"vault", "a1"}})["requireVerified"], false);
}

TEST_F(SharedVaultTest, AccessEventsSayWhoAndWhenNewestFirst) {
  auto ids = save({test_support::login("a1", "Router", "admin", "pw")});
  ASSERT_EQ(ids.size(), 1u);
  const std::string item = ids[0];
  const vault_core::audit::Event copy{"copy", item, "password"};
  // The plus sign is accepted, so the first event reads as 5000. The second belongs to another
  // item and must not appear in this item's list.
  put_events(nullptr, 100, 6000, {{"event:+5000:0", copy}, {"event:5500:1", {"reveal", "another-item", "password"}}});
  put_events(&bob, 1, 4000, {{"event:4000:0", {"fill", item, "totp"}}});
  // Cy's times that do not read take the field's own time, in name order.
  put_events(&cy, 1, 2500,
             {{"event:3000:0", copy}, {"event::1", copy}, {"event:+:2", copy}, {"event:12a:3", copy},
              {"event:99999999999999999999:4", copy}});
  put_events(&dee, 1, 2800, {{"event:2800:0", copy}});
  with_vault([&](vault::state::UnlockedVault& v) { v.set_member_devices({bob.record, cy.record}); });  // Dee's is forgotten

  auto access = ok("vault_item", {{"vault", "a1"}, {"id", item}})["access"];
  // Names come from different places: "You" for this computer, the pinned "Bobby" over the list's
  // "Bob", and the list's name for Cy. With her device record gone, Dee's event stays but shows
  // "Someone" and no device.
  const Json expected = Json::array({
      {{"at", 5000}, {"action", "copy"}, {"field", "password"}, {"who", "You"}, {"device", "Test computer"}},
      {{"at", 4000}, {"action", "fill"}, {"field", "totp"}, {"who", "Bobby"}, {"device", "Bob's laptop"}},
      {{"at", 3000}, {"action", "copy"}, {"field", "password"}, {"who", "Cy"}, {"device", "Cy's laptop"}},
      {{"at", 2800}, {"action", "copy"}, {"field", "password"}, {"who", "Someone"}, {"device", ""}},
  });
  // One event from this computer, one from Bob, five from Cy and one from Dee; the one for another
  // item is not counted.
  ASSERT_EQ(access.size(), 8u) << access;
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(access[i], expected[i]) << i;
  for (std::size_t i = 4; i < 8; ++i) {
    EXPECT_EQ(access[i]["at"], 2500) << access[i];
    EXPECT_EQ(access[i]["who"], "Cy");
  }

  // 250 more over five days' audit items: the 200 newest are shown.
  for (int day = 0; day < 5; ++day) {
    std::vector<std::pair<std::string, vault_core::audit::Event>> many;
    // Times run from 10,000 to 10,249 without a gap or a repeat, all later than the eight events
    // above.
    for (int i = 0; i < 50; ++i) many.emplace_back("event:" + std::to_string(10'000 + 50 * day + i) + ":0", copy);
    // Counters go on from the 100 used earlier for this device, and days 2 to 6 give five separate
    // items, so the limit has to hold across items and not within each one.
    put_events(nullptr, 101 + day, (2 + day) * 86'400'000ull, many);
  }
  access = ok("vault_item", {{"vault", "a1"}, {"id", item}})["access"];
  ASSERT_EQ(access.size(), 200u);
  // The newest is 10,249, and 199 steps back is 10,050. The first 50 of the new events and all
  // earlier ones are cut.
  EXPECT_EQ(access.front()["at"], 10'249);
  EXPECT_EQ(access.back()["at"], 10'050);
}

}  // namespace

}  // namespace sharing_commands_test
