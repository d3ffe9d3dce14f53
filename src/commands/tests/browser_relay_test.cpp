// AI-chat browser requests end to end against the development agent's relay
// queues and scripted browser tab: approvals in the window, sessions run by
// the fill loop, their limits and rules, and how failures are answered.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/owner_double.hpp"
#include "unlocked_app.hpp"
#include "vault/chat/browser_grants.hpp"
#include "vault/chat/browser_loop.hpp"
#include "vault/chat/browser_ops.hpp"

namespace {

using test_support::UnlockedApp;
using vault::Json;

class BrowserRelayTest : public UnlockedApp {
 protected:
  void SetUp() override {
    UnlockedApp::SetUp();
    vault::reset_browser_grants_for_tests();
    vault::reset_page_cache_for_tests();
    vault::set_browser_clock([this] { return now; });
    vault::set_session_dictionary_source([this] { return session; });
    install(fresh({{"a1", "Personal"}}));
    auto example = test_support::login("a1", "Example", "ann", "pw-1");
    example.fields.emplace("urls", std::pair{vault_core::SecureString("example.com"), std::nullopt});
    save({std::move(example)});
    page("https://example.com/login");
    browser("fill", {{"ok", true}, {"result", {{"filled", 2}}}});
  }
  void TearDown() override {
    vault::reset_browser_grants_for_tests();
    vault::reset_page_cache_for_tests();
    UnlockedApp::TearDown();
  }

  void page(const std::string& url) { browser("inspect", {{"ok", true}, {"result", {{"url", url}, {"tabId", 3}}}}); }
  void browser(const std::string& op, const Json& answer) {
    agent.control({{"op", "browser_answer"}, {"browserOp", op}, {"answer", answer}});
  }
  // A browser request of chat c1 waiting at the agent.
  void request(const std::string& id, const std::string& action, Json extra = Json::object()) {
    Json r = {{"requestId", id}, {"chatId", "c1"}, {"chatTitle", "Plan trip"}, {"site", "example.com"},
              {"runtimeId", "rt-1"}, {"target", "browser"}, {"action", action}};
    r.update(extra);
    agent.control({{"op", "fill_add"}, {"fill", r}});
  }
  std::vector<Json> bodies(const std::string& path) {
    std::vector<Json> out;
    const auto log = agent.control({{"op", "log"}, {"path", path}});
    for (const auto& e : log["entries"]) out.push_back(e["body"]);
    return out;
  }
  std::vector<Json> results() { return bodies("/api/vault/fill-result"); }
  Json approve(const std::string& id, const Json& choice = Json::object()) {
    return ok("vault_browser_approve", {{"requestId", id}, {"choice", choice}});
  }
  std::string refused(const std::string& id, const Json& choice = Json::object()) {
    auto [good, text] = call("vault_browser_approve", {{"requestId", id}, {"choice", choice}});
    EXPECT_FALSE(good) << text;
    return text;
  }
  vault::BrowserFillLoop loop() {
    return vault::BrowserFillLoop({[this] { return window; }, [this] { ++opened; }, [this] { exited = true; },
                                   [this] { return uptime; }});
  }
  void approve_session(Json extra = Json::object()) {
    request("s", "session", extra);
    auto answer = approve("s");
    ASSERT_EQ(answer["approved"], true) << answer.dump();
  }

  test_support::OwnerScope owner;
  std::uint64_t now = 1'765'756'800'000;  // 2025-12-15 00:00 UTC
  std::uint64_t uptime = 10'000'000;
  std::optional<vault_native::Dictionary> session = vault_native::Dictionary{};
  vault::WindowVisibility window = vault::WindowVisibility::Hidden;
  int opened = 0;
  bool exited = false;
};

TEST_F(BrowserRelayTest, ApprovedFillIsAnsweredExactlyOnce) {
  request("r1", "fill", {{"usernameRef", "u"}, {"passwordRef", "p"}});
  agent.control({{"op", "fill_add"},
                 {"fill", {{"requestId", "r0"}, {"chatId", "c1"}, {"target", "Browser"}, {"runtimeId", "rt-1"}}}});
  EXPECT_EQ(approve("r1"), (Json{{"filled", 2}, {"item", "Example"}, {"site", "example.com"}}));
  EXPECT_EQ(owner.owner->reasons(), (std::vector<std::string>{"fill for \"Plan trip\""}));
  auto fills = bodies("/api/vault/browser");
  ASSERT_EQ(fills.back()["op"]["op"], "fill");
  EXPECT_EQ(fills.back()["op"]["items"],
            (Json{{{"ref", "u"}, {"value", "ann"}}, {{"ref", "p"}, {"value", "pw-1"}}}));
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0], (Json{{"requestId", "r1"},
                                {"ok", true},
                                {"result", {{"filled", 2}, {"item", "Example"}, {"site", "example.com"}}},
                                {"error", ""}}));
  // Gone once answered; an app fill is not the browser's; nothing more is sent.
  EXPECT_EQ(refused("r1"), "That request is gone (it expired, or the chat stopped).");
  EXPECT_EQ(refused("r0"), "This request is not for the browser.");
  EXPECT_EQ(results().size(), 1u);
}

TEST_F(BrowserRelayTest, CancelledOwnerCheckAndUnfinishedChoicesLeaveTheRequestWaiting) {
  owner.owner->confirm = false;
  request("r1", "fill", {{"ref", "u"}});
  EXPECT_EQ(refused("r1"), "Touch ID was cancelled or failed.");
  owner.owner->confirm = true;
  // No login picked and two that fit: the person is asked to pick.
  auto second = test_support::login("a1", "Example 2", "bob", "pw-2");
  second.fields.emplace("urls", std::pair{vault_core::SecureString("example.com"), std::nullopt});
  save({std::move(second)});
  EXPECT_EQ(refused("r1"), "Several logins are for example.com: pick one.");
  request("s", "session", {{"sites", {"example.com"}}, {"actions", {"paint"}}});
  EXPECT_EQ(refused("s"), "Tick at least one action.");
  EXPECT_EQ(refused("s", {{"actions", {"fill"}}, {"sites", Json::array()}}), "Keep at least one site.");
  EXPECT_TRUE(results().empty());
  EXPECT_TRUE(vault::browser_grants_snapshot().empty());
  ASSERT_EQ(owner.owner->reasons().size(), 4u);
  EXPECT_EQ(owner.owner->reasons()[2], "session for \"Plan trip\"");
}

TEST_F(BrowserRelayTest, SessionRunsCoveredRequestsUntilSixtyUsesInSixtySeconds) {
  approve_session({{"sites", {"https://www.example.com/x", "example.com"}}, {"actions", {"fill", "paint"}}});
  auto grants = vault::browser_grants_snapshot();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].sites, std::vector<std::string>{"example.com"});
  EXPECT_EQ(grants[0].actions, std::vector<std::string>{"fill"});
  EXPECT_EQ(agent.control({{"op", "relay_state"}})["quiet"], (Json{{"chats", {"c1"}}, {"until", now + 60'000}}));

  for (int i = 0; i < 61; ++i) request("r" + std::to_string(i), "fill", {{"ref", "u"}});
  auto l = loop();
  ASSERT_TRUE(l.tick());
  auto answered = results();
  ASSERT_EQ(answered.size(), 61u);  // the session approval and 60 fills
  for (std::size_t i = 1; i < answered.size(); ++i) ASSERT_EQ(answered[i]["ok"], true) << answered[i].dump();
  EXPECT_EQ(opened, 1);  // the 61st needs the person
  ASSERT_TRUE(l.tick());
  EXPECT_EQ(results().size(), 61u);
  EXPECT_EQ(opened, 1);

  now += 60'000;
  uptime += 60'000;
  ASSERT_TRUE(l.tick());
  ASSERT_EQ(results().size(), 62u);
  EXPECT_EQ(results().back()["requestId"], "r60");
  auto rows = ok("vault_grants")["grants"];
  EXPECT_EQ(rows[0]["uses"], 61);
  EXPECT_EQ(rows[0]["last"], "fill on example.com");
  EXPECT_EQ(owner.owner->reasons().size(), 1u);  // only the session itself
}

TEST_F(BrowserRelayTest, SessionLengths) {
  struct Case {
    Json extra;
    Json choice;
    std::optional<std::uint64_t> length;
  };
  const std::vector<Case> cases = {
      {Json::object(), Json::object(), 8 * 3'600'000},
      {{{"hours", 100}}, Json::object(), 24 * 3'600'000},
      {{{"hours", 0.1}}, Json::object(), 900'000},
      {{{"hours", 2}}, {{"hours", 0}}, std::nullopt},
      {{{"hours", -3}}, Json::object(), std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    Json extra = c.extra;
    extra["sites"] = {"example.com"};
    extra["actions"] = {"fill"};
    extra["requestId"] = "s" + std::to_string(n++);
    request(extra["requestId"], "session", extra);
    auto answer = approve(extra["requestId"], c.choice);
    if (c.length) {
      EXPECT_EQ(answer["until"], now + *c.length) << c.extra.dump();
      EXPECT_EQ(answer["untilRevoked"], false);
    } else {
      EXPECT_EQ(answer["until"], nullptr) << c.extra.dump();
      EXPECT_EQ(answer["untilRevoked"], true);
    }
  }
  EXPECT_EQ(vault::browser_grants_snapshot().size(), 1u);  // one per chat

  // Only the two sessions without an end are in the agent log.
  int endless = 0;
  const auto access = ok("vault_agent_access");
  for (const auto& use : access["recent"]) {
    if (use["field"] == "session with no end for example.com") {
      EXPECT_EQ(use["chatId"], "c1");
      ++endless;
    }
  }
  EXPECT_EQ(endless, 2) << access.dump();
}

TEST_F(BrowserRelayTest, RequestListShowsTheBrowserRequestsView) {
  request("r1", "fill", {{"usernameRef", "u"}, {"passwordRef", "p"}});
  request("s", "session", {{"sites", {"https://www.example.com/x"}}, {"actions", {"fill"}}, {"hours", 2}});
  const auto rows = ok("vault_fill_requests")["requests"];
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  const auto& fill = rows[0]["requestId"] == "r1" ? rows[0] : rows[1];
  const auto& session = rows[0]["requestId"] == "s" ? rows[0] : rows[1];
  EXPECT_EQ(fill["kind"], "browser");
  EXPECT_EQ(fill["page"]["url"], "https://example.com/login");
  ASSERT_EQ(fill["candidates"].size(), 1u) << fill.dump();
  EXPECT_EQ(fill["candidates"][0]["title"], "Example");
  EXPECT_EQ(fill.dump().find("pw-1"), std::string::npos);
  EXPECT_EQ(session["sites"], Json::array({"example.com"}));
  EXPECT_EQ(session["hours"], 2);
  EXPECT_FALSE(session.contains("page"));
}

TEST_F(BrowserRelayTest, SessionsCoverOnlyTheirSitesActionsAndNonSensitiveRequests) {
  approve_session({{"sites", {"example.com"}}, {"actions", {"fill"}}, {"hours", 1}});
  request("other-action", "generate", {{"passwordRef", "p"}});
  request("sensitive", "fill", {{"ref", "u"}, {"sensitive", true}});
  agent.control({{"op", "fill_add"},
                 {"fill", {{"requestId", "other-chat"}, {"chatId", "c2"}, {"action", "fill"}, {"target", "browser"},
                           {"runtimeId", "rt-1"}, {"ref", "u"}}}});
  auto l = loop();
  ASSERT_TRUE(l.tick());
  EXPECT_EQ(results().size(), 1u);  // the session approval only
  EXPECT_EQ(opened, 1);

  // A page on another site is not covered either; it runs once a session covers it.
  page("https://other.test/");
  request("other-site", "fill", {{"ref", "u"}});
  ASSERT_TRUE(l.tick());
  EXPECT_EQ(results().size(), 1u);
  EXPECT_EQ(opened, 2);
  auto covering = vault::browser_grants_snapshot()[0];
  covering.sites.push_back("other.test");
  vault::approve_browser_grant(covering);
  auto other = test_support::login("a1", "Other", "olga", "pw-3");
  other.fields.emplace("urls", std::pair{vault_core::SecureString("other.test"), std::nullopt});
  save({std::move(other)});
  ASSERT_TRUE(l.tick());
  ASSERT_EQ(results().size(), 2u);
  EXPECT_EQ(results()[1]["requestId"], "other-site");
  EXPECT_EQ(results()[1]["result"]["item"], "Other");

  // The session ends after its hour: nothing more runs, and with the window
  // hidden the vault locks, the agent is told, and the app ends.
  now += 3'600'000;
  EXPECT_TRUE(l.tick() == false);
  EXPECT_TRUE(exited);
  EXPECT_FALSE(vault::lock_vault_state()->unlocked);
  EXPECT_EQ(agent.control({{"op", "relay_state"}})["quiet"], (Json{{"chats", Json::array()}, {"until", 0}}));
}

TEST_F(BrowserRelayTest, LastSessionEndingWithTheWindowShownKeepsTheAppRunning) {
  approve_session({{"sites", {"example.com"}}, {"actions", {"fill"}}, {"hours", 1}});
  window = vault::WindowVisibility::Visible;
  auto l = loop();
  ASSERT_TRUE(l.tick());
  EXPECT_EQ(ok("vault_grant_revoke", {{"id", vault::browser_grants_snapshot()[0].id}}), nullptr);
  ASSERT_TRUE(l.tick());
  EXPECT_FALSE(exited);
  EXPECT_TRUE(vault::lock_vault_state()->unlocked);
}

TEST_F(BrowserRelayTest, UnreadableLoginSessionHoldsSessionsAndQuietsTheAgentOnce) {
  approve_session({{"sites", {"example.com"}}, {"actions", {"fill"}}});
  auto l = loop();
  ASSERT_TRUE(l.tick());
  const auto quiet_before = bodies("/api/vault/quiet").size();
  session.reset();
  request("r1", "fill", {{"ref", "u"}});
  ASSERT_TRUE(l.tick());
  ASSERT_TRUE(l.tick());
  auto quiet = bodies("/api/vault/quiet");
  ASSERT_EQ(quiet.size(), quiet_before + 1);
  EXPECT_EQ(quiet.back()["chats"], Json::array());
  EXPECT_EQ(results().size(), 1u);
  EXPECT_EQ(ok("vault_grants")["screenLocked"], true);
  session = vault_native::Dictionary{};
  ASSERT_TRUE(l.tick());
  EXPECT_EQ(results().size(), 2u);
}

TEST_F(BrowserRelayTest, GeneratedPasswordIsKeptWhenFillingItFails) {
  page("https://new.test/signup");
  browser("fill", {{"ok", false}, {"error", "The tab went away."}});
  request("g1", "generate", {{"passwordRef", "p"}, {"confirmRef", "p2"}, {"username", " neo "}, {"usernameRef", "u"}});
  EXPECT_EQ(refused("g1"),
            "The new password is saved in new.test, so nothing is lost, but filling it failed: The tab went away.");
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0]["ok"], false);
  EXPECT_EQ(results()[0]["error"],
            "The new password is saved in new.test, so nothing is lost, but filling it failed: The tab went away.");
  auto items = bodies("/api/vault/browser").back()["op"]["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["value"], items[1]["value"]);
  EXPECT_EQ(items[2], (Json{{"ref", "u"}, {"value", "neo"}}));
  bool kept = false;
  with_vault([&](vault::UnlockedVault& v) {
    for (const auto& item : v.session.items("a1")) {
      if (item.resolved.item.title() != "new.test") continue;
      kept = item.resolved.item.get("password") == items[0]["value"].get<std::string>() &&
             item.resolved.item.get("username") == "neo";
    }
  });
  EXPECT_TRUE(kept);
}

TEST_F(BrowserRelayTest, InspectAnswerWhoseHostDisagreesWithItsAddressIsRefused) {
  browser("inspect", {{"ok", true}, {"result", {{"url", "https://evil.test/login"}, {"host", "example.com"}}}});
  request("r1", "fill", {{"ref", "p"}, {"field", "password"}});
  EXPECT_EQ(refused("r1"), vault::kHostMismatch);
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0]["error"], vault::kHostMismatch);
  for (const auto& op : bodies("/api/vault/browser")) EXPECT_NE(op["op"]["op"], "fill");
}

TEST_F(BrowserRelayTest, SaveKeyLimitsNameAndVariable) {
  browser("read", {{"ok", true}, {"result", {{"values", {{"k", "1234567"}}}}}});
  request("k7", "save_key", {{"ref", "k"}});
  EXPECT_EQ(refused("k7"), "That element does not hold a key Telvar Vault can save.");
  browser("read", {{"ok", true}, {"result", {{"values", {{"k", "12345678"}}}}}});
  request("k8", "save_key", {{"ref", "k"}, {"keyVar", " my_key "}});
  EXPECT_EQ(approve("k8"), (Json{{"saved", "API key"},
                                  {"entry", "Example"},
                                  {"name", "Key 2025-12-15"},
                                  {"length", 8},
                                  {"site", "example.com"}}));
  request("k9", "save_key", {{"ref", "k"}, {"keyVar", "1KEY"}, {"keyName", " Deploy "}});
  EXPECT_EQ(approve("k9")["name"], "Deploy");
  std::map<std::string, std::multiset<std::string>> sections;
  with_vault([&](vault::UnlockedVault& v) {
    for (const auto& item : v.session.items("a1")) {
      if (item.resolved.item.title() != "Example") continue;
      for (const auto& [name, field] : item.resolved.item.fields) {
        if (name.starts_with("section:")) sections[name.substr(17)].insert(std::string(field.v));
      }
    }
  });
  EXPECT_EQ(sections["label"], (std::multiset<std::string>{"Deploy", "Key 2025-12-15"}));
  EXPECT_EQ(sections["var"], (std::multiset<std::string>{"MY_KEY"}));
  EXPECT_EQ(sections["value"], (std::multiset<std::string>{"12345678", "12345678"}));
  EXPECT_TRUE(owner.owner->reasons().empty());  // saving needs no owner check
}

}  // namespace
