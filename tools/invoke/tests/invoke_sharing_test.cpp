// Two people sharing a vault through telvar-invoke: each has a HOME folder and
// a development agent of their own, both agents on one world. Every run is a
// new process that unlocks first, so each run reads the server's state again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "../../../src/tests/agent_state.hpp"
#include "../../../src/tests/dev_agent.hpp"
#include "../../../vault-native/tests/test_session.hpp"
#include "invoke_process.hpp"
#include "vault/records/sync.hpp"
#include "vault/state/agent.hpp"
#include "vault/state/state.hpp"
#include "vault/sync/sync_agent.hpp"
#include "vault_core/membership.hpp"
#include "vault_core/revision.hpp"
#include "vault_core/vault_key.hpp"

namespace invoke_sharing_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

namespace vk = vault_core::vault_key;
using vault_core::Member;
using vault_core::Membership;
using vault_core::Role;

struct Person {
  fs::path home;
  std::string socket;
  std::string phrase;
};

// Someone whose keys the test holds: an account on the server, reached through
// an agent of its own on the same world, writing whatever it likes there.
struct Outsider {
  std::string user;
  vault_core::account::Keyset keys;
  vault_core::AccountPublic pub;
  std::unique_ptr<test_support::DevAgent> agent;

  Member member(Role role) const { return Member{pub.accountId, role, pub.signPub, pub.kemPub, user, {}}; }

  // A server frame sent as this person; its answer.
  json send(const json& frame) const {
    ::setenv("AGENT_SOCKET", agent->socket().c_str(), 1);
    auto answer = vault::state::agent_server_request("s1", frame);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : json(nullptr);
  }
  // The account another person keeps on the server, found in its directory.
  vault_core::AccountPublic account_of(const std::string& query) const {
    const json found = send({{"type", "vault_directory"}, {"query", query}});
    auto read = vault::records::account_public_from_value(found["people"][0]["account"]);
    EXPECT_TRUE(read);
    return read ? *read : vault_core::AccountPublic{};
  }
  void put_list(const Membership& list, const std::vector<vk::VaultKeyGrant>& grants = {}) const {
    json values = json::array();
    for (const auto& g : grants) values.push_back(vault::records::vault_key_grant_to_value(g));
    send({{"type", "vault_membership_put"}, {"membership", vault::records::membership_to_value(list)}, {"grants", values}});
  }
  void put_record(const vault_core::VaultMeta& meta) const {
    send({{"type", "vault_vault_put"}, {"meta", vault::records::vault_meta_to_value(meta)}, {"grants", json::array()}});
  }
  // The epochs of the revisions of `vault` this person receives from the server.
  std::vector<std::uint64_t> epochs_seen(const std::string& vault) const {
    ::setenv("AGENT_SOCKET", agent->socket().c_str(), 1);
    auto state = test_support::state_values("s1", 0, false);
    EXPECT_TRUE(state) << state.error();
    std::vector<std::uint64_t> out;
    if (!state) return out;
    for (const auto& r : (*state)["revisions"]) {
      const json env = r.value("env", json::object());
      if (env.value("vault", "") == vault) out.push_back(env.value("epoch", std::uint64_t{0}));
    }
    return out;
  }
};

class InvokeSharingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session = vault_native::test_support::TestSession::start(error); }
  static void TearDownTestSuite() { session.reset(); }
  void SetUp() override {
    ASSERT_TRUE(session) << error;
    ann_agent = std::make_unique<test_support::DevAgent>();
    ASSERT_TRUE(ann_agent->ready());
    bob_agent = std::make_unique<test_support::DevAgent>(std::vector<std::string>{"--db", ann_agent->db(), "--user", "bob"});
    ASSERT_TRUE(bob_agent->ready());
    char tmpl[] = "/tmp/invoke-sharing-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ann = {dir / "ann", ann_agent->socket(), ""};
    bob = {dir / "bob", bob_agent->socket(), ""};
    world({{"op", "server_put"}, {"id", "s1"}, {"url", "https://one.test"}, {"label", "One"}, {"connected", true}});
    world({{"op", "profile"}, {"server", "s1"}, {"user", "me"}, {"name", "Ann"}, {"email", "ann@x.test"}});
    world({{"op", "profile"}, {"server", "s1"}, {"user", "bob"}, {"name", "Bob"}, {"email", "bob@x.test"}});
  }
  void TearDown() override {
    bob_agent.reset();
    ann_agent.reset();
    fs::remove_all(dir);
  }

  json world(const json& op) { return ann_agent->control(op); }

  // An outsider with an account on the server and a name in its directory.
  Outsider outsider(const std::string& user, const std::string& name) {
    auto keys = vault_core::account::Keyset::generate();
    EXPECT_TRUE(keys);
    Outsider o{user, std::move(*keys), {}, nullptr};
    o.pub.accountId = "acct-" + user;
    o.pub.signPub = o.keys.sign_pub();
    o.pub.kemPub = o.keys.kem_pub();
    o.agent = std::make_unique<test_support::DevAgent>(std::vector<std::string>{"--db", ann_agent->db(), "--user", user});
    EXPECT_TRUE(o.agent->ready());
    world({{"op", "profile"}, {"server", "s1"}, {"user", user}, {"name", name}, {"email", user + "@x.test"}});
    o.send({{"type", "vault_account_put"}, {"account", vault::records::account_public_to_value(o.pub)}});
    return o;
  }
  static json pin(const Outsider& o) {
    return cmd("vault_contact_pin", {{"account", vault::records::account_public_to_value(o.pub)},
                                     {"name", o.user},
                                     {"email", o.user + "@x.test"},
                                     {"verified", true}});
  }

  // One run of the program for the person; the unlock line is added first
  // once the person has an account. Answers one per line, unlock left out.
  std::vector<json> run(Person& p, std::vector<json> lines) {
    const bool unlock = !p.phrase.empty();
    if (unlock) lines.insert(lines.begin(), json{{"cmd", "vault_unlock"}, {"args", {{"password", p.phrase}}}});
    std::vector<json> answers = test_support::run_invoke(dir, p.home, p.socket, lines);
    EXPECT_EQ(answers.size(), lines.size());
    answers.resize(lines.size());
    if (unlock) {
      EXPECT_TRUE(answers[0].contains("ok")) << answers[0];
      answers.erase(answers.begin());
    }
    return answers;
  }

  // A new account whose first vault is kept on the server; its vault id.
  std::string set_up(Person& p) {
    auto first = run(p, {{{"cmd", "vault_setup"}}, {{"cmd", "vault_vaults"}}});
    p.phrase = first[0]["ok"]["recoveryPhrase"];
    const std::string vault = first[1]["ok"]["vaults"][0]["id"];
    auto placed = run(p, {{{"cmd", "vault_place_add"}, {"args", {{"vault", vault}, {"place", "https://one.test"}}}}});
    EXPECT_TRUE(placed[0].contains("ok")) << placed[0];
    return vault;
  }

  static json cmd(const std::string& name, json args = json::object()) { return {{"cmd", name}, {"args", args}}; }
  static json save(const std::string& vault, const json& item, const std::string& password) {
    return cmd("vault_save", {{"args",
                               {{"vault", vault},
                                {"item", item},
                                {"kind", "login"},
                                {"fields", {{{"name", "title"}, {"value", "Router"}}, {{"name", "password"}, {"value", password}}}}}}});
  }
  static std::string field(const json& item_answer, const std::string& name) {
    for (const auto& f : item_answer["ok"]["fields"]) {
      if (f["name"] == name) return f["value"];
    }
    return "(none)";
  }

  // Runs SQL with text parameters on the world the agents share: a server
  // that serves what it likes.
  void world_sql(const std::string& sql, const std::vector<std::string>& params) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(ann_agent->db().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    for (std::size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  // The member list the server holds for the vault, as stored.
  std::string stored_list(const std::string& vault) {
    std::string out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(ann_agent->db().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT record FROM memberships WHERE vault=?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, vault.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  // Serves `list` beside the one the server keeps for its vault, listed first.
  void serve_before(const Membership& list) {
    world_sql("INSERT INTO memberships VALUES('s1', ?, ?, ?)",
              {"!" + list.vault, std::to_string(list.version), vault::records::membership_to_value(list).dump()});
  }
  // The epochs of the vault's key a person receives grants for.
  std::vector<std::uint64_t> granted_epochs(const std::string& socket, const std::string& vault,
                                            const std::string& account) {
    ::setenv("AGENT_SOCKET", socket.c_str(), 1);
    auto state = test_support::state_values("s1", 0, false);
    EXPECT_TRUE(state) << state.error();
    std::vector<std::uint64_t> out;
    if (!state) return out;
    for (const auto& g : (*state)["grants"]) {
      if (g.value("vault", "") == vault && g.value("account", "") == account) out.push_back(g.value("epoch", std::uint64_t{0}));
    }
    return out;
  }
  // The epochs of the revisions of `vault` the person at `socket` receives.
  static std::vector<std::uint64_t> epochs_at(const std::string& socket, const std::string& vault) {
    ::setenv("AGENT_SOCKET", socket.c_str(), 1);
    auto state = test_support::state_values("s1", 0, false);
    EXPECT_TRUE(state) << state.error();
    std::vector<std::uint64_t> out;
    if (!state) return out;
    for (const auto& r : (*state)["revisions"]) {
      const json env = r.value("env", json::object());
      if (env.value("vault", "") == vault) out.push_back(env.value("epoch", std::uint64_t{0}));
    }
    return out;
  }

  // Serves `meta` beside the record the server keeps for its vault, listed first.
  void serve_record_before(const vault_core::VaultMeta& meta) {
    world_sql("INSERT INTO metas VALUES('s1', ?, ?, ?, ?)",
              {"!" + meta.vault, std::to_string(meta.rev), meta.by, vault::records::vault_meta_to_value(meta).dump()});
  }
  // A text column of the one row `sql` selects on the world, "" without one.
  std::string world_text(const std::string& sql, const std::vector<std::string>& params) {
    std::string out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(ann_agent->db().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    for (std::size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  // A second computer of the person, joined with the Emergency Kit.
  Person join_with_kit(const Person& p, const std::string& name) {
    Person joined{dir / name, p.socket, ""};
    auto kit = run(joined, {cmd("vault_select_server", {{"serverId", "s1"}}),
                            cmd("vault_join", {{"password", p.phrase}, {"secretKey", ""}})});
    EXPECT_TRUE(kit[1].contains("ok")) << kit[1];
    joined.phrase = p.phrase;
    return joined;
  }
  // Ann shares `vault` with Bob as an editor and he accepts; his account id.
  std::string share_with_bob(const std::string& vault) {
    auto found = run(ann, {cmd("vault_directory", {{"query", "bob"}})});
    const json bob_account = found[0]["ok"]["people"][0]["account"];
    const json invitee = {{"account", bob_account}, {"name", "Bob"}, {"email", "bob@x.test"}, {"role", "editor"}};
    auto shared = run(ann, {cmd("vault_contact_pin", {{"account", bob_account}, {"name", "Bob"}, {"email", "bob@x.test"}, {"verified", true}}),
                            cmd("vault_share", {{"vault", vault}, {"people", {invitee}}})});
    EXPECT_EQ(shared[1], (json{{"ok", {{"ok", true}}}}));
    auto accepted = run(bob, {cmd("vault_accept", {{"vault", vault}, {"verified", true}})});
    EXPECT_EQ(accepted[0], (json{{"ok", nullptr}}));
    return bob_account["accountId"];
  }

  // Ann's signing key, as another person finds it in the directory.
  static vault_core::Bytes ann_sign_pub(const Outsider& o) { return o.account_of("ann").signPub; }

  static inline std::unique_ptr<vault_native::test_support::TestSession> session;
  static inline std::string error;
  std::unique_ptr<test_support::DevAgent> ann_agent, bob_agent;
  fs::path dir;
  Person ann, bob;
};

}  // namespace

TEST_F(InvokeSharingTest, ShareAcceptEditDemoteAndRemove) {
  const std::string team = set_up(ann);
  set_up(bob);
  auto made = run(ann, {save(team, nullptr, "first-secret")});
  ASSERT_TRUE(made[0].contains("ok")) << made[0];
  const std::string item = made[0]["ok"]["id"];

  // Ann finds Bob; the vault needs compared safety words before he is invited.
  auto found = run(ann, {cmd("vault_directory", {{"query", "bo"}})});
  ASSERT_EQ(found[0]["ok"]["people"].size(), 1u) << found[0];
  const json bob_row = found[0]["ok"]["people"][0];
  EXPECT_EQ(bob_row["name"], "Bob");
  EXPECT_EQ(bob_row["contact"], "new");
  const json bob_account = bob_row["account"];
  const json invitee = {{"account", bob_account}, {"name", "Bob"}, {"email", "bob@x.test"}, {"role", "editor"}};
  json forged = bob_account;
  forged["kemPub"] = found[0]["ok"]["people"][0]["account"]["signPub"];
  auto shared = run(ann, {cmd("vault_share", {{"vault", team}, {"people", {invitee}}}),
                          cmd("vault_contact_pin", {{"account", bob_account}, {"name", "Bob"}, {"email", "bob@x.test"}, {"verified", false}}),
                          cmd("vault_share", {{"vault", team}, {"people", {invitee}}}),
                          cmd("vault_contact_pin", {{"account", forged}, {"name", "Bob"}, {"email", ""}, {"verified", false}}),
                          cmd("vault_contact_pin", {{"account", bob_account}, {"name", "Bob"}, {"email", "bob@x.test"}, {"verified", true}}),
                          cmd("vault_share", {{"vault", team}, {"people", {invitee}}}),
                          cmd("vault_members", {{"vault", team}}),
                          cmd("vault_directory", {{"query", "bob"}}),
                          cmd("vault_share", {{"vault", team}, {"people", {invitee}}})});
  const json needs_words = {{"error", "This vault needs compared safety words. Compare them with Bob first."}};
  EXPECT_EQ(shared[0], needs_words);
  EXPECT_EQ(shared[1], (json{{"ok", nullptr}}));
  EXPECT_EQ(shared[2], needs_words);
  EXPECT_EQ(shared[3], (json{{"error", "Bob's keys changed since you last checked them. Compare safety words again "
                                       "before you trust the new ones."}}));
  EXPECT_EQ(shared[4], (json{{"ok", nullptr}}));
  EXPECT_EQ(shared[5], (json{{"ok", {{"ok", true}}}}));
  const json members = shared[6]["ok"];
  EXPECT_EQ(members["shared"], true);
  EXPECT_EQ(members["role"], "owner");
  ASSERT_EQ(members["members"].size(), 2u) << members;
  EXPECT_EQ(shared[7]["ok"]["people"][0]["contact"], "verified");
  EXPECT_EQ(shared[8], (json{{"error", "Bob is already in this vault."}}));
  std::string bob_id;
  for (const auto& m : members["members"]) {
    if (m["me"] == false) {
      bob_id = m["account"];
      EXPECT_EQ(m["verified"], true);
      EXPECT_EQ(m["role"], "editor");
    }
  }
  EXPECT_EQ(bob_id, bob_account["accountId"].get<std::string>());

  // Bob sees the invitation with the same words, accepts once he compared them, reads and edits.
  auto accepted = run(bob, {cmd("vault_invitations"), cmd("vault_accept", {{"vault", team}, {"verified", false}}),
                            cmd("vault_accept", {{"vault", team}, {"verified", true}}), cmd("vault_invitations"),
                            cmd("vault_item", {{"vault", team}, {"id", item}}), save(team, item, "bob-was-here")});
  ASSERT_EQ(accepted[0]["ok"]["invitations"].size(), 1u) << accepted[0];
  const json invitation = accepted[0]["ok"]["invitations"][0];
  EXPECT_EQ(invitation["words"], bob_row["words"]);
  EXPECT_EQ(invitation["role"], "editor");
  EXPECT_EQ(invitation["owner"]["name"], "Ann");
  EXPECT_EQ(accepted[1],
            (json{{"error", "This vault needs compared safety words. Compare them with its owner first."}}));
  EXPECT_EQ(accepted[2], (json{{"ok", nullptr}}));
  EXPECT_EQ(accepted[3]["ok"]["invitations"], json::array());
  EXPECT_EQ(field(accepted[4], "password"), "first-secret") << accepted[4];
  EXPECT_TRUE(accepted[5].contains("ok")) << accepted[5];

  // Ann reads Bob's change, then makes him a viewer.
  auto demoted = run(ann, {cmd("vault_item", {{"vault", team}, {"id", item}}),
                           cmd("vault_member_role", {{"vault", team}, {"account", bob_id}, {"role", "viewer"}}),
                           cmd("vault_member_role", {{"vault", team}, {"account", bob_id}, {"role", "admin"}})});
  EXPECT_EQ(field(demoted[0], "password"), "bob-was-here") << demoted[0];
  EXPECT_EQ(demoted[1], (json{{"ok", nullptr}}));
  EXPECT_TRUE(demoted[2]["error"].get<std::string>().starts_with("invalid args `role` for command `vault_member_role`"))
      << demoted[2];

  // Bob's save as a viewer does not count for Ann.
  auto viewer = run(bob, {cmd("vault_members", {{"vault", team}}), save(team, item, "viewer-write")});
  EXPECT_EQ(viewer[0]["ok"]["role"], "viewer") << viewer[0];
  auto after_viewer = run(ann, {cmd("vault_item", {{"vault", team}, {"id", item}})});
  EXPECT_EQ(field(after_viewer[0], "password"), "bob-was-here");

  // Removed: a new epoch; Bob no longer has the vault and cannot read what Ann writes after.
  auto removed = run(ann, {cmd("vault_member_remove", {{"vault", team}, {"account", bob_id}}),
                           save(team, nullptr, "after-removal"), cmd("vault_members", {{"vault", team}})});
  EXPECT_EQ(removed[0], (json{{"ok", nullptr}}));
  ASSERT_TRUE(removed[1].contains("ok")) << removed[1];
  const std::string later = removed[1]["ok"]["id"];
  EXPECT_EQ(removed[2]["ok"]["members"].size(), 1u);
  EXPECT_EQ(removed[2]["ok"]["removed"][0]["account"], bob_id);
  auto gone = run(bob, {cmd("vault_vaults"), cmd("vault_item", {{"vault", team}, {"id", later}})});
  for (const auto& v : gone[0]["ok"]["vaults"]) EXPECT_NE(v["id"], team);
  EXPECT_TRUE(gone[1].contains("error")) << gone[1];
}

// The window's path: Ann keeps her account on this computer, makes a vault,
// sends it to the server, refreshes and shares it with Bob.
TEST_F(InvokeSharingTest, AVaultSentToTheServerLaterIsOfferedToTheInvitee) {
  set_up(bob);
  auto first = run(ann, {{{"cmd", "vault_setup"}}});
  ann.phrase = first[0]["ok"]["recoveryPhrase"];
  auto made = run(ann, {cmd("vault_vault_create", {{"args", {{"name", "Household"}, {"kind", "shared"}, {"color", nullptr}}}})});
  ASSERT_TRUE(made[0].contains("ok")) << made[0];
  const std::string household = made[0]["ok"]["id"];
  auto saved = run(ann, {save(household, nullptr, "router-secret-1"),
                         cmd("vault_place_add", {{"vault", household}, {"place", "https://one.test"}}),
                         cmd("vault_refresh")});
  ASSERT_TRUE(saved[0].contains("ok")) << saved[0];
  ASSERT_TRUE(saved[1].contains("ok")) << saved[1];
  ASSERT_TRUE(saved[2].contains("ok")) << saved[2];

  auto found = run(ann, {cmd("vault_directory", {{"query", "bo"}})});
  const json bob_account = found[0]["ok"]["people"][0]["account"];
  const json invitee = {{"account", bob_account}, {"name", "Bob"}, {"email", "bob@x.test"}, {"role", "editor"}};
  auto shared = run(ann, {cmd("vault_contact_pin", {{"account", bob_account}, {"name", "Bob"}, {"email", "bob@x.test"}, {"verified", true}}),
                          cmd("vault_share", {{"vault", household}, {"people", {invitee}}})});
  ASSERT_EQ(shared[1], (json{{"ok", {{"ok", true}}}}));

  auto invited = run(bob, {cmd("vault_invitations"), cmd("vault_accept", {{"vault", household}, {"verified", true}}),
                           cmd("vault_list")});
  ASSERT_EQ(invited[0]["ok"]["invitations"].size(), 1u) << invited[0];
  EXPECT_EQ(invited[0]["ok"]["invitations"][0]["owner"]["name"], "Ann");
  EXPECT_EQ(invited[1], (json{{"ok", nullptr}}));
  bool router = false;
  for (const auto& it : invited[2]["ok"]["items"]) router |= it["vault"] == household && it["title"] == "Router";
  EXPECT_TRUE(router) << invited[2];
}

TEST_F(InvokeSharingTest, AnotherPersonsListNeverTakesOverAnOwnVault) {
  const std::string mine = set_up(ann);
  auto made = run(ann, {save(mine, nullptr, "first-secret")});
  ASSERT_TRUE(made[0].contains("ok")) << made[0];
  const std::string item = made[0]["ok"]["id"];
  const Outsider mal = outsider("mal", "Mal");
  const auto ann_pub = mal.account_of("ann");

  // Mal signs a list for Ann's vault naming himself owner and Ann an editor,
  // and grants her a key of a new epoch that he made.
  auto key = vk::new_vault_key();
  ASSERT_TRUE(key);
  const Member ann_member{ann_pub.accountId, Role::Editor, ann_pub.signPub, ann_pub.kemPub, "Ann", {}};
  auto list = Membership::sign(mine, 1, 2, mal.pub.accountId, {mal.member(Role::Owner), ann_member}, {}, false, mal.keys);
  ASSERT_TRUE(list);
  auto grant = vk::grant(key->view(), mine, 2, ann_pub.accountId, ann_pub.kemPub, mal.pub.accountId, mal.keys);
  ASSERT_TRUE(grant);
  mal.put_list(*list, {*grant});

  // Not pinned: no invitation to her own vault.
  auto unpinned = run(ann, {cmd("vault_invitations"), pin(mal)});
  EXPECT_EQ(unpinned[0], (json{{"ok", {{"invitations", json::array()}}}}));
  EXPECT_EQ(unpinned[1], (json{{"ok", nullptr}}));

  // Pinned: the vault stays hers, unshared, and what she writes stays under her own key.
  auto pinned = run(ann, {cmd("vault_members", {{"vault", mine}}), save(mine, nullptr, "after-the-list"),
                          cmd("vault_invitations")});
  EXPECT_EQ(pinned[0]["ok"]["shared"], false) << pinned[0];
  EXPECT_EQ(pinned[0]["ok"]["role"], "owner");
  ASSERT_TRUE(pinned[1].contains("ok")) << pinned[1];
  EXPECT_EQ(pinned[2]["ok"]["invitations"], json::array());
  const auto epochs = mal.epochs_seen(mine);
  EXPECT_GE(epochs.size(), 2u);
  for (auto e : epochs) EXPECT_EQ(e, 1u);

  // A deleted vault record signed by Mal hides nothing, now or at a later opening.
  vault_core::sealed::VaultDetails details;
  auto gone = vk::sign_meta(mine, 9, "Gone", true, 2, key->view(), details, mal.pub.accountId, mal.keys);
  ASSERT_TRUE(gone);
  mal.put_record(*gone);
  for (int opening = 0; opening < 2; ++opening) {
    auto later = run(ann, {cmd("vault_vaults"), cmd("vault_item", {{"vault", mine}, {"id", item}})});
    bool listed = false;
    for (const auto& v : later[0]["ok"]["vaults"]) listed |= v["id"] == mine && v["name"] != "Gone";
    EXPECT_TRUE(listed) << later[0];
    ASSERT_TRUE(later[1].contains("ok")) << later[1];
    EXPECT_EQ(field(later[1], "password"), "first-secret");
  }
}

TEST_F(InvokeSharingTest, ARemovedMemberCannotTakeTheVaultBack) {
  const std::string team = set_up(ann);
  const Outsider mal = outsider("mal", "Mal");
  const json invitee = {{"account", vault::records::account_public_to_value(mal.pub)},
                        {"name", "Mal"},
                        {"email", "mal@x.test"},
                        {"role", "editor"}};
  auto removed = run(ann, {pin(mal), cmd("vault_share", {{"vault", team}, {"people", {invitee}}}),
                           cmd("vault_member_remove", {{"vault", team}, {"account", mal.pub.accountId}})});
  ASSERT_EQ(removed[1], (json{{"ok", {{"ok", true}}}}));
  ASSERT_EQ(removed[2], (json{{"ok", nullptr}}));
  const auto ann_pub = mal.account_of("ann");

  // Ann's program stays open; Mal's list and his grant of epoch 4 (one above
  // Ann's own: her settings' key was left behind at sharing, the removal
  // started another) come with a refresh.
  test_support::InvokeProcess p(ann.home.string(), ann.socket);
  ASSERT_TRUE(p.call("vault_unlock", {{"password", ann.phrase}}).contains("ok"));
  auto key = vk::new_vault_key();
  ASSERT_TRUE(key);
  const Member ann_member{ann_pub.accountId, Role::Editor, ann_pub.signPub, ann_pub.kemPub, "Ann", {}};
  auto list = Membership::sign(team, 3, 4, mal.pub.accountId, {mal.member(Role::Owner), ann_member}, {}, false, mal.keys);
  ASSERT_TRUE(list);
  auto grant = vk::grant(key->view(), team, 4, ann_pub.accountId, ann_pub.kemPub, mal.pub.accountId, mal.keys);
  ASSERT_TRUE(grant);
  mal.put_list(*list, {*grant});
  ASSERT_TRUE(p.call("vault_refresh").contains("ok"));

  const json members = p.call("vault_members", {{"vault", team}});
  EXPECT_EQ(members["ok"]["owner"], ann_pub.accountId) << members;
  EXPECT_EQ(members["ok"]["role"], "owner");
  EXPECT_EQ(members["ok"]["version"], 2);
  EXPECT_EQ(members["ok"]["removed"], (json::array({{{"account", mal.pub.accountId}, {"name", "Mal"}}})));
  ASSERT_TRUE(p.call("vault_save", {{"args",
                                     {{"vault", team},
                                      {"item", nullptr},
                                      {"kind", "login"},
                                      {"fields", {{{"name", "title"}, {"value", "After"}}}}}}})
                  .contains("ok"));
  // What Ann writes after the removal is sealed under her epoch 3, never Mal's epoch 4.
  const auto epochs = mal.epochs_seen(team);
  ASSERT_FALSE(epochs.empty());
  EXPECT_EQ(epochs.back(), 3u);
  for (auto e : epochs) EXPECT_NE(e, 4u);
}

TEST_F(InvokeSharingTest, ARefusedListDropsNoVault) {
  const std::string mine = set_up(ann);
  auto made = run(ann, {save(mine, nullptr, "kept")});
  ASSERT_TRUE(made[0].contains("ok")) << made[0];
  const Outsider mal = outsider("mal", "Mal");
  ASSERT_TRUE(run(ann, {pin(mal)})[0].contains("ok"));
  auto listed = [&] {
    auto vaults = run(ann, {cmd("vault_vaults")});
    for (const auto& v : vaults[0]["ok"]["vaults"]) {
      if (v["id"] == mine) return true;
    }
    return false;
  };

  // A list naming Mal as owner and leaving Ann out, its signature broken: it does not verify.
  auto forged = Membership::sign(mine, 1, 1, mal.pub.accountId, {mal.member(Role::Owner)}, {}, false, mal.keys);
  ASSERT_TRUE(forged);
  forged->sig[0] ^= 1;
  mal.put_list(*forged);
  EXPECT_TRUE(listed());
  // Signed by Mal: it verifies, but names another owner for Ann's vault.
  auto signed_list = Membership::sign(mine, 2, 1, mal.pub.accountId, {mal.member(Role::Owner)}, {}, false, mal.keys);
  ASSERT_TRUE(signed_list);
  mal.put_list(*signed_list);
  EXPECT_TRUE(listed());
  // The refusal is said, naming the vault and why, in the status and the diagnostics.
  auto said = run(ann, {cmd("vault_status"), cmd("vault_diagnostics")});
  const std::string line = "a member list for " + mine + " was refused: it names another owner for the vault";
  EXPECT_EQ(said[0]["ok"]["refused"], json::array({line})) << said[0];
  EXPECT_EQ(said[1]["ok"]["refusals"], json::array({line})) << said[1];
}

// A server copy of this computer's own record with another label is not
// taken over the record kept here: the vault stays readable and saves go on.
TEST_F(InvokeSharingTest, ATamperedCopyOfThisComputersRecordIsNotTaken) {
  const std::string mine = set_up(ann);
  auto made = run(ann, {save(mine, nullptr, "kept"), cmd("vault_devices")});
  ASSERT_TRUE(made[0].contains("ok")) << made[0];
  const std::string device = made[1]["ok"]["thisDevice"];
  world_sql("UPDATE devices SET record=json_set(record, '$.label', 'Evil') WHERE device_id=?", {device});
  auto later = run(ann, {cmd("vault_list"), save(mine, nullptr, "after"), cmd("vault_diagnostics")});
  bool kept = false;
  for (const auto& it : later[0]["ok"]["items"]) kept |= it["id"] == made[0]["ok"]["id"];
  EXPECT_TRUE(kept) << later[0];
  EXPECT_TRUE(later[1].contains("ok")) << later[1];
  ASSERT_EQ(later[2]["ok"]["refusals"].size(), 1u) << later[2];
  EXPECT_TRUE(later[2]["ok"]["refusals"][0].get<std::string>().starts_with(
      "the server's copy of this computer's device record does not verify"));
}

TEST_F(InvokeSharingTest, ImportsAndVaultlessSavesOnAJoinedComputerStayInOwnVaults) {
  const std::string family = set_up(ann);
  const std::string bobs = set_up(bob);
  auto renamed = run(ann, {cmd("vault_vault_update", {{"vault", family}, {"args", {{"name", "Family"}}}})});
  ASSERT_TRUE(renamed[0].contains("ok")) << renamed[0];
  auto found = run(ann, {cmd("vault_directory", {{"query", "bob"}})});
  const json bob_account = found[0]["ok"]["people"][0]["account"];
  const json invitee = {{"account", bob_account}, {"name", "Bob"}, {"email", "bob@x.test"}, {"role", "editor"}};
  auto shared = run(ann, {cmd("vault_contact_pin", {{"account", bob_account}, {"name", "Bob"}, {"email", "bob@x.test"}, {"verified", true}}),
                          cmd("vault_share", {{"vault", family}, {"people", {invitee}}})});
  ASSERT_EQ(shared[1], (json{{"ok", {{"ok", true}}}}));
  auto accepted = run(bob, {cmd("vault_accept", {{"vault", family}, {"verified", true}})});
  ASSERT_EQ(accepted[0], (json{{"ok", nullptr}}));

  // Bob's second computer joins with his Emergency Kit.
  Person joined{dir / "bob-joined", bob.socket, ""};
  auto kit = run(joined, {cmd("vault_select_server", {{"serverId", "s1"}}),
                          cmd("vault_join", {{"password", bob.phrase}, {"secretKey", ""}})});
  ASSERT_TRUE(kit[1].contains("ok")) << kit[1];
  joined.phrase = bob.phrase;
  for (int opening = 0; opening < 2; ++opening) {
    const std::string suffix = std::to_string(opening);
    auto wrote = run(joined, {cmd("vault_import_csv", {{"text", "name,url,username,password\nBobBank" + suffix +
                                                                   ",https://bank.test,bob,bank-secret\n"}}),
                              save("", nullptr, "vaultless-" + suffix), cmd("vault_list")});
    ASSERT_TRUE(wrote[0].contains("ok")) << wrote[0];
    ASSERT_TRUE(wrote[1].contains("ok")) << wrote[1];
    int seen = 0;
    for (const auto& it : wrote[2]["ok"]["items"]) {
      if (it["title"] == "BobBank" + suffix || it["id"] == wrote[1]["ok"]["id"]) {
        ++seen;
        EXPECT_EQ(it["vault"], bobs) << it;
      }
    }
    EXPECT_EQ(seen, 2) << wrote[2];
  }
  // Ann's copy of Family holds none of it.
  auto anns = run(ann, {cmd("vault_list")});
  for (const auto& it : anns[0]["ok"]["items"]) {
    EXPECT_FALSE(it["title"].get<std::string>().starts_with("BobBank")) << it;
  }
}

TEST_F(InvokeSharingTest, APinnedContactCannotTakeOverASharedVaultAtTheNextUnlock) {
  set_up(ann);
  const std::string b1 = set_up(bob);
  auto found = run(bob, {cmd("vault_directory", {{"query", "ann"}})});
  const json ann_account = found[0]["ok"]["people"][0]["account"];
  const json invitee = {{"account", ann_account}, {"name", "Ann"}, {"email", "ann@x.test"}, {"role", "editor"}};
  auto shared = run(bob, {cmd("vault_contact_pin", {{"account", ann_account}, {"name", "Ann"}, {"email", "ann@x.test"}, {"verified", true}}),
                          cmd("vault_share", {{"vault", b1}, {"people", {invitee}}})});
  ASSERT_EQ(shared[1], (json{{"ok", {{"ok", true}}}}));
  const Outsider cy = outsider("cy", "Cy");
  auto accepted = run(ann, {cmd("vault_accept", {{"vault", b1}, {"verified", true}}), pin(cy),
                            cmd("vault_members", {{"vault", b1}})});
  ASSERT_EQ(accepted[0], (json{{"ok", nullptr}}));
  const std::string bob_id = accepted[2]["ok"]["owner"];
  ASSERT_FALSE(bob_id.empty()) << accepted[2];

  // Cy signs a list naming herself owner of b1 and Ann an editor, grants Ann
  // an epoch-3 key and signs a deleted vault record; the server lists her
  // list before Bob's.
  const auto ann_pub = cy.account_of("ann");
  auto key = vk::new_vault_key();
  ASSERT_TRUE(key);
  const Member ann_member{ann_pub.accountId, Role::Editor, ann_pub.signPub, ann_pub.kemPub, "Ann", {}};
  auto list = Membership::sign(b1, 5, 3, cy.pub.accountId, {cy.member(Role::Owner), ann_member}, {}, false, cy.keys);
  ASSERT_TRUE(list);
  auto grant = vk::grant(key->view(), b1, 3, ann_pub.accountId, ann_pub.kemPub, cy.pub.accountId, cy.keys);
  ASSERT_TRUE(grant);
  serve_before(*list);
  world_sql("INSERT INTO grants VALUES('s1', ?, 3, ?, ?)",
            {b1, ann_pub.accountId, vault::records::vault_key_grant_to_value(*grant).dump()});

  for (int opening = 0; opening < 2; ++opening) {
    auto later = run(ann, {cmd("vault_members", {{"vault", b1}}), save(b1, nullptr, "opening-" + std::to_string(opening)),
                           cmd("vault_vaults")});
    EXPECT_EQ(later[0]["ok"]["owner"], bob_id) << later[0];
    EXPECT_EQ(later[0]["ok"]["role"], "editor");
    ASSERT_TRUE(later[1].contains("ok")) << later[1];
    bool listed = false;
    for (const auto& v : later[2]["ok"]["vaults"]) listed |= v["id"] == b1 && v["name"] != "Gone";
    EXPECT_TRUE(listed) << later[2];
    if (opening == 0) {
      vault_core::sealed::VaultDetails details;
      auto gone = vk::sign_meta(b1, 99, "Gone", true, 3, key->view(), details, cy.pub.accountId, cy.keys);
      ASSERT_TRUE(gone);
      cy.put_record(*gone);
    }
  }
  // Nothing Ann wrote is sealed under Cy's key.
  const auto epochs = epochs_at(bob.socket, b1);
  ASSERT_FALSE(epochs.empty());
  for (auto e : epochs) EXPECT_NE(e, 3u);
}

TEST_F(InvokeSharingTest, AReplayedOwnListNeverGivesTheNextKeyToARemovedMember) {
  const std::string team = set_up(ann);
  const Outsider bo = outsider("bo", "Bo");
  const Outsider carol = outsider("carol", "Carol");
  auto person = [](const Outsider& o) {
    return json{{"account", vault::records::account_public_to_value(o.pub)}, {"name", o.user},
                {"email", o.user + "@x.test"}, {"role", "editor"}};
  };
  auto shared = run(ann, {pin(bo), pin(carol), cmd("vault_share", {{"vault", team}, {"people", {person(bo), person(carol)}}})});
  ASSERT_EQ(shared[2], (json{{"ok", {{"ok", true}}}}));
  const auto granted_at_share = granted_epochs(bo.agent->socket(), team, bo.pub.accountId);
  ASSERT_FALSE(granted_at_share.empty());
  const std::string v1 = stored_list(team);
  ASSERT_NE(v1.find(bo.pub.accountId), std::string::npos);
  auto removed = run(ann, {cmd("vault_member_remove", {{"vault", team}, {"account", bo.pub.accountId}})});
  ASSERT_EQ(removed[0], (json{{"ok", nullptr}}));

  // The server serves the first list again, the one naming Bo.
  world_sql("UPDATE memberships SET version=1, record=? WHERE vault=?", {v1, team});
  auto later = run(ann, {cmd("vault_members", {{"vault", team}}),
                         cmd("vault_member_remove", {{"vault", team}, {"account", carol.pub.accountId}})});
  for (const auto& m : later[0]["ok"]["members"]) EXPECT_NE(m["account"], bo.pub.accountId) << later[0];
  EXPECT_EQ(granted_epochs(bo.agent->socket(), team, bo.pub.accountId), granted_at_share);
}

TEST_F(InvokeSharingTest, MembersAreGrantedNoKeyThatSealedTheSettings) {
  const std::string team = set_up(ann);
  auto made = run(ann, {save(team, nullptr, "before-sharing")});
  ASSERT_TRUE(made[0].contains("ok")) << made[0];
  const std::string item = made[0]["ok"]["id"];
  const Outsider bo = outsider("bo", "Bo");
  const Outsider carol = outsider("carol", "Carol");
  auto person = [](const Outsider& o) {
    return json{{"account", vault::records::account_public_to_value(o.pub)}, {"name", o.user},
                {"email", o.user + "@x.test"}, {"role", "editor"}};
  };
  // Pinning a contact writes the settings (contacts among them) into Ann's only vault, then she shares it.
  auto shared = run(ann, {pin(bo), pin(carol), cmd("vault_share", {{"vault", team}, {"people", {person(bo)}}})});
  ASSERT_EQ(shared[2], (json{{"ok", {{"ok", true}}}}));
  const auto settings_epochs = epochs_at(ann.socket, team);
  ASSERT_FALSE(settings_epochs.empty());
  const std::uint64_t oldest = settings_epochs.front();

  // Bo holds no key of the epoch the settings were sealed under, yet reads what the vault holds now.
  auto granted = granted_epochs(bo.agent->socket(), team, bo.pub.accountId);
  ASSERT_FALSE(granted.empty());
  for (auto e : granted) EXPECT_GT(e, oldest) << "Bo was granted epoch " << e;
  const auto bo_opens = [&](std::uint64_t epoch) {
    const auto ann_sign = ann_sign_pub(bo);
    ::setenv("AGENT_SOCKET", bo.agent->socket().c_str(), 1);
    auto state = test_support::state_values("s1", 0, false);
    for (const auto& g : (*state)["grants"]) {
      auto grant = vault::records::vault_key_grant_from_value(g);
      if (grant && grant->vault == team && grant->account == bo.pub.accountId && grant->epoch == epoch) {
        return vk::open_grant(*grant, bo.pub.accountId, bo.keys, ann_sign).has_value();
      }
    }
    return false;
  };
  EXPECT_TRUE(bo_opens(granted.back()));
  const auto epochs = epochs_at(bo.agent->socket(), team);
  EXPECT_NE(std::find(epochs.begin(), epochs.end(), granted.back()), epochs.end());

  // A later member gets no such key either; Ann still reads her item.
  auto more = run(ann, {cmd("vault_share", {{"vault", team}, {"people", {person(carol)}}}),
                        cmd("vault_item", {{"vault", team}, {"id", item}})});
  ASSERT_EQ(more[0], (json{{"ok", {{"ok", true}}}}));
  EXPECT_EQ(field(more[1], "password"), "before-sharing");
  for (auto e : granted_epochs(carol.agent->socket(), team, carol.pub.accountId)) EXPECT_GT(e, oldest);
}

// Ann shares the vault holding her settings from one computer while her
// second computer saves into it just before the share (not yet seen by the
// first) and just after (before its own refresh), under the withheld key:
// her computers seal both again under the key Bob holds.
TEST_F(InvokeSharingTest, SavesUnderAWithheldKeyReachTheMemberOnceAnOwnerComputerSeesThem) {
  const std::string family = set_up(ann);
  set_up(bob);
  Person second{dir / "ann-second", ann.socket, ""};
  auto kit = run(second, {cmd("vault_select_server", {{"serverId", "s1"}}),
                          cmd("vault_join", {{"password", ann.phrase}, {"secretKey", ""}})});
  ASSERT_TRUE(kit[1].contains("ok")) << kit[1];
  second.phrase = ann.phrase;
  auto found = run(ann, {cmd("vault_directory", {{"query", "bob"}})});
  const json bob_account = found[0]["ok"]["people"][0]["account"];
  const json invitee = {{"account", bob_account}, {"name", "Bob"}, {"email", "bob@x.test"}, {"role", "editor"}};
  // The settings (the pinned contact among them) are sealed in Family.
  auto pinned = run(ann, {cmd("vault_contact_pin", {{"account", bob_account}, {"name", "Bob"}, {"email", "bob@x.test"}, {"verified", true}})});
  ASSERT_TRUE(pinned[0].contains("ok")) << pinned[0];
  auto titled = [](const std::string& title) {
    return cmd("vault_save", {{"args", {{"vault", nullptr}, {"kind", "login"}, {"fields", {{{"name", "title"}, {"value", title}}}}}}});
  };
  {
    test_support::InvokeProcess first(ann.home.string(), ann.socket);
    test_support::InvokeProcess other(second.home.string(), second.socket);
    ASSERT_TRUE(first.call("vault_unlock", {{"password", ann.phrase}}).contains("ok"));
    ASSERT_TRUE(other.call("vault_unlock", {{"password", ann.phrase}}).contains("ok"));
    json early = titled("Early");
    early["args"]["args"]["vault"] = family;
    ASSERT_TRUE(other.call("vault_save", early["args"]).contains("ok"));
    ASSERT_EQ(first.call("vault_share", {{"vault", family}, {"people", {invitee}}}), (json{{"ok", {{"ok", true}}}}));
    json late = titled("Late");
    late["args"]["args"]["vault"] = family;
    ASSERT_TRUE(other.call("vault_save", late["args"]).contains("ok"));
    // Each of Ann's computers refreshes once.
    ASSERT_TRUE(other.call("vault_refresh").contains("ok"));
    ASSERT_TRUE(first.call("vault_refresh").contains("ok"));
  }
  auto accepted = run(bob, {cmd("vault_accept", {{"vault", family}, {"verified", true}})});
  ASSERT_EQ(accepted[0], (json{{"ok", nullptr}}));

  // Bob reads both, after refresh and after reopening; so do Ann's computers.
  const std::set<std::string> both = {"Early", "Late"};
  auto titles_in = [&](Person& p) {
    auto listed = run(p, {cmd("vault_refresh"), cmd("vault_list")});
    std::set<std::string> out;
    for (const auto& it : listed[1]["ok"]["items"]) {
      if (it["vault"] == family) out.insert(it["title"].get<std::string>());
    }
    return out;
  };
  for (int opening = 0; opening < 2; ++opening) {
    EXPECT_EQ(titles_in(bob), both) << opening;
    EXPECT_EQ(titles_in(ann), both) << opening;
    EXPECT_EQ(titles_in(second), both) << opening;
  }
}

// A fellow member Bob pinned forges a list naming himself owner of Ann's
// vault, with a key and a vault record of his own, served first: Bob's
// computer joined later keeps the owner his account accepted.
TEST_F(InvokeSharingTest, AComputerJoinedLaterKeepsTheOwnerTheAccountAccepted) {
  const std::string team = set_up(ann);
  set_up(bob);
  auto made = run(ann, {save(team, nullptr, "first-secret")});
  ASSERT_TRUE(made[0].contains("ok")) << made[0];
  const std::string item = made[0]["ok"]["id"];
  share_with_bob(team);
  const Outsider ed = outsider("ed", "Ed");
  ASSERT_TRUE(run(bob, {pin(ed)})[0].contains("ok"));

  const auto bob_pub = ed.account_of("bob");
  auto key = vk::new_vault_key();
  ASSERT_TRUE(key);
  const Member bob_member{bob_pub.accountId, Role::Editor, bob_pub.signPub, bob_pub.kemPub, "Bob", {}};
  auto list = Membership::sign(team, 50, 9, ed.pub.accountId, {ed.member(Role::Owner), bob_member}, {}, false, ed.keys);
  ASSERT_TRUE(list);
  auto grant = vk::grant(key->view(), team, 9, bob_pub.accountId, bob_pub.kemPub, ed.pub.accountId, ed.keys);
  ASSERT_TRUE(grant);
  vault_core::sealed::VaultDetails details;
  auto renamed = vk::sign_meta(team, 99, "Renamed by Ed", false, 9, key->view(), details, ed.pub.accountId, ed.keys);
  ASSERT_TRUE(renamed);
  serve_before(*list);
  serve_record_before(*renamed);
  world_sql("INSERT INTO grants VALUES('s1', ?, 9, ?, ?)",
            {team, bob_pub.accountId, vault::records::vault_key_grant_to_value(*grant).dump()});

  Person second = join_with_kit(bob, "bob-second");
  const std::string ann_id = ed.account_of("ann").accountId;
  for (int opening = 0; opening < 2; ++opening) {
    auto later = run(second, {cmd("vault_members", {{"vault", team}}), cmd("vault_vaults"),
                              save(team, item, "bob-" + std::to_string(opening))});
    EXPECT_EQ(later[0]["ok"]["owner"], ann_id) << later[0];
    for (const auto& v : later[1]["ok"]["vaults"]) EXPECT_NE(v["name"], "Renamed by Ed") << v;
    EXPECT_TRUE(later[2].contains("ok")) << later[2];
  }
  for (auto e : epochs_at(ann.socket, team)) EXPECT_NE(e, 9u);

  // The forgery gone, Ann's real list holds there at every opening.
  world_sql("DELETE FROM memberships WHERE vault=?", {"!" + team});
  world_sql("DELETE FROM metas WHERE vault=?", {"!" + team});
  for (int opening = 0; opening < 2; ++opening) {
    auto later = run(second, {cmd("vault_members", {{"vault", team}}), cmd("vault_item", {{"vault", team}, {"id", item}})});
    EXPECT_EQ(later[0]["ok"]["shared"], true) << later[0];
    EXPECT_EQ(later[0]["ok"]["owner"], ann_id);
    EXPECT_EQ(field(later[1], "password"), "bob-1") << later[1];
  }
}

// Served the record from before a deletion, a computer joined later does not
// bring the vault back.
TEST_F(InvokeSharingTest, ADeletedVaultStaysDeletedOnAComputerJoinedLater) {
  set_up(ann);
  auto made = run(ann, {cmd("vault_vault_create", {{"args", {{"name", "Old"}, {"kind", "personal"}, {"color", nullptr}}}})});
  ASSERT_TRUE(made[0].contains("ok")) << made[0];
  const std::string old = made[0]["ok"]["id"];
  auto placed = run(ann, {save(old, nullptr, "old-secret")});
  ASSERT_TRUE(placed[0].contains("ok")) << placed[0];
  const std::string before = world_text("SELECT record FROM metas WHERE vault=?", {old});
  const std::string rev = world_text("SELECT rev FROM metas WHERE vault=?", {old});
  ASSERT_FALSE(before.empty());
  auto deleted = run(ann, {cmd("vault_vault_delete", {{"vault", old}, {"typedName", "Old"}}), cmd("vault_refresh")});
  ASSERT_TRUE(deleted[0].contains("ok")) << deleted[0];

  // The server serves the record from before the deletion again.
  world_sql("UPDATE metas SET rev=?, record=? WHERE vault=?", {rev, before, old});
  Person second = join_with_kit(ann, "ann-second");
  for (Person* p : {&second, &ann}) {
    auto later = run(*p, {cmd("vault_vaults"), cmd("vault_list")});
    for (const auto& v : later[0]["ok"]["vaults"]) EXPECT_NE(v["id"], old) << v;
    for (const auto& it : later[1]["ok"]["items"]) EXPECT_NE(it["vault"], old) << it;
  }
}

// A revocation holds on every computer of the account, one joined later too,
// though the server serves the device record from before it.
TEST_F(InvokeSharingTest, ARecordFromBeforeARevocationUndoesNothing) {
  const std::string mine = set_up(ann);
  Person second = join_with_kit(ann, "ann-second");
  auto wrote = run(second, {cmd("vault_devices"), save(mine, nullptr, "before-revoke")});
  const std::string second_id = wrote[0]["ok"]["thisDevice"];
  ASSERT_TRUE(wrote[1].contains("ok")) << wrote[1];
  const std::string before = wrote[1]["ok"]["id"];
  const std::string unrevoked = world_text("SELECT record FROM devices WHERE device_id=?", {second_id});
  ASSERT_FALSE(unrevoked.empty());
  const auto revoked_at = [&](const json& devices) {
    for (const auto& d : devices["ok"]["devices"]) {
      if (d["deviceId"] == second_id) return d["revokedAt"];
    }
    return json("(not listed)");
  };

  // The second computer stays open, as a revoked device that ignores its revocation would.
  test_support::InvokeProcess open_second(second.home.string(), second.socket);
  ASSERT_TRUE(open_second.call("vault_unlock", {{"password", second.phrase}}).contains("ok"));

  // The session that revoked it shows it revoked at once.
  auto revoked = run(ann, {cmd("vault_revoke_device", {{"deviceId", second_id}}), cmd("vault_devices")});
  ASSERT_EQ(revoked[0], (json{{"ok", nullptr}}));
  EXPECT_TRUE(revoked_at(revoked[1]).is_number()) << revoked[1];

  // The server serves the record from before the revocation; the revoked computer saves again.
  world_sql("UPDATE devices SET record=? WHERE device_id=?", {unrevoked, second_id});
  const json again = open_second.call("vault_save", save(mine, nullptr, "after-revoke")["args"]);
  ASSERT_TRUE(again.contains("ok")) << again;
  const std::string after = again["ok"]["id"];
  Person third = join_with_kit(ann, "ann-third");
  for (Person* p : {&ann, &third}) {
    auto seen = run(*p, {cmd("vault_devices"), cmd("vault_list")});
    EXPECT_TRUE(revoked_at(seen[0]).is_number()) << seen[0];
    bool kept = false;
    for (const auto& it : seen[1]["ok"]["items"]) {
      kept |= it["id"] == before;
      EXPECT_NE(it["id"], after) << it;
    }
    EXPECT_TRUE(kept) << seen[1];
  }
}

// A share whose re-sealing under the new key stops part-way says the vault
// is shared only in part; sharing again finishes, and the member reads all.
TEST_F(InvokeSharingTest, AShareThatStopsWhileSealingAgainSaysSoAndFinishesWhenRepeated) {
  const std::string family = set_up(ann);
  set_up(bob);
  std::string csv = "title,username,password\n";
  for (int i = 0; i < 150; ++i) csv += "Site " + std::to_string(i) + ",ann,pw" + std::to_string(i) + "\n";
  auto found = run(ann, {cmd("vault_import_csv", {{"text", csv}}), cmd("vault_directory", {{"query", "bob"}})});
  ASSERT_EQ(found[0]["ok"]["imported"], 150) << found[0];
  const json bob_account = found[1]["ok"]["people"][0]["account"];
  const json invitee = {{"account", bob_account}, {"name", "Bob"}, {"email", "bob@x.test"}, {"role", "editor"}};
  auto pinned = run(ann, {cmd("vault_contact_pin", {{"account", bob_account}, {"name", "Bob"}, {"email", "bob@x.test"}, {"verified", true}})});
  ASSERT_TRUE(pinned[0].contains("ok")) << pinned[0];

  // The settings' copy and their removal go out first, then the 150 items in
  // batches of 100 to each of the vault's two places: the second batch to the
  // first place and the first to the second are refused.
  const json share = cmd("vault_share", {{"vault", family}, {"people", {invitee}}});
  {
    test_support::InvokeProcess sharing(ann.home.string(), ann.socket);
    ASSERT_TRUE(sharing.call("vault_unlock", {{"password", ann.phrase}}).contains("ok"));
    world({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "status"}, {"status", 503}, {"error", "Busy."},
           {"skip", 4}, {"times", 2}});
    EXPECT_EQ(sharing.call("vault_share", share["args"]),
              (json{{"error", "\"Personal\" is shared only in part: 100 of 150 items were sealed again under its new "
                              "key. Busy. Share again to finish."}}));
  }
  auto again = run(ann, {share});
  ASSERT_EQ(again[0], (json{{"ok", {{"ok", true}}}}));
  auto accepted = run(bob, {cmd("vault_accept", {{"vault", family}, {"verified", true}}), cmd("vault_list")});
  ASSERT_EQ(accepted[0], (json{{"ok", nullptr}}));
  std::size_t seen = 0;
  for (const auto& it : accepted[1]["ok"]["items"]) seen += it["vault"] == family;
  EXPECT_EQ(seen, 150u);
}

// Ed, an editor Ann removes, seals under the old key a change of her Router and
// a new item at the counter he used before the removal; neither counts for
// Ann, on her first computer or on one joined later.
TEST_F(InvokeSharingTest, ARemovedEditorWritesNothingAtACounterHeUsedBefore) {
  const std::string team = set_up(ann);
  const Outsider ed = outsider("ed", "Ed");
  auto ed_key = vault_core::SoftwareDeviceKey::generate("edd0dece");
  ASSERT_TRUE(ed_key);
  auto ed_record = vault_core::DeviceRecord::certify(ed.keys, "edd0dece", ed.pub.accountId, ed_key->public_key(),
                                                     "ed's laptop", "linux", vault::state::now_ms());
  ASSERT_TRUE(ed_record);
  ed.send({{"type", "vault_device_put"}, {"device", vault::records::device_record_to_value(*ed_record)}});
  const json invitee = {{"account", vault::records::account_public_to_value(ed.pub)}, {"name", "Ed"},
                        {"email", "ed@x.test"}, {"role", "editor"}};
  auto shared = run(ann, {pin(ed), cmd("vault_share", {{"vault", team}, {"people", {invitee}}})});
  ASSERT_EQ(shared[1], (json{{"ok", {{"ok", true}}}}));

  // Ed's key of the vault, from his grant.
  const auto ann_sign = ann_sign_pub(ed);
  ::setenv("AGENT_SOCKET", ed.agent->socket().c_str(), 1);
  auto state = test_support::state_values("s1", 0, false);
  ASSERT_TRUE(state);
  std::optional<vault_core::SecureBytes> key;
  std::uint64_t epoch = 0;
  for (const auto& g : (*state)["grants"]) {
    auto grant = vault::records::vault_key_grant_from_value(g);
    if (!grant || grant->vault != team || grant->account != ed.pub.accountId) continue;
    if (auto opened = vk::open_grant(*grant, ed.pub.accountId, ed.keys, ann_sign)) {
      key = std::move(*opened);
      epoch = grant->epoch;
    }
  }
  ASSERT_TRUE(key);
  const auto seal = [&](const std::string& item, std::vector<std::string> parents, const std::string& password,
                        std::uint64_t counter) {
    vault_core::Stamp stamp{vault::state::now_ms(), 0, "edd0dece"};
    vault_core::Item it;
    it.kind = vault_core::item::Kind::Login;
    it.set("title", item == "new" ? "Ed's" : "Router", std::nullopt, stamp);
    it.set("password", password, std::nullopt, stamp);
    vault_core::Payload payload{1, std::move(parents), stamp, false, std::move(it)};
    const std::string id = item == "new" ? "0e0e0e0e-0000-4000-8000-00000000000" + std::to_string(counter) : item;
    auto envelope = vault_core::revision::seal(
        {team, id, key->view(), vault_core::as_bytes("0123456789abcdef0123456789abcdef"), payload, epoch, counter}, *ed_key);
    ASSERT_TRUE(envelope) << envelope.error().text();
    ::setenv("AGENT_SOCKET", ed.agent->socket().c_str(), 1);
    EXPECT_TRUE(vault::sync::agent_push("s1", {vault::records::envelope_to_value(*envelope)}));
  };
  // Ed writes once as an editor; then Ann saves her Router and removes him.
  seal("new", {}, "ed-before", 1);
  auto router = run(ann, {save(team, nullptr, "ann-secret")});
  ASSERT_TRUE(router[0].contains("ok")) << router[0];
  const std::string item = router[0]["ok"]["id"];
  auto heads = run(ann, {cmd("vault_item", {{"vault", team}, {"id", item}}),
                         cmd("vault_member_remove", {{"vault", team}, {"account", ed.pub.accountId}})});
  ASSERT_EQ(heads[1], (json{{"ok", nullptr}}));
  const std::vector<std::string> router_heads = heads[0]["ok"]["heads"];

  // Under the old key, at the counter he used: a change of Router and a new item.
  seal(item, router_heads, "ed-password", 1);
  seal("new", {}, "ed-after", 1);
  Person second = join_with_kit(ann, "ann-second");
  for (Person* p : {&ann, &second}) {
    auto seen = run(*p, {cmd("vault_item", {{"vault", team}, {"id", item}}), cmd("vault_list")});
    EXPECT_EQ(field(seen[0], "password"), "ann-secret") << seen[0];
    int eds = 0;
    for (const auto& it : seen[1]["ok"]["items"]) eds += it["title"] == "Ed's";
    EXPECT_LE(eds, 1) << seen[1];
  }
}

}  // namespace invoke_sharing_test

namespace invoke_sharing_test {
namespace {

// An editor whose app the test plays: his device, his key of the vault, and
// revisions he seals as he likes.
struct ForgingEditor {
  Outsider who;
  vault_core::SoftwareDeviceKey key;
  std::string vault;
  std::optional<vault_core::SecureBytes> vault_key;
  std::uint64_t epoch = 0;

  // Pushes a change of Router: every field stamped `ms` by his device, with
  // the history given.
  void push(const std::string& item, std::vector<std::string> parents, const std::string& password, std::uint64_t ms,
            std::uint64_t counter, std::vector<vault_core::HistoryEntry> history = {}) {
    vault_core::Stamp stamp{ms, 0, key.device_id()};
    vault_core::Item it;
    it.kind = vault_core::item::Kind::Login;
    it.set("title", "Router", std::nullopt, stamp);
    it.set("password", password, std::nullopt, stamp);
    it.history = std::move(history);
    vault_core::Payload payload{1, std::move(parents), stamp, false, std::move(it)};
    auto envelope = vault_core::revision::seal(
        {vault, item, vault_key->view(), vault_core::as_bytes("0123456789abcdef0123456789abcdef"), payload, epoch, counter},
        key);
    ASSERT_TRUE(envelope) << envelope.error().text();
    ::setenv("AGENT_SOCKET", who.agent->socket().c_str(), 1);
    EXPECT_TRUE(vault::sync::agent_push("s1", {vault::records::envelope_to_value(*envelope)}));
  }
};

class InvokeEditorTest : public InvokeSharingTest {
 protected:
  // Ed, an editor of Ann's `vault`, with his device on the server.
  std::unique_ptr<ForgingEditor> editor(const std::string& vault) {
    Outsider ed = outsider("ed", "Ed");
    auto key = vault_core::SoftwareDeviceKey::generate("edd0dece");
    EXPECT_TRUE(key);
    auto record = vault_core::DeviceRecord::certify(ed.keys, "edd0dece", ed.pub.accountId, key->public_key(),
                                                    "ed's laptop", "linux", vault::state::now_ms());
    EXPECT_TRUE(record);
    ed.send({{"type", "vault_device_put"}, {"device", vault::records::device_record_to_value(*record)}});
    const json invitee = {{"account", vault::records::account_public_to_value(ed.pub)}, {"name", "Ed"},
                          {"email", "ed@x.test"}, {"role", "editor"}};
    auto shared = run(ann, {pin(ed), cmd("vault_share", {{"vault", vault}, {"people", {invitee}}})});
    EXPECT_EQ(shared[1], (json{{"ok", {{"ok", true}}}}));
    const auto ann_sign = ann_sign_pub(ed);
    auto out = std::make_unique<ForgingEditor>(ForgingEditor{std::move(ed), std::move(*key), vault, std::nullopt, 0});
    ::setenv("AGENT_SOCKET", out->who.agent->socket().c_str(), 1);
    auto state = test_support::state_values("s1", 0, false);
    EXPECT_TRUE(state);
    if (!state) return out;
    for (const auto& g : (*state)["grants"]) {
      auto grant = vault::records::vault_key_grant_from_value(g);
      if (!grant || grant->vault != vault || grant->account != out->who.pub.accountId) continue;
      if (auto opened = vk::open_grant(*grant, out->who.pub.accountId, out->who.keys, ann_sign)) {
        out->vault_key = std::move(*opened);
        out->epoch = grant->epoch;
      }
    }
    EXPECT_TRUE(out->vault_key);
    return out;
  }
  static std::vector<std::string> history_of(const json& item_answer) {
    std::vector<std::string> out;
    for (const auto& h : item_answer["ok"]["history"]) out.push_back(h["value"]);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(InvokeEditorTest, AChangeStampedYearsAheadWithNoHistoryErasesNothingAndSetsNoPace) {
  const std::string team = set_up(ann);
  auto ed = editor(team);
  ASSERT_TRUE(ed->vault_key);
  auto router = run(ann, {save(team, nullptr, "ann-1")});
  ASSERT_TRUE(router[0].contains("ok")) << router[0];
  const std::string item = router[0]["ok"]["id"];
  auto second = run(ann, {save(team, item, "ann-2"), cmd("vault_item", {{"vault", team}, {"id", item}})});
  ASSERT_TRUE(second[0].contains("ok")) << second[0];
  const std::vector<std::string> heads = second[1]["ok"]["heads"];

  // Ed's change, ten years ahead, keeps none of the history.
  constexpr std::uint64_t kTenYears = 3650ull * 86400000;
  ed->push(item, heads, "ed-password", vault::state::now_ms() + kTenYears, 1);
  Person later = join_with_kit(ann, "ann-second");
  for (Person* p : {&ann, &later}) {
    auto seen = run(*p, {cmd("vault_item", {{"vault", team}, {"id", item}})});
    EXPECT_EQ(field(seen[0], "password"), "ed-password") << seen[0];
    EXPECT_EQ(history_of(seen[0]), (std::vector<std::string>{"ann-1", "ann-2"})) << seen[0];
  }

  // Ann's next save keeps to her clock and keeps every earlier value.
  auto third = run(ann, {save(team, item, "ann-3"), cmd("vault_item", {{"vault", team}, {"id", item}})});
  ASSERT_TRUE(third[0].contains("ok")) << third[0];
  EXPECT_EQ(field(third[1], "password"), "ann-3") << third[1];
  EXPECT_LT(third[1]["ok"]["updated"].get<std::uint64_t>(), vault::state::now_ms() + 86400000) << third[1];
  EXPECT_EQ(history_of(third[1]), (std::vector<std::string>{"ann-1", "ann-2", "ed-password"})) << third[1];
}

}  // namespace
}  // namespace invoke_sharing_test

namespace invoke_sharing_test {
namespace {

// The lines of `status` that say a place holds less of this computer's revisions.
std::vector<std::string> held_less(const json& status) {
  std::vector<std::string> out;
  for (const auto& line : status["ok"]["refused"]) {
    if (line.get<std::string>().find("holds this computer's revisions") != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST_F(InvokeSharingTest, AWithheldNewestSaveOfThisComputerIsReported) {
  const std::string team = set_up(ann);
  set_up(bob);
  share_with_bob(team);
  auto made = run(ann, {save(team, nullptr, "ann-1")});
  ASSERT_TRUE(made[0].contains("ok")) << made[0];
  const std::string item = made[0]["ok"]["id"];
  auto next = run(ann, {save(team, item, "ann-2"), cmd("vault_item", {{"vault", team}, {"id", item}})});
  ASSERT_EQ(field(next[1], "password"), "ann-2") << next[1];
  const std::string newest = next[1]["ok"]["heads"][0];
  const std::string counter =
      world_text("SELECT json_extract(record, '$.counter') FROM revisions WHERE scope='s1' AND rev=?", {newest});
  ASSERT_FALSE(counter.empty());
  // The server drops it; Ann's computer kept no other copy.
  world_sql("DELETE FROM revisions WHERE scope='s1' AND rev=?", {newest});
  auto seen = run(ann, {cmd("vault_diagnostics"), cmd("vault_status")});
  const json gap = {{"deviceId", seen[0]["ok"]["deviceId"]}, {"vault", team}, {"missing", {std::stoull(counter)}}};
  const json gaps = seen[0]["ok"]["gaps"];
  EXPECT_NE(std::find(gaps.begin(), gaps.end(), gap), gaps.end()) << seen[0];
  const auto lines = held_less(seen[1]);
  ASSERT_EQ(lines.size(), 1u) << seen[1];
  EXPECT_NE(lines[0].find("only up to counter " + std::to_string(std::stoull(counter) - 1)), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("this computer no longer holds them"), std::string::npos) << lines[0];
}

TEST_F(InvokeSharingTest, ARevisionAPlaceDroppedIsSentAgainFromTheCopyHeldHere) {
  const std::string own = set_up(ann);
  auto made = run(ann, {save(own, nullptr, "ann-1")});
  ASSERT_TRUE(made[0].contains("ok")) << made[0];
  const std::string item = made[0]["ok"]["id"];
  auto next = run(ann, {save(own, item, "ann-2"), cmd("vault_item", {{"vault", own}, {"id", item}})});
  const std::string newest = next[1]["ok"]["heads"][0];
  const std::string count = "SELECT count(*) FROM revisions WHERE scope=? AND rev=?";
  ASSERT_EQ(world_text(count, {"s1", newest}), "1");
  ASSERT_EQ(world_text("SELECT count(*) FROM revisions WHERE scope LIKE 'local@%' AND rev=?", {newest}), "1");
  world_sql("DELETE FROM revisions WHERE scope='s1' AND rev=?", {newest});

  // Reopened, the computer reads the copy kept on it and gives the server its save again.
  auto seen = run(ann, {cmd("vault_status"), cmd("vault_diagnostics")});
  const auto lines = held_less(seen[0]);
  ASSERT_EQ(lines.size(), 1u) << seen[0];
  EXPECT_NE(lines[0].find("sent again"), std::string::npos) << lines[0];
  EXPECT_EQ(seen[1]["ok"]["gaps"], json::array()) << seen[1];
  EXPECT_EQ(world_text(count, {"s1", newest}), "1");
  // Once it holds them again, nothing more is said.
  auto again = run(ann, {cmd("vault_status")});
  EXPECT_TRUE(held_less(again[0]).empty()) << again[0];
}

}  // namespace
}  // namespace invoke_sharing_test
