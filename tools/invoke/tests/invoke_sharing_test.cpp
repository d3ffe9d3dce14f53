// Two people sharing a vault through telvar-invoke: each has a HOME folder and
// a development agent of their own, both agents on one world. Every run is a
// new process that unlocks first, so each run reads the server's state again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../src/tests/dev_agent.hpp"
#include "../../../vault-native/tests/test_session.hpp"
#include "invoke_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Person {
  fs::path home;
  std::string socket;
  std::string phrase;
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
  EXPECT_EQ(bob_id, bob_account["accountId"]);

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
