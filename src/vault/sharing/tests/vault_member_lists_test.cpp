// Member lists against the development agent: an owner's list checked before
// it is sent and adopted after, and the lists, policy and sharing facts read
// back from a server's state, forged lists refused.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent_state.hpp"
#include "dev_agent.hpp"
#include "vault/state/agent.hpp"
#include "vault/state/log.hpp"
#include "vault/sharing/member_lists.hpp"
#include "vault/sync/memberships_ingest.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault/records/sync.hpp"
#include "vault_fixture.hpp"

namespace vault_member_lists_test {

namespace {

using namespace vault;
using test_support::add_vault;
using test_support::make_vault;
using vault_core::Member;
using vault_core::Membership;
using vault_core::Role;

class MemberListTest : public ::testing::Test {
 protected:
  MemberListTest() : agent({"--keep-log"}) {}
  void SetUp() override {
    ASSERT_TRUE(agent.ready());
    agent.control({{"op", "server_put"}, {"id", "s1"}, {"url", "https://one.test"}, {"label", "One"}, {"connected", true}});
    old_sink = state::set_log_sink([this](std::string_view l) { logs.emplace_back(l); });
  }
  void TearDown() override { state::set_log_sink(std::move(old_sink)); }

  void put_account(const state::UnlockedVault& v) { ASSERT_TRUE(state::agent_server_send("s1", test_support::account_put_frame(v))); }
  std::size_t list_puts() const { return agent.frame_count("vault_membership_put"); }
  static Member member_of(const std::string& account, Role role, const vault_core::account::Keyset& keys,
                          const std::string& name) {
    return Member{account, role, keys.sign_pub(), keys.kem_pub(), name, {}};
  }

  test_support::TempHome home;
  test_support::DevAgent agent;
  std::vector<std::string> logs;
  state::LogSink old_sink;
};

TEST_F(MemberListTest, OwnerListsAreCheckedSentAndReadBack) {
  auto v = make_vault("s1");
  add_vault(v, "a1", "Team");
  add_vault(v, "a2", "Other");
  put_account(v);
  test_support::edit_sharing(v, [](auto& f) { f.ownName = "Ann"; });
  const auto me = v.keys().keyset();
  const auto bob = test_support::test_keyset();

  // A private vault of this account: no list yet; the first list's owner entry.
  auto owned = sharing::owned_membership(v, "a1");
  ASSERT_TRUE(owned);
  EXPECT_FALSE(owned->has_value());
  EXPECT_EQ(sharing::owned_membership(v, "zz").error(), sharing::kVaultNotHere);
  EXPECT_EQ(sharing::self_owner_member(v), member_of("acct-1", Role::Owner, me, "Ann"));

  auto list = Membership::sign("a1", 1, 1, "acct-1", {sharing::self_owner_member(v), member_of("acct-bob", Role::Editor, bob, "Bob")},
                               {}, false, me);
  ASSERT_TRUE(list);
  auto key = v.session().vault_key("a1");
  auto grants = sharing::grant_key_to_members(list->members, key->second.view(), "a1", 1, v);
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 2u);
  const auto device_grants = v.device().grants.size();
  ASSERT_TRUE(sharing::send_membership(v, *list, *grants));
  ASSERT_NE(v.session().membership("a1"), nullptr);
  EXPECT_EQ(v.device().grants.size(), device_grants + 1);  // only the grant to this account is kept

  // Forged lists claiming this account as owner: refused before any send.
  auto other_key = Membership::sign("a2", 1, 1, "acct-1", {member_of("acct-1", Role::Owner, bob, "Ann")}, {}, false, bob);
  ASSERT_TRUE(other_key);
  auto tampered = Membership::sign("a2", 1, 1, "acct-1", {sharing::self_owner_member(v)}, {}, false, me);
  ASSERT_TRUE(tampered);
  tampered->requireVerified = true;
  for (const auto* forged : {&*other_key, &*tampered}) {
    EXPECT_FALSE(sharing::send_membership(v, *forged, {}));
  }
  EXPECT_EQ(list_puts(), 1u);
  EXPECT_EQ(v.session().membership("a2"), nullptr);

  // The server holds the forged one anyway (written past this app), and Bob's
  // list for his own vault names this account.
  ASSERT_TRUE(state::agent_server_send("s1", Json{{"type", "vault_membership_put"},
                                           {"membership", records::membership_to_value(*tampered)},
                                           {"grants", Json::array()}}));
  auto bobs = Membership::sign("b1", 1, 1, "acct-bob",
                               {member_of("acct-bob", Role::Owner, bob, "Bob"), member_of("acct-1", Role::Viewer, me, "Ann")},
                               {}, false, bob);
  ASSERT_TRUE(bobs);
  ASSERT_TRUE(state::agent_server_send("s1", Json{{"type", "vault_membership_put"},
                                           {"membership", records::membership_to_value(*bobs)},
                                           {"grants", Json::array()}}));

  for (const auto& [vault, list] : std::map(v.session().memberships())) v.drop_membership(vault);
  auto state = test_support::state_values("s1", 0, false);
  ASSERT_TRUE(state) << state.error();
  sync::ingest_memberships(v, *state);
  ASSERT_NE(v.session().membership("a1"), nullptr);
  EXPECT_EQ(v.session().membership("a1")->members.size(), 2u);
  EXPECT_EQ(v.session().membership("a2"), nullptr);
  EXPECT_EQ(v.session().membership("b1"), nullptr);
  ASSERT_EQ(v.sharing().invitations.size(), 1u);
  EXPECT_EQ(v.sharing().invitations[0].vault, "b1");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("[vault] a member list for a2 was refused: ", 0), 0u) << logs[0];

  // Bob's keys pinned: the next read keeps his list, and invitations are rebuilt.
  records::Prefs prefs = sync::load_prefs(v);
  prefs.contacts["acct-bob"] = records::Contact{"Bob", "", bob.sign_pub(), bob.kem_pub(), false, 0};
  ASSERT_TRUE(sync::save_prefs(v, prefs));
  sync::ingest_memberships(v, *state);
  EXPECT_NE(v.session().membership("b1"), nullptr);
  EXPECT_TRUE(v.sharing().invitations.empty());
  // A reply without member lists leaves them as they were.
  sync::ingest_memberships(v, Json::object());
  EXPECT_NE(v.session().membership("b1"), nullptr);
}

// A pinned contact's lists naming it owner of this account's own vaults, one
// of them kept only on this Mac: refused, never invitations, nothing dropped,
// and the contact's grants and vault records go unused.
TEST_F(MemberListTest, ListsOfAnotherOwnerForOwnVaultsAreRefused) {
  auto v = make_vault("s1");
  add_vault(v, "a1", "Mine");
  add_vault(v, "a2", "Only here", std::nullopt, vault_core::sealed::VaultKind::Personal, false);
  const auto me = v.keys().keyset();
  const auto bob = test_support::test_keyset();
  records::Prefs prefs = sync::load_prefs(v);
  prefs.contacts["acct-bob"] = records::Contact{"Bob", "", bob.sign_pub(), bob.kem_pub(), true, 0};
  ASSERT_TRUE(sync::save_prefs(v, prefs));

  auto bobs = [&](const std::string& vault, std::vector<Member> extra, bool broken) {
    std::vector<Member> members{member_of("acct-bob", Role::Owner, bob, "Bob")};
    members.insert(members.end(), extra.begin(), extra.end());
    auto list = Membership::sign(vault, 5, 2, "acct-bob", members, {}, false, bob);
    EXPECT_TRUE(list);
    if (broken) list->sig[0] ^= 1;
    return records::membership_to_value(*list);
  };
  auto key = vault_core::vault_key::new_vault_key();
  ASSERT_TRUE(key);
  auto grant = vault_core::vault_key::grant(key->view(), "a1", 2, "acct-1", me.kem_pub(), "acct-bob", bob);
  ASSERT_TRUE(grant);
  auto gone = vault_core::vault_key::sign_meta("a1", 9, "Gone", true, 2, key->view(), {}, "acct-bob", bob);
  ASSERT_TRUE(gone);
  const Json reply{{"memberships", Json::array({bobs("a1", {member_of("acct-1", Role::Editor, me, "Ann")}, false),
                                                bobs("a2", {}, true), bobs("a2", {}, false)})},
                   {"grants", Json::array({records::vault_key_grant_to_value(*grant)})},
                   {"vaults", Json::array({records::vault_meta_to_value(*gone)})}};
  sync::ingest_memberships(v, reply);
  (void)v.add_grants(sync::shared_grants_to_open(v));
  for (const char* vault : {"a1", "a2"}) {
    EXPECT_EQ(v.session().membership(vault), nullptr) << vault;
    EXPECT_EQ(v.session().role(vault), Role::Owner) << vault;
  }
  EXPECT_TRUE(v.sharing().invitations.empty());
  EXPECT_EQ(v.session().vault_epochs("a1"), std::vector<std::uint64_t>{1});
  EXPECT_EQ(v.device().metas.at("a1").by, "acct-1");
  EXPECT_FALSE(v.device().metas.at("a1").deleted);
  EXPECT_EQ(logs.size(), 3u);
}

// Bob's vault "b1", shared with this account as a viewer, his keys pinned.
class BobsVaultTest : public MemberListTest {
 protected:
  void SetUp() override {
    MemberListTest::SetUp();
    add_vault(v, "a1", "Mine");  // for the settings
    put_account(v);
    records::Prefs prefs = sync::load_prefs(v);
    prefs.contacts["acct-bob"] = records::Contact{"Bob", "", bob.sign_pub(), bob.kem_pub(), true, 0};
    ASSERT_TRUE(sync::save_prefs(v, prefs));
    auto g = vault_core::vault_key::grant(key.view(), "b1", 1, "acct-1", me.kem_pub(), "acct-bob", bob);
    ASSERT_TRUE(g);
    grant = *g;
    read({list(1, true)});
    ASSERT_EQ(v.session().role("b1"), Role::Viewer);
  }
  Json list(std::uint64_t version, bool names_me) const {
    std::vector<Member> members{member_of("acct-bob", Role::Owner, bob, "Bob")};
    if (names_me) members.push_back(member_of("acct-1", Role::Viewer, me, "Ann"));
    auto l = Membership::sign("b1", version, 1, "acct-bob", members, {}, false, bob);
    EXPECT_TRUE(l);
    return records::membership_to_value(*l);
  }
  Json record(std::uint64_t rev, const std::string& name, bool deleted, const std::string& by,
              const vault_core::account::Keyset& signer) const {
    auto meta = vault_core::vault_key::sign_meta("b1", rev, name, deleted, 1, key.view(), {}, by, signer);
    EXPECT_TRUE(meta);
    return records::vault_meta_to_value(*meta);
  }
  // One state reply with these lists and records, and Bob's grant; then its grants opened.
  // Lists, so that one braced value is a list of one with every compiler.
  void read(std::vector<Json> lists, std::vector<Json> records = {}) {
    sync::ingest_memberships(v, Json{{"memberships", Json(std::move(lists))},
                               {"grants", Json::array({records::vault_key_grant_to_value(grant)})},
                               {"vaults", Json(std::move(records))}});
    (void)v.add_grants(sync::shared_grants_to_open(v));
  }
  bool held() const { return !v.session().vault_epochs("b1").empty(); }

  vault::state::UnlockedVault v = make_vault("s1");
  vault_core::account::Keyset me = v.keys().keyset();
  vault_core::account::Keyset bob = test_support::test_keyset();
  vault_core::account::Keyset cy = test_support::test_keyset();
  vault_core::SecureBytes key = *vault_core::vault_key::new_vault_key();
  vault_core::vault_key::VaultKeyGrant grant;
};

TEST_F(BobsVaultTest, ADeclinedVaultIsDroppedThoughTheListNamesThisAccount) {
  records::Prefs prefs = sync::load_prefs(v);
  prefs.declined.push_back("b1");
  ASSERT_TRUE(sync::save_prefs(v, prefs));
  read({list(2, true)});
  EXPECT_FALSE(held());
  EXPECT_TRUE(sync::shared_grants_to_open(v).empty());
}

TEST_F(BobsVaultTest, AVaultIsDroppedOnceTheOwnersListLeavesThisAccountOut) {
  read({list(2, false)});
  EXPECT_FALSE(held());
  EXPECT_EQ(v.session().membership("b1")->version, 2u);
  // The older list that named this account brings nothing back.
  read({list(1, true)});
  EXPECT_FALSE(held());
  EXPECT_TRUE(sync::shared_grants_to_open(v).empty());
}

TEST_F(BobsVaultTest, OtherOwnersRecordsVerifyAgainstTheKeptOwner) {
  // Signed by Cy under Bob's name, and by Cy as herself: neither is the owner's.
  read({}, {record(2, "Forged", false, "acct-bob", cy), record(3, "Cy's", true, "acct-cy", cy)});
  EXPECT_FALSE(v.device().metas.contains("b1"));
  EXPECT_TRUE(held());
  read({}, {record(2, "Team", false, "acct-bob", bob)});
  EXPECT_EQ(v.device().metas.at("b1").name, "Team");
  // The same rev with other content is ignored; a newer deleted record drops the vault and is kept.
  read({}, {record(2, "Other", true, "acct-bob", bob)});
  EXPECT_EQ(v.device().metas.at("b1").name, "Team");
  EXPECT_TRUE(held());
  read({}, {record(3, "Team", true, "acct-bob", bob)});
  EXPECT_FALSE(held());
  EXPECT_TRUE(v.device().metas.at("b1").deleted);
  EXPECT_EQ(v.device().metas.at("b1").rev, 3u);
}

TEST_F(MemberListTest, PolicyNameAndLeftPairs) {
  auto v = make_vault("s1");
  struct Step {
    const char* reply;
    bool requires_verified;
    std::string name;
    std::size_t left;
  };
  for (const auto& s : std::vector<Step>{
           {R"({"policy": {"requireVerified": true}, "me": {"name": "Ann"},
                "left": [{"vault": "a1", "account": "acct-2"}, {"vault": "a1"}, "junk"]})", true, "Ann", 1},
           {R"({"me": {"name": 7}, "left": null})", true, "Ann", 1},
           {R"({"policy": {"requireVerified": "yes"}, "left": []})", false, "Ann", 0},
           {R"({"policy": {"requireVerified": true}})", true, "Ann", 0},
           {R"({"policy": {}})", false, "Ann", 0},
       }) {
    sync::ingest_memberships(v, Json::parse(s.reply));
    EXPECT_EQ(v.sharing().orgRequiresVerified, s.requires_verified) << s.reply;
    EXPECT_EQ(v.sharing().ownName, s.name) << s.reply;
    EXPECT_EQ(v.sharing().leftPairs.size(), s.left) << s.reply;
  }
}

}  // namespace

}  // namespace vault_member_lists_test
