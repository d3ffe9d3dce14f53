// Answers of saves that were kept in part or whose outcome is unknown,
// through the dispatcher against the development agent: they say what was
// kept, and a retry adds no copies.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "unlocked_app.hpp"
#include "vault/state/agent.hpp"

namespace partial_saves_test {

namespace {

using test_support::UnlockedApp;
using Json = vault::Json;

class PartialSaves : public UnlockedApp {
 protected:
  // The vaults where an item titled `title` is live.
  std::vector<std::string> live_in(const std::string& title) {
    std::vector<std::string> out;
    with_vault([&](vault::state::UnlockedVault& v) {
      for (const auto& vault : vault_core::session::session_vault_ids(v.session())) {
        for (const auto& e : v.session().items(vault)) {
          if (!e.resolved.deleted && e.resolved.item.title() == title) out.push_back(vault);
        }
      }
    });
    return out;
  }
};

// An import whose second batch of 100 fails: the answer says what was kept,
// and importing the same file again adds only the rest.
TEST_F(PartialSaves, AnImportKeptInPartIsTakenUpWithoutCopies) {
  install(fresh({{"a1", "Personal"}}));
  std::string csv = "title,username,password\n";
  for (int i = 0; i < 150; ++i) csv += "Site " + std::to_string(i) + ",ann,pw" + std::to_string(i) + "\n";
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "status"}, {"status", 503},
                 {"error", "Busy."}, {"skip", 1}, {"times", 1}});
  EXPECT_EQ(call("vault_import_csv", {{"text", csv}}),
            fails("Imported only in part: 100 of 150 items were saved. Busy. Import the same file again to add the "
                  "rest: the items already saved are skipped."));
  auto again = ok("vault_import_csv", {{"text", csv}});
  EXPECT_EQ(again["imported"], 50);
  EXPECT_EQ(again["skipped"], 100);
  ok("vault_refresh");
  std::set<std::string> titles;
  std::size_t live = 0;
  with_vault([&](vault::state::UnlockedVault& v) {
    for (const auto& e : v.session().items("a1")) {
      if (e.resolved.deleted || e.resolved.item.kind != vault_core::item::Kind::Login) continue;
      ++live;
      titles.insert(std::string(e.resolved.item.title()));
    }
  });
  EXPECT_EQ(live, 150u);
  EXPECT_EQ(titles.size(), 150u);
}

// A save whose push and its re-sending time out may have been stored: the
// answer says so.
TEST_F(PartialSaves, ASaveOfUnknownOutcomeSaysSo) {
  install(fresh({{"a1", "Personal"}}));
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "slow"}, {"delayMs", 11000}, {"times", 2}});
  auto [good, text] = call("vault_save", {{"args",
                                           {{"vault", "a1"},
                                            {"item", nullptr},
                                            {"kind", "login"},
                                            {"fields", Json::array({{{"name", "title"}, {"value", "Mail"}}})}}}});
  EXPECT_FALSE(good);
  EXPECT_TRUE(text.starts_with("Perhaps not saved: The Telvar agent did not answer")) << text;
  EXPECT_TRUE(text.ends_with(" Refresh to see whether it arrived before trying again.")) << text;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ok("vault_refresh");
  EXPECT_EQ(live_in("Mail"), std::vector<std::string>{"a1"});
}

// An agent that closes the connection without an answer may have stored the
// push: the answer says so, not that the agent's answer was malformed.
TEST_F(PartialSaves, AnAgentGoneMidPushIsAnUnknownOutcome) {
  install(fresh({{"a1", "Personal"}}));
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "raw"}, {"raw", ""}, {"times", 2}});
  auto [good, text] = call("vault_save", {{"args",
                                           {{"vault", "a1"},
                                            {"item", nullptr},
                                            {"kind", "login"},
                                            {"fields", Json::array({{{"name", "title"}, {"value", "Mail"}}})}}}});
  EXPECT_FALSE(good);
  EXPECT_EQ(text, "Perhaps not saved: The Telvar agent did not answer: it closed the connection. Refresh to see whether "
                  "it arrived before trying again.");
}

// A push that timed out is sent once more; the save is taken once.
TEST_F(PartialSaves, APushSentAgainIsStoredOnce) {
  install(fresh({{"a1", "Personal"}}));
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "slow"}, {"delayMs", 11000}, {"times", 1}});
  ok("vault_save", {{"args",
                     {{"vault", "a1"},
                      {"item", nullptr},
                      {"kind", "login"},
                      {"fields", Json::array({{{"name", "title"}, {"value", "Mail"}}})}}}});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ok("vault_refresh");
  EXPECT_EQ(live_in("Mail"), std::vector<std::string>{"a1"});
  auto held = vault::state::agent_state("s1").read();
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(held->revisions.size(), 1u);
}

// Deleting a vault kept on two servers when the second refuses: the first
// already holds the vault as deleted, so the answer says so and names the
// backup written first; trying again finishes.
TEST_F(PartialSaves, ADeleteOneServerRefusedSaysWhatHappened) {
  agent.control({{"op", "server_put"}, {"id", "s2"}, {"url", "https://two.test"}, {"label", "Two"}, {"connected", true}});
  auto v = test_support::make_vault("s1");
  test_support::add_vault(v, "a1", "Personal");
  test_support::add_vault(v, "b2", "Work", std::vector<std::string>{"https://one.test", "https://two.test"});
  ASSERT_TRUE(vault::state::agent_server_send("s2", test_support::account_put_frame(v)));
  install(std::move(v));
  save({test_support::login("b2", "Bank", "ann", "pw")});
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/request"}, {"frameType", "vault_vault_put"}, {"kind", "refuse"},
                 {"error", "Two refuses."}, {"skip", 1}, {"times", 1}});
  auto [good, text] = call("vault_vault_delete", {{"vault", "b2"}, {"typedName", "Work"}});
  EXPECT_FALSE(good);
  const std::string head = "Deleted from some of its servers only: Two refuses. Try again to finish. The backup written first is ";
  ASSERT_TRUE(text.starts_with(head)) << text;
  const std::string backup = text.substr(head.size(), text.size() - head.size() - 1);
  EXPECT_TRUE(std::filesystem::exists(backup)) << backup;

  auto done = ok("vault_vault_delete", {{"vault", "b2"}, {"typedName", "Work"}});
  EXPECT_TRUE(std::filesystem::exists(done["backup"].get<std::string>()));
  EXPECT_TRUE(std::filesystem::exists(backup));
}

// Making a key an item of its own when the entry's change is refused: the new
// item is withdrawn, so the secret is in one live item only.
TEST_F(PartialSaves, AKeyMoveWhoseEntryChangeFailsLeavesOneLiveCopy) {
  install(fresh({{"a1", "Personal"}}));
  const std::string id = ok("vault_save", {{"args",
                                            {{"vault", "a1"},
                                             {"item", nullptr},
                                             {"kind", "login"},
                                             {"fields", Json::array({{{"name", "title"}, {"value", "Shop"}},
                                                                     {{"name", "section:k1:label"}, {"value", "Pay"}},
                                                                     {{"name", "section:k1:value"}, {"value", "sk_1"}}})}}}})["id"];
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "status"}, {"status", 503},
                 {"error", "Busy."}, {"skip", 1}, {"times", 1}});
  EXPECT_EQ(call("vault_move_section", {{"vault", "a1"}, {"id", id}, {"section", "k1"}}), fails("Not saved: Busy."));
  ok("vault_refresh");
  std::size_t holding = 0;
  with_vault([&](vault::state::UnlockedVault& v) {
    for (const auto& e : v.session().items("a1")) {
      if (e.resolved.deleted) continue;
      for (const auto& [name, field] : e.resolved.item.fields) holding += field.v.view() == "sk_1";
    }
  });
  EXPECT_EQ(holding, 1u);
}

}  // namespace

}  // namespace partial_saves_test
