// Browser relay commands through the dispatcher against the development agent.
#include <gtest/gtest.h>

#include "unlocked_app.hpp"
#include "vault/chat/browser_grants.hpp"

namespace browser_commands_test {

namespace {

using test_support::UnlockedApp;
using vault::Json;

// Runs every test against a clock it sets itself, so a grant's end can be placed exactly at,
// before or after the time the code under test reads.
class BrowserCommandsTest : public UnlockedApp {
 protected:
  void SetUp() override {
    UnlockedApp::SetUp();
    // Grants are kept outside the fixture, so they are cleared both before and after each test. A
    // leftover grant would change the list sizes and the remaining chats asserted below.
    vault::chat::reset_browser_grants_for_tests();
    // The lambda reads the member on each call, so a test could move time by assigning now.
    vault::chat::set_browser_clock([this] { return now; });
  }
  void TearDown() override {
    vault::chat::reset_browser_grants_for_tests();
    UnlockedApp::TearDown();
  }
  // An until of nullopt makes a grant with no end. The other values are fixed so that a listed
  // grant can be compared as a whole object.
  static vault::chat::BrowserGrant grant(std::string id, std::string chat, std::optional<std::uint64_t> until) {
    vault::chat::BrowserGrant g;
    g.id = std::move(id);
    g.chatId = std::move(chat);
    g.chat = "Chat " + g.chatId;
    g.until = until;
    g.sites = {"example.com"};
    g.actions = {"fill"};
    g.at = 5;
    return g;
  }
  std::vector<Json> bodies(const std::string& path) {
    std::vector<Json> out;
    const auto log = agent.control({{"op", "log"}, {"path", path}});
    for (const auto& e : log["entries"]) out.push_back(e["body"]);
    return out;
  }

  std::uint64_t now = 1'700'000'000'000;
};

// The end is exclusive: g1 ends exactly at now and is already left out, while g3 with 10 ms to go
// is listed. The rest keep the order of approval, so g2 comes first.
TEST_F(BrowserCommandsTest, GrantsListAnswersWhileLockedWithoutEndedSessions) {
  vault::chat::approve_browser_grant(grant("g1", "a", now));
  vault::chat::approve_browser_grant(grant("g2", "b", std::nullopt));
  vault::chat::approve_browser_grant(grant("g3", "c", now + 10));
  auto view = ok("vault_grants");
  ASSERT_EQ(view["grants"].size(), 2u);
  EXPECT_EQ(view["grants"][0],
            (Json{{"id", "g2"}, {"chatId", "b"}, {"chat", "Chat b"}, {"sites", {"example.com"}}, {"actions", {"fill"}},
                  {"until", nullptr}, {"at", 5}, {"uses", 0}, {"last", ""}}));
  EXPECT_EQ(view["grants"][1]["until"], now + 10);
  // Without a readable login session the screen counts as locked.
  EXPECT_EQ(view["screenLocked"], true);
  // An empty dictionary is a readable session with nothing in it that says locked. Only the
  // explicit false for the console key turns the answer back to locked.
  vault::chat::set_session_dictionary_source([] { return vault_native::Dictionary{}; });
  EXPECT_EQ(ok("vault_grants")["screenLocked"], false);
  vault::chat::set_session_dictionary_source(
      [] { return vault_native::Dictionary{{std::string(vault::chat::kOnConsoleKey), false}}; });
  EXPECT_EQ(ok("vault_grants")["screenLocked"], true);
}

TEST_F(BrowserCommandsTest, RevokeTellsTheAgentTheChatsThatRemain) {
  vault::chat::approve_browser_grant(grant("g1", "a", std::nullopt));
  vault::chat::approve_browser_grant(grant("g2", "b", std::nullopt));
  EXPECT_EQ(ok("vault_grant_revoke", {{"id", "g1"}}), nullptr);
  auto quiet = agent.control({{"op", "relay_state"}})["quiet"];
  EXPECT_EQ(quiet, (Json{{"chats", {"b"}}, {"until", now + 60'000}}));

  EXPECT_EQ(ok("vault_grant_revoke", {{"id", "nobody"}}), nullptr);
  // One body comes from revoking g1 and one from the unknown id: revoking something that does not
  // exist still succeeds and still reports the remaining chats.
  EXPECT_EQ(bodies("/api/vault/quiet").size(), 2u);
  EXPECT_EQ(ok("vault_grant_revoke", {{"id", "g2"}}), nullptr);
  EXPECT_EQ(agent.control({{"op", "relay_state"}})["quiet"]["chats"], Json::array());
  EXPECT_EQ(ok("vault_grants")["grants"], Json::array());
}

TEST_F(BrowserCommandsTest, DeclineAnswersTheRequestOnce) {
  agent.control({{"op", "fill_add"}, {"fill", {{"requestId", "r1"}, {"chatId", "a"}, {"action", "fill"}}}});
  EXPECT_EQ(ok("vault_browser_decline", {{"requestId", "r1"}}), nullptr);
  // Also an id the agent does not hold is answered.
  EXPECT_EQ(ok("vault_browser_decline", {{"requestId", "gone"}}), nullptr);
  auto sent = bodies("/api/vault/fill-result");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (Json{{"requestId", "r1"},
                           {"ok", false},
                           {"result", nullptr},
                           {"error", "The person said no in Telvar Vault. Do not ask again in this turn."}}));
  EXPECT_EQ(agent.control({{"op", "queue"}, {"kind", "fill"}})["items"][0]["state"], "done");
  // The request id is required, so an empty argument object fails the command.
  EXPECT_EQ(call("vault_browser_decline", Json::object()).first, false);
}

TEST_F(BrowserCommandsTest, ExtensionBrowsersPassThrough) {
  EXPECT_EQ(ok("vault_ext_browsers"), (Json{{"browsers", Json::array()}}));
  // The extra member must come back too, which shows that the answer is handed on whole and not
  // rebuilt from known fields.
  Json odd = {{"browsers", {{{"id", "rt-1"}, {"name", "Chromium"}}}}, {"extra", 1}};
  agent.control({{"op", "ext_browsers"}, {"answer", odd}});
  EXPECT_EQ(ok("vault_ext_browsers"), odd);
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/ext/browsers"}, {"kind", "status"}, {"status", 500},
                 {"error", "agent broke"}});
  auto [good, text] = call("vault_ext_browsers", Json::object());
  EXPECT_FALSE(good);
  EXPECT_NE(text.find("agent broke"), std::string::npos) << text;
}

}  // namespace

}  // namespace browser_commands_test
