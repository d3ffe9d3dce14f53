// Moving an item into another vault when a push fails: through the
// dispatcher against the development agent, the item ends live exactly once,
// in the vault it came from, once the server's copy is read again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "unlocked_app.hpp"

namespace move_across_vaults_test {

namespace {

using test_support::UnlockedApp;
using Json = vault::Json;

class MoveAcrossVaults : public UnlockedApp {
 protected:
  // (vault, deleted) of every item titled `title`, as the session holds them.
  std::vector<std::pair<std::string, bool>> copies(const std::string& title) {
    std::vector<std::pair<std::string, bool>> out;
    with_vault([&](vault::state::UnlockedVault& v) {
      for (const char* vault : {"a1", "b2"}) {
        for (const auto& e : v.session().items(vault)) {
          if (e.resolved.item.title() == title) out.emplace_back(vault, e.resolved.deleted);
        }
      }
    });
    return out;
  }
  std::vector<std::string> live_in(const std::string& title) {
    std::vector<std::string> out;
    for (const auto& [vault, deleted] : copies(title)) {
      if (!deleted) out.push_back(vault);
    }
    return out;
  }

  // The push of the copy is taken, the push after it fails.
  void second_push_fails(const std::string& source, const std::string& target) {
    install(fresh({{"a1", "Personal"}, {"b2", "Work"}}));
    const std::string id = save({test_support::login(source, "Bank", "ann", "pw")}).front();
    agent.control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "status"}, {"status", 503},
                   {"error", "The server is busy."}, {"skip", 1}, {"times", 1}});

    EXPECT_EQ(call("vault_move_item", {{"vault", source}, {"id", id}, {"target", target}}),
              fails("Not saved: The server is busy."));
    EXPECT_EQ(live_in("Bank"), std::vector<std::string>{source});
    ok("vault_refresh");
    EXPECT_EQ(live_in("Bank"), std::vector<std::string>{source});
  }

  // The target vault is kept only on a server the agent no longer lists.
  void target_server_gone(const std::string& source, const std::string& target) {
    auto v = test_support::make_vault("s1");
    test_support::add_vault(v, source, "Personal");
    test_support::add_vault(v, target, "Far", std::vector<std::string>{"https://gone.test"});
    install(std::move(v));
    const std::string id = save({test_support::login(source, "Mail", "ann", "pw")}).front();

    EXPECT_EQ(call("vault_move_item", {{"vault", source}, {"id", id}, {"target", target}}),
              fails("Not saved: This Mac cannot reach any of the places this vault is kept. Connect to one of its "
                    "servers first."));
    ok("vault_refresh");
    EXPECT_EQ(live_in("Mail"), std::vector<std::string>{source});
    EXPECT_EQ(copies("Mail").size(), 1u);
  }
};

TEST_F(MoveAcrossVaults, SecondPushFailsWithTheSourceFirstInIdOrder) { second_push_fails("a1", "b2"); }
TEST_F(MoveAcrossVaults, SecondPushFailsWithTheTargetFirstInIdOrder) { second_push_fails("b2", "a1"); }
TEST_F(MoveAcrossVaults, IntoAVaultWhoseServerIsGoneSourceFirst) { target_server_gone("a1", "b2"); }
TEST_F(MoveAcrossVaults, IntoAVaultWhoseServerIsGoneTargetFirst) { target_server_gone("b2", "a1"); }

TEST_F(MoveAcrossVaults, AMoveThatWorksStillMoves) {
  install(fresh({{"a1", "Personal"}, {"b2", "Work"}}));
  const std::string id = save({test_support::login("a1", "Shop", "ann", "pw")}).front();
  auto moved = ok("vault_move_item", {{"vault", "a1"}, {"id", id}, {"target", "b2"}});
  EXPECT_EQ(moved["vault"], "b2");
  ok("vault_refresh");
  EXPECT_EQ(live_in("Shop"), std::vector<std::string>{"b2"});
}

// The agent stores the removal from the old vault only after the time-out,
// and the removal sent again times out too: the outcome is unknown, so the
// copy stays and the answer says where the item is; once the servers are read
// again it is live exactly once.
TEST_F(MoveAcrossVaults, ARemovalWhoseOutcomeIsUnknownKeepsTheCopy) {
  install(fresh({{"a1", "Personal"}, {"b2", "Work"}}));
  const std::string id = save({test_support::login("a1", "Bank", "ann", "pw")}).front();
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "slow"}, {"delayMs", 12000},
                 {"skip", 1}, {"times", 2}});

  auto [good, text] = call("vault_move_item", {{"vault", "a1"}, {"id", id}, {"target", "b2"}});
  EXPECT_FALSE(good);
  EXPECT_TRUE(text.starts_with("The item was copied to \"Work\" but is still in \"Personal\" too: The Telvar agent "
                               "did not answer"))
      << text;
  EXPECT_EQ(live_in("Bank"), (std::vector<std::string>{"a1", "b2"}));
  // The removal did reach the server after all.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ok("vault_refresh");
  EXPECT_EQ(live_in("Bank"), std::vector<std::string>{"b2"});
}

// A removal that timed out is sent once more and taken; the place stores it
// once however many times it came.
TEST_F(MoveAcrossVaults, ARemovalSentAgainAfterATimeOutCompletesTheMove) {
  install(fresh({{"a1", "Personal"}, {"b2", "Work"}}));
  const std::string id = save({test_support::login("a1", "Bank", "ann", "pw")}).front();
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "slow"}, {"delayMs", 11000},
                 {"skip", 1}, {"times", 1}});
  ok("vault_move_item", {{"vault", "a1"}, {"id", id}, {"target", "b2"}});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ok("vault_refresh");
  EXPECT_EQ(live_in("Bank"), std::vector<std::string>{"b2"});
  EXPECT_EQ(copies("Bank").size(), 2u);
}

// A withdrawn copy is deleted, never purged: it can still be restored.
TEST_F(MoveAcrossVaults, AWithdrawnCopyIsNotPurged) {
  install(fresh({{"a1", "Personal"}, {"b2", "Work"}}));
  const std::string id = save({test_support::login("a1", "Bank", "ann", "pw")}).front();
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "status"}, {"status", 503},
                 {"error", "The server is busy."}, {"skip", 1}, {"times", 1}});
  EXPECT_EQ(call("vault_move_item", {{"vault", "a1"}, {"id", id}, {"target", "b2"}}),
            fails("Not saved: The server is busy."));
  ok("vault_refresh");
  EXPECT_EQ(live_in("Bank"), std::vector<std::string>{"a1"});
  with_vault([](vault::state::UnlockedVault& v) {
    ASSERT_EQ(v.session().items("b2").size(), 1u);
    for (const auto& e : v.session().items("b2")) {
      EXPECT_TRUE(e.resolved.deleted);
      EXPECT_EQ(e.resolved.item.title(), "Bank");
    }
  });
}

}  // namespace

}  // namespace move_across_vaults_test
