// Agent-access and captured-login commands through the dispatcher, against
// the development agent's queues.
#include <string>

#include "tests/vault_fixture.hpp"
#include "unlocked_app.hpp"
#include "vault/chat/agent_access.hpp"

namespace agent_access_commands_test {

namespace {

// Drives the fill-request, approval and captured-login commands and checks both their answers and
// what reached the development agent. Tests plant requests or captures with agent.control, call
// the command, then read the agent's log or the unlocked vault to see the effect. Each test starts
// locked and installs a vault when it needs one.
class AgentAccessCommands : public test_support::UnlockedApp {
 protected:
  // Approvals are remembered outside the vault object, so they are cleared here; otherwise a later
  // test could find this one's chats.
  void TearDown() override {
    vault::chat::clear_agent_chats_for_tests();
    UnlockedApp::TearDown();
  }
  // Picks the bodies posted to the fill-result path out of the agent's log, in log order. The log
  // is held in a named variable so that the entries stay alive during the loop.
  std::vector<Json> fill_results() {
    std::vector<Json> out;
    const Json log = agent.control({{"op", "log"}});
    for (const auto& e : log["entries"])
      if (e["path"] == "/api/vault/fill-result") out.push_back(e["body"]);
    return out;
  }
};

TEST_F(AgentAccessCommands, RequestsDeclinesAndApprovals) {
  // Nothing waiting: an empty list even while locked.
  EXPECT_EQ(ok("vault_fill_requests"), (Json{{"requests", Json::array()}}));
  agent.control({{"op", "fill_add"}, {"fill", {{"requestId", "r1"}, {"chatId", "c1"}, {"site", "shop.example"},
                                               {"field", "password"}, {"app", "Terminal"}}}});
  // The same command that answered an empty list while locked now fails, because a request is
  // waiting.
  EXPECT_EQ(call("vault_fill_requests", Json::object()), fails("The vault is locked."));
  EXPECT_EQ(ok("vault_agent_access")["recent"], Json::array());

  install(fresh({{"a1", "Personal"}}));
  auto list = ok("vault_fill_requests");
  ASSERT_EQ(list["requests"].size(), 1u);
  EXPECT_EQ(list["requests"][0]["requestId"], "r1");
  // The fresh vault holds no login for shop.example, so the request is listed without a candidate.
  EXPECT_EQ(list["requests"][0]["candidates"], Json::array());

  EXPECT_EQ(call("vault_fill_approve", Json{{"requestId", "r1"}, {"vault", "a1"}, {"item", "nope"},
                                            {"confirmedTwice", false}, {"allow", false}}),
            fails("That login cannot answer this request."));
  EXPECT_FALSE(call("vault_fill_approve", Json{{"requestId", "r1"}, {"vault", "a1"}, {"item", "x"}}).first);
  // Neither failed approval sent anything to the agent, so r1 is still waiting and can be declined
  // next.
  EXPECT_TRUE(fill_results().empty());

  EXPECT_EQ(ok("vault_fill_decline", Json{{"requestId", "r1"}}), Json(nullptr));
  auto sent = fill_results();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error"], "The person said no in Telvar Vault. Do not ask again in this turn.");
  EXPECT_EQ(ok("vault_fill_requests"), (Json{{"requests", Json::array()}}));

  // Revoking a chat removes its approvals; an unknown chat answers null too.
  vault::chat::remember_agent_approval("c1", vault::chat::AgentApproval{"Chat", "a1", "i1", vault::state::now_ms() + 60'000});
  EXPECT_EQ(ok("vault_agent_access")["allowed"].size(), 1u);
  EXPECT_EQ(ok("vault_agent_revoke", Json{{"chatId", "c1"}}), Json(nullptr));
  EXPECT_EQ(ok("vault_agent_revoke", Json{{"chatId", "c1"}}), Json(nullptr));
  EXPECT_EQ(ok("vault_agent_access")["allowed"], Json::array());
}

TEST_F(AgentAccessCommands, CapturedLoginSaved) {
  install(fresh({{"a1", "Personal"}}));
  // The address has a www prefix and a path, and the username has spaces around it; the saved item
  // must hold "shop.example" and "ann".
  agent.control({{"op", "capture_add"}, {"capture", {{"id", "k1"}, {"url", "https://www.shop.example/login"},
                                                     {"username", " ann "}, {"password", "pw"}}}});
  agent.control({{"op", "capture_add"}, {"capture", {{"id", "k2"}, {"url", "https://other.example/"}}}});
  auto list = ok("vault_captures");
  ASSERT_EQ(list["captures"].size(), 2u);
  EXPECT_EQ(list["captures"][0]["defaultVault"], "a1");

  EXPECT_EQ(call("vault_capture_save", Json{{"id", "gone"}, {"vault", "a1"}}),
            fails("That login is gone (it waits 5 minutes)."));
  // A null item asks for a new login, hence updated is false.
  EXPECT_EQ(ok("vault_capture_save", Json{{"id", "k1"}, {"vault", "a1"}, {"item", nullptr}}),
            (Json{{"saved", "shop.example"}, {"updated", false}}));
  with_vault([](vault::state::UnlockedVault& v) {
    // Without this flag the test would pass when no item has the title, since the checks in the
    // loop would not run.
    bool found = false;
    for (const auto& e : v.session().items("a1")) {
      const auto& it = e.resolved.item;
      if (it.title() != "shop.example") continue;
      found = true;
      EXPECT_EQ(it.get("username"), "ann");
      EXPECT_EQ(it.get("password"), "pw");
      EXPECT_EQ(it.get("urls"), "shop.example");
    }
    EXPECT_TRUE(found);
  });
  EXPECT_EQ(ok("vault_capture_dismiss", Json{{"id", "k2"}}), Json(nullptr));
  // Saving took k1 off the queue and dismissing took k2, so nothing is left.
  EXPECT_EQ(ok("vault_captures"), (Json{{"captures", Json::array()}}));
}

}  // namespace

}  // namespace agent_access_commands_test
