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
#include "vault/chat/browser_approvals.hpp"
#include "vault/chat/browser_executor.hpp"
#include "vault/chat/browser_ops.hpp"
#include "vault/chat/relay_requests.hpp"
#include "vault/chat/request_claims.hpp"

namespace browser_relay_test {

namespace {

using test_support::UnlockedApp;
using vault::Json;

// Joins three scripted sides: the agent's queues and tab, the owner prompt, and the login session.
// Tests steer them through the members below, then judge the outcome by what the agent logged as
// sent to the browser and as answers.
class BrowserRelayTest : public UnlockedApp {
 protected:
  void SetUp() override {
    UnlockedApp::SetUp();
    vault::chat::reset_browser_grants_for_tests();
    vault::chat::reset_page_cache_for_tests();
    vault::chat::reset_request_claims_for_tests();
    // Two clocks are in play. Grants run on now, in milliseconds of wall time, while the page
    // cache and the fill loop run on uptime, so a test that lets time pass often has to move both.
    vault::chat::set_browser_clock([this] { return now; });
    vault::chat::set_page_cache_clock([this] { return uptime; });
    vault::chat::set_session_dictionary_source([this] { return session; });
    // The account must exist before the login is saved, because the login is placed in a1.
    install(fresh({{"a1", "Personal"}}));
    auto example = test_support::login("a1", "Example", "ann", "pw-1");
    example.fields.emplace("urls", std::pair{vault_core::SecureString("example.com"), std::nullopt});
    save({std::move(example)});
    page("https://example.com/login");
    // The scripted tab reports two filled fields whatever it is sent. Tests that fill a single
    // field therefore still see filled 2 unless they script another answer.
    browser("fill", {{"ok", true}, {"result", {{"filled", 2}}}});
  }
  void TearDown() override {
    vault::chat::reset_browser_grants_for_tests();
    vault::chat::reset_page_cache_for_tests();
    vault::chat::reset_request_claims_for_tests();
    UnlockedApp::TearDown();
  }

  void page(const std::string& url) { browser("inspect", inspected(url)); }
  static Json inspected(const std::string& url) { return {{"ok", true}, {"result", {{"url", url}, {"tabId", 3}}}}; }
  // The tab shows these pages to one inspection each, then stays on the last.
  void pages(const std::vector<std::string>& urls) {
    // Each inspection uses up one address, so the length of the list has to match how often the
    // code looks at the tab. With two addresses, the first look sees the first page and each later
    // look sees the second.
    Json answers = Json::array();
    for (const auto& url : urls) answers.push_back(inspected(url));
    agent.control({{"op", "browser_script"}, {"browserOp", "inspect"}, {"answers", answers}});
  }
  void browser(const std::string& op, const Json& answer) {
    agent.control({{"op", "browser_answer"}, {"browserOp", op}, {"answer", answer}});
  }
  // A browser request of chat c1 waiting at the agent.
  void request(const std::string& id, const std::string& action, Json extra = Json::object()) {
    Json r = {{"requestId", id}, {"chatId", "c1"}, {"chatTitle", "Plan trip"}, {"site", "example.com"},
              {"runtimeId", "rt-1"}, {"target", "browser"}, {"action", action}};
    // Values in extra replace the defaults of the same name, so a test can send another site or an
    // empty runtimeId without building the whole request.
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
  // The window lists the requests (and so shows their pages) before the
  // person approves one.
  Json shown() { return ok("vault_fill_requests")["requests"]; }
  Json approve(const std::string& id, const Json& choice = Json::object()) {
    // Listing first is a precondition of approving: the page recorded by the listing is what the
    // approval is later held against. Calling the command directly without it gives kTabMoved.
    shown();
    return ok("vault_browser_approve", {{"requestId", id}, {"choice", choice}});
  }
  // Lists and approves as approve() does but expects failure, and returns the error text. Whether
  // the request was also answered at the agent is a separate question that callers check through
  // results().
  std::string refused(const std::string& id, const Json& choice = Json::object()) {
    shown();
    auto [good, text] = call("vault_browser_approve", {{"requestId", id}, {"choice", choice}});
    EXPECT_FALSE(good) << text;
    return text;
  }
  // The newest entry of the agent log.
  Json last_use() {
    const auto recent = ok("vault_agent_access")["recent"];
    return recent.empty() ? Json() : recent[0];
  }
  // Counts fill operations sent to the browser, not approvals. Inspections go to the same log
  // path, so each entry is filtered by its operation name.
  int approve_count_of_fills() {
    int n = 0;
    for (const auto& body : bodies("/api/vault/browser")) n += body["op"]["op"] == "fill";
    return n;
  }
  bool answered(const std::string& id) {
    for (const auto& r : results()) {
      if (r["requestId"] == id) return true;
    }
    return false;
  }
  std::string save_item(vault_core::item::Kind kind, const test_support::TextFields& fields) {
    return save({test_support::item_change("a1", kind, fields)}).front();
  }
  // The callbacks read the fixture's members when called, so a test can change window or uptime
  // between ticks of the same loop. They also record what the loop asked for in opened and exited.
  vault::chat::BrowserFillLoop loop() {
    return vault::chat::BrowserFillLoop({[this] { return window; }, [this] { ++opened; }, [this] { exited = true; },
                                   [this] { return uptime; }});
  }
  // Approving a session is itself a request that gets answered, so results() already holds one
  // entry afterwards. That is why later counts in these tests start from one.
  void approve_session(Json extra = Json::object()) {
    request("s", "session", extra);
    auto answer = approve("s");
    // A fatal assertion in a helper ends only the helper, so the calling test carries on after a
    // failure here.
    ASSERT_EQ(answer["approved"], true) << answer.dump();
  }

  test_support::OwnerScope owner;
  std::uint64_t now = 1'765'756'800'000;  // 2025-12-15 00:00 UTC
  std::uint64_t uptime = 10'000'000;
  // An empty dictionary stands for a readable, unlocked login session. Resetting the optional
  // makes the session unreadable, which counts as a locked screen.
  std::optional<vault_native::Dictionary> session = vault_native::Dictionary{};
  // Hidden is the default because the loop may end the app only when no window is shown. A test
  // that wants the app to stay sets Visible.
  vault::chat::WindowVisibility window = vault::chat::WindowVisibility::Hidden;
  int opened = 0;
  bool exited = false;
};

TEST_F(BrowserRelayTest, ApprovedFillIsAnsweredExactlyOnce) {
  request("r1", "fill", {{"usernameRef", "u"}, {"passwordRef", "p"}});
  agent.control({{"op", "fill_add"},
                 {"fill", {{"requestId", "r0"}, {"chatId", "c1"}, {"target", "Browser"}, {"runtimeId", "rt-1"}}}});
  EXPECT_EQ(approve("r1"), (Json{{"filled", 2}, {"item", "Example"}, {"site", "example.com"}}));
  // The owner prompt is asked once and names the action, the chat title and the site of the page,
  // so this text is what the person agrees to.
  EXPECT_EQ(owner.owner->reasons(), (std::vector<std::string>{"fill for \"Plan trip\" on example.com"}));
  auto fills = bodies("/api/vault/browser");
  // The log also holds the inspections made before the fill, so the fill is taken from the end.
  ASSERT_EQ(fills.back()["op"]["op"], "fill");
  EXPECT_EQ(fills.back()["op"]["items"],
            (Json{{{"ref", "u"}, {"value", "ann"}}, {{"ref", "p"}, {"value", "pw-1"}}}));
  ASSERT_EQ(results().size(), 1u);
  // The agent receives the same result object that the command returned to the window, with an
  // empty error beside it.
  EXPECT_EQ(results()[0], (Json{{"requestId", "r1"},
                                {"ok", true},
                                {"result", {{"filled", 2}, {"item", "Example"}, {"site", "example.com"}}},
                                {"error", ""}}));
  // Gone once answered; an app fill is not the browser's; nothing more is sent.
  EXPECT_EQ(refused("r1"), "That request is gone (it expired, or the chat stopped).");
  // The target is compared by exact case: r0 says "Browser", not "browser", and is turned away
  // without an answer being sent.
  EXPECT_EQ(refused("r0"), "This request is not for the browser.");
  EXPECT_EQ(results().size(), 1u);
}

TEST_F(BrowserRelayTest, CancelledOwnerCheckAndUnfinishedChoicesLeaveTheRequestWaiting) {
  owner.owner->confirm = false;
  request("r1", "fill", {{"ref", "u"}});
  // A failed owner check does not use up the request. The same r1 is tried again below, which
  // works only because nothing was answered.
  EXPECT_EQ(refused("r1"), "Touch ID was cancelled or failed.");
  owner.owner->confirm = true;
  // No login picked and two that fit: the person is asked to pick.
  auto second = test_support::login("a1", "Example 2", "bob", "pw-2");
  second.fields.emplace("urls", std::pair{vault_core::SecureString("example.com"), std::nullopt});
  save({std::move(second)});
  EXPECT_EQ(refused("r1"), "Several logins are for example.com: pick one.");
  // An action the app does not know is dropped from the proposal. With "paint" as its only entry
  // nothing is left ticked, so the session cannot be approved as proposed.
  request("s", "session", {{"sites", {"example.com"}}, {"actions", {"paint"}}});
  EXPECT_EQ(refused("s"), "Tick at least one action.");
  EXPECT_EQ(refused("s", {{"actions", {"fill"}}, {"sites", Json::array()}}), "Keep at least one site.");
  EXPECT_TRUE(results().empty());
  EXPECT_TRUE(vault::chat::browser_grants_snapshot().empty());
  // Four attempts gave four prompts, so the owner check comes before the login pick and before the
  // ticked actions and sites are examined.
  ASSERT_EQ(owner.owner->reasons().size(), 4u);
  // The session prompt names only the chat, because a session is not tied to the page in the tab.
  EXPECT_EQ(owner.owner->reasons()[2], "session for \"Plan trip\"");
}

TEST_F(BrowserRelayTest, SessionRunsCoveredRequestsUntilSixtyUsesInSixtySeconds) {
  approve_session({{"sites", {"https://www.example.com/x", "example.com"}}, {"actions", {"fill", "paint"}}});
  auto grants = vault::chat::browser_grants_snapshot();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].sites, (std::vector<std::string>{"example.com", "www.example.com"}));
  EXPECT_EQ(grants[0].actions, std::vector<std::string>{"fill"});
  EXPECT_EQ(agent.control({{"op", "relay_state"}})["quiet"], (Json{{"chats", {"c1"}}, {"until", now + 60'000}}));

  for (int i = 0; i < 61; ++i) request("r" + std::to_string(i), "fill", {{"ref", "u"}});
  auto l = loop();
  // One tick works through the whole queue until the limit is reached, so 60 of the 61 requests
  // are done here.
  ASSERT_TRUE(l.tick());
  auto answered = results();
  ASSERT_EQ(answered.size(), 61u);  // the session approval and 60 fills
  for (std::size_t i = 1; i < answered.size(); ++i) ASSERT_EQ(answered[i]["ok"], true) << answered[i].dump();
  EXPECT_EQ(opened, 1);  // the 61st needs the person
  ASSERT_TRUE(l.tick());
  EXPECT_EQ(results().size(), 61u);
  // The window is opened once for a waiting request, not again on each tick, even though r60 is
  // still in the queue.
  EXPECT_EQ(opened, 1);

  // Exactly 60 seconds later the earlier uses no longer count against the limit, so r60 can run.
  // Both clocks move together, as they would for a real wait.
  now += 60'000;
  uptime += 60'000;
  ASSERT_TRUE(l.tick());
  ASSERT_EQ(results().size(), 62u);
  EXPECT_EQ(results().back()["requestId"], "r60");
  auto rows = ok("vault_grants")["grants"];
  // The count shown covers the session's whole life, so it goes on to 61 although the limit looks
  // only at the last minute.
  EXPECT_EQ(rows[0]["uses"], 61);
  EXPECT_EQ(rows[0]["last"], "fill on example.com");
  EXPECT_EQ(owner.owner->reasons().size(), 1u);  // only the session itself
}

TEST_F(BrowserRelayTest, SessionLengthsFromTheChatAreFifteenMinutesToADay) {
  struct Case {
    Json hours;   // the chat's proposal; null: none
    Json choice;  // the person's pick; null: none
    std::optional<std::uint64_t> length;  // none: no end
    bool refused = false;
  };
  // Each row pairs a proposal with a pick, and a pick decides even when the proposal is unusable:
  // -5 with a pick of 1 gives one hour. With neither, the session lasts 8 hours, or 28,800,000 ms.
  // Picks have limits as well, so -1 and 30 are refused.
  const std::vector<Case> cases = {
      {nullptr, nullptr, 8 * 3'600'000},
      {2, nullptr, 2 * 3'600'000},
      {0.25, nullptr, 900'000},
      {24, nullptr, 24 * 3'600'000},
      {-5, 1, 3'600'000},
      {2, 0, std::nullopt},  // only the person chooses no end
      // The chat cannot ask for more, less or no end: the person picks.
      {100, nullptr, {}, true},
      {0.1, nullptr, {}, true},
      {0, nullptr, {}, true},
      {-5, nullptr, {}, true},
      {8, -1, {}, true},
      {8, 30, {}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hours.dump() + " / " + c.choice.dump());
    // Grants from the previous row are removed so that the snapshot checks below concern this row
    // alone.
    for (const auto& g : vault::chat::browser_grants_snapshot()) vault::chat::remove_browser_grant(g.id);
    Json extra = {{"sites", {"example.com"}}, {"actions", {"fill"}}};
    if (!c.hours.is_null()) extra["hours"] = c.hours;
    // The id follows the row number, starting at s0. The checks after the loop rely on this: s6 is
    // the proposal of 100 hours and s9 the one of -5.
    const std::string id = "s" + std::to_string(n++);
    request(id, "session", extra);
    // The banner shows only a length the chat may propose.
    for (const auto& row : shown()) {
      if (row["requestId"] != id) continue;
      // Both bounds are allowed, so 0.25 and 24 are shown as proposed. An absent proposal is shown
      // as 8, and one out of range as null so that the person has to choose.
      const bool proposable = c.hours.is_null() || (c.hours.get<double>() >= 0.25 && c.hours.get<double>() <= 24);
      EXPECT_EQ(row["hours"], proposable ? (c.hours.is_null() ? Json(8) : c.hours) : Json(nullptr));
    }
    // The pick is left out of the choice when the row has none. A pick of 0 is a real value that
    // means no end, so it must not be confused with an absent one.
    Json choice = c.choice.is_null() ? Json::object() : Json{{"hours", c.choice}};
    if (c.refused) {
      EXPECT_EQ(refused(id, choice), vault::chat::kPickSessionLength);
      EXPECT_TRUE(vault::chat::browser_grants_snapshot().empty());
      continue;
    }
    auto answer = approve(id, choice);
    ASSERT_EQ(answer["approved"], true) << answer.dump();
    if (c.length) {
      // The end is measured from the fixed clock: 0.25 hours gives now + 900,000.
      EXPECT_EQ(answer["until"], now + *c.length);
      EXPECT_EQ(answer["untilRevoked"], false);
    } else {
      EXPECT_EQ(answer["until"], nullptr);
      EXPECT_EQ(answer["untilRevoked"], true);
    }
    ASSERT_EQ(vault::chat::browser_grants_snapshot().size(), 1u);
    EXPECT_EQ(vault::chat::browser_grants_snapshot()[0].until, c.length ? std::optional(now + *c.length) : std::nullopt);
  }
  // A refused length leaves the request waiting for the person's pick.
  for (const char* id : {"s6", "s9"}) {
    bool answered = false;
    for (const auto& r : results()) answered |= r["requestId"] == id;
    EXPECT_FALSE(answered) << id;
  }
  // The refused s9 can still be approved once the person picks a length, and 24 hours is the
  // longest one accepted.
  EXPECT_EQ(approve("s9", {{"hours", 24}})["until"], now + 24 * 3'600'000);

  // Only the session without an end is in the agent log.
  int endless = 0;
  const auto access = ok("vault_agent_access");
  for (const auto& use : access["recent"]) {
    if (use["field"] == "session with no end for example.com") {
      EXPECT_EQ(use["chatId"], "c1");
      ++endless;
    }
  }
  // Only the row with a pick of 0 makes a session without an end, so exactly one log entry is
  // expected for the twelve rows and the later approval of s9.
  EXPECT_EQ(endless, 1) << access.dump();
}

TEST_F(BrowserRelayTest, RequestListShowsTheBrowserRequestsView) {
  request("r1", "fill", {{"usernameRef", "u"}, {"passwordRef", "p"}});
  request("s", "session", {{"sites", {"https://www.example.com/x"}}, {"actions", {"fill"}}, {"hours", 2}});
  const auto rows = ok("vault_fill_requests")["requests"];
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  // The rows are found by id because the test does not depend on the order in which the agent
  // lists them.
  const auto& fill = rows[0]["requestId"] == "r1" ? rows[0] : rows[1];
  const auto& session = rows[0]["requestId"] == "s" ? rows[0] : rows[1];
  EXPECT_EQ(fill["kind"], "browser");
  EXPECT_EQ(fill["page"]["url"], "https://example.com/login");
  ASSERT_EQ(fill["candidates"].size(), 1u) << fill.dump();
  EXPECT_EQ(fill["candidates"][0]["title"], "Example");
  // The whole row is searched, not just the candidates, because a password must not reach the
  // window in any field of the listing.
  EXPECT_EQ(fill.dump().find("pw-1"), std::string::npos);
  EXPECT_EQ(session["sites"], Json::array({"www.example.com"}));
  EXPECT_EQ(session["hours"], 2);
  // Only requests that act on the tab carry a page. A session request names its sites itself.
  EXPECT_FALSE(session.contains("page"));
}

TEST_F(BrowserRelayTest, SessionsCoverOnlyTheirSitesActionsAndNonSensitiveRequests) {
  approve_session({{"sites", {"example.com"}}, {"actions", {"fill"}}, {"hours", 1}});
  // Each request misses the session in one respect only: this one by its action, the next by its
  // sensitive flag, and the last by its chat. If one of them ran, the result count would show it.
  request("other-action", "generate", {{"passwordRef", "p"}});
  request("sensitive", "fill", {{"ref", "u"}, {"sensitive", true}});
  agent.control({{"op", "fill_add"},
                 {"fill", {{"requestId", "other-chat"}, {"chatId", "c2"}, {"action", "fill"}, {"target", "browser"},
                           {"runtimeId", "rt-1"}, {"ref", "u"}}}});
  auto l = loop();
  ASSERT_TRUE(l.tick());
  EXPECT_EQ(results().size(), 1u);  // the session approval only
  // Three requests wait for the person, but the tick opens the window only once.
  EXPECT_EQ(opened, 1);

  // A page on another site is not covered either; it runs once a session covers it.
  page("https://other.test/");
  request("other-site", "fill", {{"ref", "u"}});
  ASSERT_TRUE(l.tick());
  EXPECT_EQ(results().size(), 1u);
  // A request that was not waiting before opens the window again, unlike the ones it was already
  // opened for.
  EXPECT_EQ(opened, 2);
  auto covering = vault::chat::browser_grants_snapshot()[0];
  covering.sites.push_back("other.test");
  // Approving the grant again under the same id widens the running session. The three earlier
  // requests stay uncovered because only the site list changed.
  vault::chat::approve_browser_grant(covering);
  // Covering the site is not enough for a fill. The vault also needs a login linked to other.test.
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
  // The session lasted one hour, and it counts as over at exactly now + 3,600,000. The tick
  // returns false to say that the loop is finished.
  EXPECT_TRUE(l.tick() == false);
  EXPECT_TRUE(exited);
  EXPECT_FALSE(vault::state::lock_vault_state()->unlocked);
  // With no session left, the agent gets an empty chat list and an end of 0 in place of a time one
  // minute ahead.
  EXPECT_EQ(agent.control({{"op", "relay_state"}})["quiet"], (Json{{"chats", Json::array()}, {"until", 0}}));
}

TEST_F(BrowserRelayTest, LastSessionEndingWithTheWindowShownKeepsTheAppRunning) {
  approve_session({{"sites", {"example.com"}}, {"actions", {"fill"}}, {"hours", 1}});
  window = vault::chat::WindowVisibility::Visible;
  auto l = loop();
  // This tick lets the loop see the session while it is alive, so the next one meets a session
  // that has ended and not a loop that never had any.
  ASSERT_TRUE(l.tick());
  EXPECT_EQ(ok("vault_grant_revoke", {{"id", vault::chat::browser_grants_snapshot()[0].id}}), nullptr);
  ASSERT_TRUE(l.tick());
  EXPECT_FALSE(exited);
  // A visible window means the person is still using the vault, so the end of the last session
  // neither locks it nor ends the app.
  EXPECT_TRUE(vault::state::lock_vault_state()->unlocked);
}

TEST_F(BrowserRelayTest, UnreadableLoginSessionHoldsSessionsAndQuietsTheAgentOnce) {
  approve_session({{"sites", {"example.com"}}, {"actions", {"fill"}}});
  auto l = loop();
  ASSERT_TRUE(l.tick());
  // Taken after the first tick, which sends its own quiet message, so that the comparison below
  // counts only what the unreadable session causes.
  const auto quiet_before = bodies("/api/vault/quiet").size();
  session.reset();
  request("r1", "fill", {{"ref", "u"}});
  ASSERT_TRUE(l.tick());
  ASSERT_TRUE(l.tick());
  auto quiet = bodies("/api/vault/quiet");
  // Two ticks give one message. The loop reports the change to a held session and does not repeat
  // it on each tick.
  ASSERT_EQ(quiet.size(), quiet_before + 1);
  EXPECT_EQ(quiet.back()["chats"], Json::array());
  // r1 is held, neither run nor refused, so only the session approval has been answered.
  EXPECT_EQ(results().size(), 1u);
  EXPECT_EQ(ok("vault_grants")["screenLocked"], true);
  session = vault_native::Dictionary{};
  // Once the login session is readable again the grant still applies, and the held r1 runs without
  // a new approval.
  ASSERT_TRUE(l.tick());
  EXPECT_EQ(results().size(), 2u);
}

TEST_F(BrowserRelayTest, GeneratedPasswordIsKeptWhenFillingItFails) {
  // No login exists for this host, so the generated password goes into a new entry titled with the
  // host.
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
  // The password and its confirmation field must get the same generated value.
  EXPECT_EQ(items[0]["value"], items[1]["value"]);
  EXPECT_EQ(items[2], (Json{{"ref", "u"}, {"value", "neo"}}));
  bool kept = false;
  // Compares the stored password with the value in the failed fill. They match only because the
  // entry is saved before the tab is touched. In the opposite order, a tab that took the password
  // and then failed would leave the person without it.
  with_vault([&](vault::state::UnlockedVault& v) {
    for (const auto& item : v.session().items("a1")) {
      if (item.resolved.item.title() != "new.test") continue;
      kept = item.resolved.item.get("password") == items[0]["value"].get<std::string>() &&
             item.resolved.item.get("username") == "neo";
    }
  });
  EXPECT_TRUE(kept);
}

TEST_F(BrowserRelayTest, InspectAnswerWhoseHostDisagreesWithItsAddressIsRefused) {
  // The address and the separate host field name different sites. Believing the host alone would
  // offer the example.com login to a page on evil.test.
  browser("inspect", {{"ok", true}, {"result", {{"url", "https://evil.test/login"}, {"host", "example.com"}}}});
  request("r1", "fill", {{"ref", "p"}, {"field", "password"}});
  EXPECT_EQ(refused("r1"), vault::chat::kHostMismatch);
  // The mismatch ends the request with an error and does not leave it waiting, so approving it
  // again cannot succeed later.
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0]["error"], vault::chat::kHostMismatch);
  for (const auto& op : bodies("/api/vault/browser")) EXPECT_NE(op["op"]["op"], "fill");
}

TEST_F(BrowserRelayTest, SaveKeyLimitsNameAndVariable) {
  browser("read", {{"ok", true}, {"result", {{"values", {{"k", "1234567"}}}}}});
  request("k7", "save_key", {{"ref", "k"}});
  // Seven characters are refused and eight are accepted just below, so the shortest key that can
  // be saved has eight.
  EXPECT_EQ(refused("k7"), "That element does not hold a key Telvar Vault can save.");
  browser("read", {{"ok", true}, {"result", {{"values", {{"k", "12345678"}}}}}});
  request("k8", "save_key", {{"ref", "k"}, {"keyVar", " my_key "}});
  // Without a keyName the name is made from the date of the fixed clock. The answer gives the
  // length of the key and not the key itself.
  EXPECT_EQ(approve("k8"), (Json{{"saved", "API key"},
                                  {"entry", "Example"},
                                  {"name", "Key 2025-12-15"},
                                  {"length", 8},
                                  {"site", "example.com"}}));
  // A variable name may not start with a digit, so "1KEY" is dropped while the key itself is still
  // saved.
  request("k9", "save_key", {{"ref", "k"}, {"keyVar", "1KEY"}, {"keyName", " Deploy "}});
  EXPECT_EQ(approve("k9")["name"], "Deploy");
  std::map<std::string, std::multiset<std::string>> sections;
  with_vault([&](vault::state::UnlockedVault& v) {
    for (const auto& item : v.session().items("a1")) {
      if (item.resolved.item.title() != "Example") continue;
      for (const auto& [name, field] : item.resolved.item.fields) {
        // Removes the first 17 characters, which cover "section:" and the nine characters after
        // it. What remains is label, var or value, so the fields of both saved keys gather under
        // the same name.
        if (name.starts_with("section:")) sections[name.substr(17)].insert(std::string(field.v));
      }
    }
  });
  EXPECT_EQ(sections["label"], (std::multiset<std::string>{"Deploy", "Key 2025-12-15"}));
  // Only the first key has a variable. It was trimmed and put in upper case, from " my_key " to
  // "MY_KEY".
  EXPECT_EQ(sections["var"], (std::multiset<std::string>{"MY_KEY"}));
  // A multiset is needed because the same value is saved twice, and a plain set would hide a
  // missing second key.
  EXPECT_EQ(sections["value"], (std::multiset<std::string>{"12345678", "12345678"}));
  EXPECT_TRUE(owner.owner->reasons().empty());  // saving needs no owner check
}

TEST_F(BrowserRelayTest, SessionActsOnThePageItsCheckInspected) {
  // Both logins have the user name ann, so the passwords are what tell them apart if a fill picks
  // the wrong site's login.
  auto bank = test_support::login("a1", "Bank", "ann", "bank-pw");
  bank.fields.emplace("urls", std::pair{vault_core::SecureString("bank.test"), std::nullopt});
  save({std::move(bank)});
  // The create action is what lets the session run the generate request further down.
  approve_session({{"sites", {"example.com"}}, {"actions", {"fill", "create"}}});
  auto l = loop();

  // The session check finds the tab on example.com; then it moves to bank.test.
  pages({"https://example.com/login", "https://bank.test/login"});
  request("r1", "fill", {{"usernameRef", "u"}, {"passwordRef", "p"}});
  ASSERT_TRUE(l.tick());
  pages({"https://example.com/signup", "https://bank.test/settings"});
  // A generated password is saved before it is filled. When the tab turns out to have moved, the
  // request fails but its error still says where the password was kept.
  request("g1", "generate", {{"passwordRef", "p"}});
  ASSERT_TRUE(l.tick());

  // No fill carried the bank's password or went to bank.test: the app found
  // the tab there when it looked again before filling.
  for (const auto& body : bodies("/api/vault/browser")) {
    if (body["op"]["op"] != "fill") continue;
    EXPECT_EQ(body["op"]["host"], "example.com") << body.dump();
    EXPECT_EQ(body.dump().find("bank-pw"), std::string::npos);
  }
  std::map<std::string, Json> answered;
  // Answers are looked up by request id, so the checks do not depend on the position of the
  // session approval or on the order of the two requests.
  for (const auto& r : results()) answered[r["requestId"].get<std::string>()] = r;
  ASSERT_TRUE(answered.contains("r1") && answered.contains("g1")) << results().size();
  EXPECT_EQ(answered["r1"]["ok"], false);
  EXPECT_EQ(answered["r1"]["error"], vault::chat::kTabMoved);
  EXPECT_EQ(answered["g1"]["ok"], false);
  EXPECT_TRUE(answered["g1"]["error"].get<std::string>().starts_with("The new password is saved in "));
  // The bank's saved password is untouched; the new one went to example.com's entry.
  with_vault([&](vault::state::UnlockedVault& v) {
    for (const auto& item : v.session().items("a1")) {
      if (item.resolved.item.title() == "Bank") {
        EXPECT_EQ(item.resolved.item.get("password"), "bank-pw");
      }
    }
  });
  // Both requests ran and failed, and neither counts as a use of the session.
  EXPECT_EQ(vault::chat::browser_grants_snapshot()[0].uses, 0u);
}

// A tab that keeps its host but moves to http or another port between the
// inspection that approved a fill or read and the operation gets nothing:
// every operation names the exact origin, and the app looks again first.
TEST_F(BrowserRelayTest, FillsAndReadsGoOnlyToTheExactOriginApproved) {
  auto l = loop();
  approve_session({{"sites", {"example.com"}}, {"actions", {"fill", "create"}}});
  // The scripted read would succeed if it were sent. A read that went to the moved tab would then
  // put typed-pw into the vault, which the check after the loop would find.
  browser("read", {{"ok", true}, {"result", {{"values", {{"p", "typed-pw"}}}}}});
  int n = 0;
  // The host stays the same in both cases. The first address changes the scheme and the second the
  // port, and each alone is enough to stop the operation.
  for (const char* moved : {"http://example.com/login", "https://example.com:8443/login"}) {
    SCOPED_TRACE(moved);
    // Approved in the window: listed, inspected to run, then the tab moves.
    const std::string a = "a" + std::to_string(n);
    // Three looks are expected: one for the listing, one when the approved request starts, and one
    // just before the fill. Only the last sees the moved tab.
    pages({"https://example.com/login", "https://example.com/login", moved});
    request(a, "fill", {{"usernameRef", "u"}, {"passwordRef", "p"}});
    (void)refused(a);
    // Run under the session: inspected once to check it, then the tab moves.
    const std::string s = "s" + std::to_string(n), r = "read" + std::to_string(n++);
    // Under a session nothing is listed in the window, so there are only two looks: the session
    // check and the one before the fill.
    pages({"https://example.com/login", moved});
    request(s, "fill", {{"usernameRef", "u"}, {"passwordRef", "p"}});
    ASSERT_TRUE(l.tick());
    pages({"https://example.com/login", moved});
    request(r, "save_login", {{"passwordRef", "p"}});
    ASSERT_TRUE(l.tick());
    std::map<std::string, Json> answers;
    for (const auto& x : results()) answers[x["requestId"].get<std::string>()] = x;
    // Each request must be answered, and as a failure. Leaving one without an answer would also
    // keep the fill away from the tab, but the chat would not learn why.
    for (const auto& id : {a, s, r}) {
      ASSERT_TRUE(answers.contains(id)) << id;
      EXPECT_EQ(answers[id]["ok"], false) << answers[id].dump();
    }
  }
  // Runs over the log of both rounds, so it also shows that the failures above came before
  // anything was sent and not from the browser's answer.
  for (const auto& body : bodies("/api/vault/browser")) {
    EXPECT_NE(body["op"]["op"], "fill") << body.dump();
    EXPECT_NE(body["op"]["op"], "read") << body.dump();
  }
  with_vault([&](vault::state::UnlockedVault& v) {
    for (const auto& item : v.session().items("a1")) EXPECT_NE(item.resolved.item.get("password"), "typed-pw");
  });

  // On the approved origin the operations name it beside the host.
  page("https://example.com:8443/login");
  // A port other than the default must be part of the session's site. The earlier session for
  // example.com alone does not cover this page.
  request("s2", "session", {{"sites", {"example.com:8443"}}, {"actions", {"fill"}}});
  ASSERT_EQ(approve("s2")["approved"], true);
  request("ok", "fill", {{"usernameRef", "u"}, {"passwordRef", "p"}});
  ASSERT_TRUE(l.tick());
  ASSERT_TRUE(answered("ok"));
  const auto sent = bodies("/api/vault/browser").back()["op"];
  EXPECT_EQ(sent["op"], "fill");
  EXPECT_EQ(sent["host"], "example.com");
  // The host carries no port, so the origin is what ties the operation to port 8443.
  EXPECT_EQ(sent["origin"], "https://example.com:8443");
}

TEST_F(BrowserRelayTest, SessionUseNamesTheSiteItCovered) {
  approve_session({{"sites", {"example.com"}}, {"actions", {"fill"}}});
  // The request claims elsewhere.test while the tab is on example.com. The session is checked
  // against the page, and its last use is recorded under the page's host too.
  request("r1", "fill", {{"usernameRef", "u"}, {"passwordRef", "p"}, {"site", "elsewhere.test"}});
  auto l = loop();
  ASSERT_TRUE(l.tick());
  ASSERT_EQ(results().back()["ok"], true) << results().back().dump();
  EXPECT_EQ(vault::chat::browser_grants_snapshot()[0].last, "fill on example.com");
}

TEST_F(BrowserRelayTest, ApprovalIsRefusedWhenTheTabLeftTheShownSite) {
  auto card = test_support::item_change("a1", vault_core::item::Kind::Card,
                                        {{"title", "Shop card"}, {"number", "4111 1111 1111 1234"}, {"urls", "shop.test"}});
  const auto card_id = save({std::move(card)}).front();
  // The first address is used by the listing and the second by the approval. The repeated listing
  // inside refused() has to keep the page already shown, or it would take evil.test as the page
  // the person saw.
  pages({"https://shop.test/pay", "https://evil.test/pay"});
  request("c1", "fill_card", {{"ref", "n"}});
  const auto rows = shown();
  ASSERT_EQ(rows[0]["page"]["host"], "shop.test");
  EXPECT_EQ(refused("c1", {{"vault", "a1"}, {"item", card_id}}), vault::chat::kTabMoved);
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0], (Json{{"requestId", "c1"}, {"ok", false}, {"result", nullptr}, {"error", vault::chat::kTabMoved}}));
  for (const auto& body : bodies("/api/vault/browser")) EXPECT_NE(body["op"]["op"], "fill") << body.dump();

  // A page the window never showed is not approved either.
  page("https://example.com/login");
  request("r1", "fill", {{"ref", "u"}});
  // Calls the command without shown(), so no page was recorded for r1 and there is nothing the tab
  // could be held against.
  auto [good, text] = call("vault_browser_approve", {{"requestId", "r1"}, {"choice", Json::object()}});
  EXPECT_FALSE(good);
  EXPECT_EQ(text, vault::chat::kTabMoved);
  // Another page of the shown host is still what the person approved.
  pages({"https://example.com/login", "https://example.com/account/login"});
  request("r2", "fill", {{"ref", "u"}});
  EXPECT_EQ(approve("r2")["site"], "example.com");

  // The tab moves while the owner check is open and the window lists the
  // request again meanwhile: the person still approved the page shown first.
  page("https://example.com/login");
  request("r3", "fill", {{"ref", "u"}});
  // This runs while the owner prompt is open. It moves the tab, lets the page cache's clock go on
  // by 4 seconds and reads the page again, so the newer page is available when the prompt returns.
  // The approval must use the one recorded before the prompt.
  owner.owner->while_asking = [&] {
    page("https://evil.test/login");
    uptime += 4'000;
    for (const auto& r : vault::chat::agent_fill_requests()) (void)vault::chat::request_page_info(r);
  };
  EXPECT_EQ(refused("r3"), vault::chat::kTabMoved);
  // Cleared so that a later prompt does not move the tab again.
  owner.owner->while_asking = nullptr;
  for (const auto& body : bodies("/api/vault/browser")) {
    if (body["op"]["op"] == "fill") {
      EXPECT_NE(body["op"]["host"], "evil.test");
    }
  }
}

// An approval holds for the exact host shown, with its scheme and port: a tab
// that moved to another shop under the same base domain, or to another port,
// gets nothing. A session covers only the hosts (and ports) it names.
TEST_F(BrowserRelayTest, ApprovalsAndSessionsAreBoundToTheExactHostAndPort) {
  const auto card_id = save({test_support::item_change(
      "a1", vault_core::item::Kind::Card,
      {{"title", "Shop card"}, {"number", "4111 1111 1111 1234"}, {"urls", "myshopify.com"}})}).front();
  // The second pair goes from the default port to 8443 and the third the other way, so a port that
  // appears and one that disappears are both treated as a move.
  const std::pair<std::string, std::string> moves[] = {
      {"https://goodshop.myshopify.com/pay", "https://evilshop.myshopify.com/pay"},
      {"https://goodshop.myshopify.com/pay", "https://goodshop.myshopify.com:8443/pay"},
      {"https://goodshop.myshopify.com:8443/pay", "https://goodshop.myshopify.com/pay"},
  };
  int n = 0;
  for (const auto& [shown_url, moved_url] : moves) {
    SCOPED_TRACE(shown_url + " -> " + moved_url);
    const std::string id = "c" + std::to_string(n++);
    pages({shown_url, moved_url});
    request(id, "fill_card", {{"ref", "n"}, {"site", "goodshop.myshopify.com"}});
    EXPECT_EQ(refused(id, {{"vault", "a1"}, {"item", card_id}}), vault::chat::kTabMoved);
  }
  // The refusals above could also come after a fill, so the log is checked for any fill sent in
  // the three rounds.
  for (const auto& body : bodies("/api/vault/browser")) EXPECT_NE(body["op"]["op"], "fill") << body.dump();
  // The same host and port on another path is what was approved.
  pages({"https://goodshop.myshopify.com:8443/pay", "https://goodshop.myshopify.com:8443/pay/card"});
  request("same", "fill_card", {{"ref", "n"}});
  browser("fill", {{"ok", true}, {"result", {{"filled", 1}}}});
  // The window and the owner prompt name the port the approval holds for.
  const auto row = shown()[0];
  // The window gets the base domain and the port as separate parts. The port keeps its colon and
  // would otherwise be easy to miss.
  EXPECT_EQ(row["page"]["address"]["domain"], "myshopify.com");
  EXPECT_EQ(row["page"]["address"]["port"], ":8443");
  EXPECT_EQ(approve("same", {{"vault", "a1"}, {"item", card_id}})["last4"], "1234");
  EXPECT_EQ(owner.owner->reasons().back(), "fill card for \"Plan trip\" on goodshop.myshopify.com:8443");

  // A session for the good shop runs nothing on the other shop or another port.
  approve_session({{"sites", {"goodshop.myshopify.com"}}, {"actions", {"cards"}}});
  EXPECT_EQ(vault::chat::browser_grants_snapshot()[0].sites, std::vector<std::string>{"goodshop.myshopify.com"});
  auto l = loop();
  // The first address is another host under the same base domain, and the second is the named host
  // on a port the session does not list. The card itself fits both, so only the session's site
  // check can hold them back.
  for (const char* url : {"https://evilshop.myshopify.com/pay", "https://goodshop.myshopify.com:8443/pay"}) {
    page(url);
    const std::string id = std::string("s-") + url;
    request(id, "fill_card", {{"ref", "n"}});
    ASSERT_TRUE(l.tick());
    EXPECT_FALSE(answered(id)) << url;
    // Drops the page kept for this request before the tab goes to the next address.
    vault::chat::forget_page_info(id);
  }
  page("https://goodshop.myshopify.com/pay");
  request("covered", "fill_card", {{"ref", "n"}});
  ASSERT_TRUE(l.tick());
  // Looks for this one id and not a total, because the two requests from the loop are still
  // waiting when the tab reaches the covered page.
  EXPECT_TRUE(answered("covered"));
}

TEST_F(BrowserRelayTest, ApprovedCardFillsKeepTheLinkCheck) {
  using vault_core::item::Kind;
  const auto linked = save({test_support::item_change(
      "a1", Kind::Card, {{"title", "Shop card"}, {"number", "4111 1111 1111 1234"}, {"urls", "shop.test"}})}).front();
  const auto elsewhere = save({test_support::item_change(
      "a1", Kind::Card, {{"title", "Travel card"}, {"number", "5500 0000 0000 0004"}, {"urls", "airline.test"}})}).front();
  const auto plain = save({test_support::item_change(
      "a1", Kind::Card, {{"title", "Plain card"}, {"number", "3400 0000 0000 009"}})}).front();
  page("https://shop.test/pay");
  // The second value is the number expected in the fill, without its spaces. An empty one marks
  // the card that must be refused. A card with no linked site is allowed once the person picks it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {linked, "4111111111111234"}, {plain, "340000000000009"}, {elsewhere, ""}};
  int n = 0;
  for (const auto& [item, number] : cases) {
    const std::string id = "c" + std::to_string(n++);
    request(id, "fill_card", {{"ref", "n"}});
    if (number.empty()) {
      // A card linked to other sites stays off this one, even when picked.
      EXPECT_EQ(refused(id, {{"vault", "a1"}, {"item", item}}), "Travel card is not linked to shop.test.");
      continue;
    }
    // The count comes from the tab's scripted answer, not from the single item sent.
    EXPECT_EQ(approve(id, {{"vault", "a1"}, {"item", item}})["filled"], 2);
    EXPECT_EQ(bodies("/api/vault/browser").back()["op"]["items"][0]["value"], number);
  }
  // Searches each whole operation for the digits as a fill would send them, without spaces, so the
  // refused card must not appear in any field.
  for (const auto& body : bodies("/api/vault/browser")) EXPECT_EQ(body.dump().find("5500000000000004"), std::string::npos);
}

TEST_F(BrowserRelayTest, ARequestIsCarriedOutOnce) {
  approve_session({{"sites", {"example.com"}}, {"actions", {"fill"}}});
  auto l = loop();
  // The person approves a request the session also covers; the fill loop
  // ticks while the owner prompt is open.
  request("r1", "fill", {{"usernameRef", "u"}, {"passwordRef", "p"}});
  std::string declined;
  // The request is already taken when the prompt opens. The tick must pass over it although the
  // session covers it, and a decline gets kRequestRunning. If either went ahead, the chat would
  // get a second answer.
  owner.owner->while_asking = [&] {
    ASSERT_TRUE(l.tick());
    auto decline = vault::chat::decline_browser_request("r1");
    declined = decline ? std::string() : decline.error();
  };
  EXPECT_EQ(approve("r1")["item"], "Example");
  EXPECT_EQ(declined, vault::chat::kRequestRunning);
  owner.owner->while_asking = nullptr;
  // Counts answers sent for an id, not fills. The fills are counted separately below, because a
  // request could be filled twice and answered once, or the reverse.
  auto fills_of = [&](const std::string& id) {
    int n = 0;
    for (const auto& r : results()) n += r["requestId"] == id;
    return n;
  };
  EXPECT_EQ(fills_of("r1"), 1);
  int filled = 0;
  for (const auto& body : bodies("/api/vault/browser")) filled += body["op"]["op"] == "fill";
  EXPECT_EQ(filled, 1);

  // The loop answers a request but the agent does not take the answer: it
  // still lists it, and the window cannot run it again.
  agent.control({{"op", "fault_add"}, {"path", "/api/vault/fill-result"}, {"kind", "status"}, {"status", 500},
                 {"times", 1}});
  request("r2", "fill", {{"usernameRef", "u"}, {"passwordRef", "p"}});
  ASSERT_TRUE(l.tick());
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(refused("r2"), "That request is gone (it expired, or the chat stopped).");
  filled = 0;
  for (const auto& body : bodies("/api/vault/browser")) filled += body["op"]["op"] == "fill";
  // One fill for r1 and one for r2: the refused attempt in the window added none.
  EXPECT_EQ(filled, 2);
}

TEST_F(BrowserRelayTest, ARequestThatDoesNotReadIsRefused) {
  // A tab id of -1 cannot be read as a request, so it stands for any malformed entry in the queue.
  request("bad", "fill", {{"tabId", -1}, {"ref", "u"}});
  request("r1", "fill", {{"ref", "u"}});
  // Asking for the status is enough to have the malformed request answered. Only r1 counts as
  // waiting.
  EXPECT_EQ(ok("vault_status")["fillsWaiting"], 1);
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0]["requestId"], "bad");
  EXPECT_EQ(results()[0]["ok"], false);
  EXPECT_TRUE(results()[0]["error"].get<std::string>().starts_with("Telvar Vault could not read this request: "))
      << results()[0].dump();
  EXPECT_EQ(ok("vault_fill_requests")["requests"].size(), 1u);
  EXPECT_EQ(ok("vault_status")["fillsWaiting"], 1);
}

TEST_F(BrowserRelayTest, SaveLoginReadsThePageAndSavesOrUpdates) {
  page("https://shop.test/signin");
  browser("read", {{"ok", true}, {"result", {{"values", {{"p", "s3cret"}, {"u", " ann "}}}}}});
  // The claimed site differs from the page on purpose. The entry, the answer and the log must all
  // use shop.test, where the password was read.
  request("l1", "save_login", {{"passwordRef", "p"}, {"usernameRef", "u"}, {"site", "claimed.test"}});
  EXPECT_EQ(approve("l1"), (Json{{"saved", "shop.test"}, {"updated", false}, {"site", "shop.test"}}));
  // The read names the exact tab, host and origin as well as the fields, so the browser has what
  // it needs to tell whether the page is still the approved one.
  EXPECT_EQ(bodies("/api/vault/browser").back()["op"],
            (Json{{"op", "read"},
                  {"chat", "c1"},
                  {"tabId", 3},
                  {"host", "shop.test"},
                  {"origin", "https://shop.test"},
                  {"refs", {"p", "u"}}}));
  EXPECT_EQ(last_use()["field"], "saved login (new)");
  EXPECT_EQ(last_use()["site"], "shop.test");  // the page, not the chat's word
  bool saved = false;
  with_vault([&](vault::state::UnlockedVault& v) {
    for (const auto& item : v.session().items("a1")) {
      const auto& it = item.resolved.item;
      if (it.title() != "shop.test") continue;
      // The user name is stored without the spaces it was read with, which is also what lets the
      // next save find this login and update it.
      saved = it.get("username") == "ann" && it.get("password") == "s3cret" && it.get("urls") == "shop.test";
    }
  });
  EXPECT_TRUE(saved);

  // The same user again updates that login; 1000 bytes is the longest password.
  browser("read", {{"ok", true}, {"result", {{"values", {{"p", std::string(1000, 'x')}, {"u", "ann"}}}}}});
  request("l2", "save_login", {{"passwordRef", "p"}, {"usernameRef", "u"}});
  EXPECT_EQ(approve("l2")["updated"], true);
  EXPECT_EQ(last_use()["field"], "saved login (updated)");

  // A password of 1001 bytes gets the same message as an empty one. A field missing from the
  // browser's answer is reported differently, by its ref.
  const std::vector<std::pair<Json, std::string>> refusals = {
      {{{"values", {{"p", std::string(1001, 'x')}}}}, "The password field is empty."},
      {{{"values", {{"p", ""}}}}, "The password field is empty."},
      {{{"values", {{"u", "ann"}}}}, "Telvar for Chrome did not read p."},
  };
  int n = 0;
  for (const auto& [result, text] : refusals) {
    browser("read", {{"ok", true}, {"result", result}});
    const std::string id = "bad" + std::to_string(n++);
    request(id, "save_login", {{"passwordRef", "p"}});
    EXPECT_EQ(refused(id), text);
    // These failures are final: each request is answered, unlike a missing choice, which leaves it
    // waiting.
    EXPECT_TRUE(answered(id));
  }
  request("noref", "save_login", {{"usernameRef", "u"}});
  EXPECT_EQ(refused("noref"), "save_login needs passwordRef.");
  // Saving only takes what is already on the page into the vault, so neither the successes nor the
  // refusals asked the owner.
  EXPECT_TRUE(owner.owner->reasons().empty());
}

TEST_F(BrowserRelayTest, FillCardPicksTheOnlyLinkedCard) {
  using vault_core::item::Kind;
  page("https://shop.test/pay");
  request("c0", "fill_card");
  EXPECT_EQ(refused("c0"), "No card is linked to shop.test. Pick one, or make one with new_card.");
  EXPECT_FALSE(answered("c0"));  // the person can still pick one

  const auto card = save_item(Kind::Card, {{"title", "Shop card"}, {"number", "4111 1111 1111 1234"},
                                           {"expiry", "04/2027"}, {"urls", "shop.test"}});
  // The same c0 that was refused above is approved now that a linked card exists, which shows that
  // it was still waiting.
  EXPECT_EQ(approve("c0"), (Json{{"filled", 2}, {"card", "Shop card"}, {"last4", "1234"}, {"site", "shop.test"}}));
  EXPECT_EQ(owner.owner->reasons().back(), "fill card for \"Plan trip\" on shop.test");
  // Without a ref the focused field is filled, in a frame of the approved
  // host only: the card names no payment provider.
  const auto op = bodies("/api/vault/browser").back()["op"];
  EXPECT_EQ(op["items"], (Json{{{"focused", true}, {"value", "4111111111111234"}}}));
  EXPECT_EQ(op["allowFocused"], true);
  EXPECT_EQ(op["focusHosts"], Json::array({"shop.test"}));
  EXPECT_EQ(last_use()["field"], "card number");

  // The month is cut from the saved expiry, so "04/2027" gives "04" with its leading zero.
  request("c1", "fill_card", {{"ref", "m"}, {"cardPart", "month"}});
  EXPECT_EQ(approve("c1")["card"], "Shop card");
  EXPECT_EQ(bodies("/api/vault/browser").back()["op"]["items"], (Json{{{"ref", "m"}, {"value", "04"}}}));
  EXPECT_FALSE(bodies("/api/vault/browser").back()["op"].contains("allowFocused"));

  request("c2", "fill_card", {{"ref", "c"}, {"cardPart", "cvv"}});
  EXPECT_EQ(refused("c2"), "That card has no cvv.");
  // A part the card does not have is a final failure and is answered. No linked card, as with c0,
  // is only a missing choice.
  EXPECT_TRUE(answered("c2"));
  request("c3", "fill_card", {{"ref", "n"}});
  EXPECT_EQ(refused("c3", {{"vault", "a1"}, {"item", "gone"}}), "That card is gone.");

  save_item(Kind::Card, {{"title", "Second"}, {"number", "5500 0000 0000 0004"}, {"urls", "shop.test"}});
  request("c4", "fill_card", {{"ref", "n"}});
  EXPECT_EQ(refused("c4"), "Several cards are linked to shop.test: pick one.");
  // With two linked cards the person's pick settles it, and the request that was just refused goes
  // through.
  EXPECT_EQ(approve("c4", {{"vault", "a1"}, {"item", card}})["last4"], "1234");

  // On a host under a shared base domain, only that host; the payment
  // providers the card's sites name come after it.
  const auto paid = save_item(Kind::Card, {{"title", "Paid card"}, {"number", "4000 0000 0000 0002"},
                                           {"urls", "shop.test\npaypal.com"}});
  page("https://pay.shop.test/checkout");
  request("c5", "fill_card");
  EXPECT_EQ(approve("c5", {{"vault", "a1"}, {"item", paid}})["last4"], "0002");
  EXPECT_EQ(bodies("/api/vault/browser").back()["op"]["focusHosts"], Json::array({"pay.shop.test", "paypal.com"}));
}

TEST_F(BrowserRelayTest, NewCardRefusalsBeforeAnyProviderCall) {
  // A name without a domain is not accepted as a provider's website.
  request("n1", "new_card", {{"site", "localhost"}});
  EXPECT_EQ(refused("n1"), "new_card needs site: the provider's website, e.g. github.com.");
  // Spaces, scheme and path do no harm here: the site passes the check that stopped n1, and the
  // request fails at the next one.
  request("n2", "new_card", {{"site", " https://www.shop.example/x "}});
  EXPECT_EQ(refused("n2"), "Ramp is not connected. Connect it in Telvar Vault Settings first.");
  EXPECT_TRUE(answered("n1") && answered("n2"));
  // Both prompts were shown although both requests were refused, so the owner is asked before the
  // site and the connection are checked.
  EXPECT_EQ(owner.owner->reasons(),
            (std::vector<std::string>{"new card for \"Plan trip\"", "new card for \"Plan trip\""}));
  // A new card does not depend on the tab, so not even an inspection was sent.
  EXPECT_TRUE(bodies("/api/vault/browser").empty());
}

TEST_F(BrowserRelayTest, GenerateMakesSavesAndFillsANewPassword) {
  page("https://new.test/signup");
  request("g0", "generate", {{"usernameRef", "u"}});
  // The user name field alone is not enough, because there would be nowhere to put the new
  // password.
  EXPECT_EQ(refused("g0"), "generate needs passwordRef.");
  request("g1", "generate", {{"passwordRef", "p"}, {"confirmRef", "p2"}, {"username", "neo"}, {"usernameRef", "u"}});
  EXPECT_EQ(approve("g1"), (Json{{"saved", "new.test"}, {"updated", false}, {"filled", 2}, {"site", "new.test"}}));
  EXPECT_EQ(owner.owner->reasons().back(), "generate for \"Plan trip\" on new.test");
  const auto items = bodies("/api/vault/browser").back()["op"]["items"];
  ASSERT_EQ(items.size(), 3u);
  const std::string password = items[0]["value"];
  // Fixes the length of a generated password at 24 characters.
  EXPECT_EQ(password.size(), 24u);
  EXPECT_EQ(items[1], (Json{{"ref", "p2"}, {"value", password}}));
  EXPECT_EQ(items[2], (Json{{"ref", "u"}, {"value", "neo"}}));
  EXPECT_EQ(last_use()["field"], "new password (new login)");
  // The password the chat gets back is not in its answer.
  EXPECT_EQ(results().back().dump().find(password), std::string::npos);

  // The same user name on the same site finds the login made by g1, so its password is replaced
  // and no second entry appears.
  request("g2", "generate", {{"passwordRef", "p"}, {"username", "neo"}});
  EXPECT_EQ(approve("g2")["updated"], true);
  EXPECT_EQ(last_use()["field"], "new password (updated)");
}

TEST_F(BrowserRelayTest, FillWithARefAndAField) {
  save({[] {
    auto c = test_support::login("a1", "Codes", "cody", "pw-c");
    c.fields.emplace("urls", std::pair{vault_core::SecureString("codes.test"), std::nullopt});
    c.fields.emplace("totp", std::pair{vault_core::SecureString("JBSWY3DPEHPK3PXP"), std::nullopt});
    return c;
  }()});
  page("https://codes.test/2fa");
  struct Case {
    std::string field, logged;
  };
  int n = 0;
  // The second value is the name expected in the log. A field the app does not know, such as
  // "pin", falls back to the user name in both the fill and the log.
  for (const auto& c : std::vector<Case>{{"totp", "totp"}, {"password", "password"}, {"pin", "username"}}) {
    const std::string id = "f" + std::to_string(n++);
    request(id, "fill", {{"ref", "x"}, {"field", c.field}});
    EXPECT_EQ(approve(id)["item"], "Codes") << c.field;
    const std::string value = bodies("/api/vault/browser").back()["op"]["items"][0]["value"];
    if (c.field == "totp") {
      // The code depends on the time, so the test checks only its form: six digits, and therefore
      // not the stored secret.
      EXPECT_EQ(value.size(), 6u);
      EXPECT_EQ(value.find_first_not_of("0123456789"), std::string::npos);
    } else {
      EXPECT_EQ(value, c.field == "password" ? "pw-c" : "cody");
    }
    EXPECT_EQ(last_use()["field"], c.logged);
  }
  request("both", "fill", {{"usernameRef", "u"}, {"passwordRef", "p"}});
  approve("both");
  EXPECT_EQ(last_use()["field"], "username and password");
  EXPECT_EQ(last_use()["title"], "Codes");
}

TEST_F(BrowserRelayTest, RunnerRefusals) {
  struct Case {
    std::string action;
    Json extra;
    std::string text;
  };
  // Each row fails for a reason that no choice of the person could mend, so all of them are
  // answered and none is left waiting. The last row has an empty runtimeId, which means there is
  // no browser to send to.
  const std::vector<Case> cases = {
      {"fill", {{"field", "password"}}, "Nothing to fill: give usernameRef, passwordRef, or ref with field."},
      {"save_key", Json::object(), "save_key needs ref."},
      {"dance", Json::object(), "Telvar Vault does not know the action \"dance\"."},
      {"fill", {{"ref", "u"}, {"runtimeId", ""}}, std::string(vault::chat::kNoBrowser)},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "x" + std::to_string(n++);
    request(id, c.action, c.extra);
    EXPECT_EQ(refused(id), c.text) << c.action;
    EXPECT_TRUE(answered(id)) << c.action;
  }
  page("http://example.com/login");
  request("plain", "fill", {{"ref", "u"}});
  // The login fits the host, so it is the plain http address alone that stops this fill.
  EXPECT_EQ(refused("plain"), vault::chat::kNotHttps);
  // A session is never approved without the person.
  vault::records::FillReq session;
  session.action = "session";
  session.sites = {"example.com"};
  session.actions = {"fill"};
  // Calls the runner directly, past the window and the loop, to show that it refuses a session on
  // its own. ForPerson leaves the request to the person and is not a failure.
  const auto outcome = vault::chat::run_browser_action(session, {}, false);
  EXPECT_EQ(outcome.kind, vault::chat::ActionOutcome::Kind::ForPerson);
  EXPECT_EQ(outcome.text, "A session needs the person.");
}

TEST_F(BrowserRelayTest, LoginPickRules) {
  auto group = test_support::login("a1", "Amazon DE", "ann", "pw-de");
  group.fields.emplace("urls", std::pair{vault_core::SecureString("amazon.de"), std::nullopt});
  const auto group_id = save({std::move(group)}).front();
  approve_session({{"sites", {"amazon.com", "other.test"}}, {"actions", {"fill"}}});
  auto l = loop();

  // A login that only shares a credentials group with the page: never under
  // a session (the person is asked), and filled once the person picks it.
  page("https://www.amazon.com/signin");
  request("g", "fill", {{"passwordRef", "p"}});
  ASSERT_TRUE(l.tick());
  EXPECT_FALSE(answered("g"));
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(refused("g"), "No login in your vaults is for amazon.com.");
  // The automatic choice above found no login, yet the person may pick this one. The looser match
  // through the group counts only for an explicit pick.
  EXPECT_EQ(approve("g", {{"vault", "a1"}, {"item", group_id}})["item"], "Amazon DE");
  EXPECT_EQ(bodies("/api/vault/browser").back()["op"]["items"], (Json{{{"ref", "p"}, {"value", "pw-de"}}}));
  // The tick and the refused attempt sent nothing, so the only fill is the one the person picked.
  EXPECT_EQ(approve_count_of_fills(), 1);

  // The person's pick must be for the page; a page nothing is for says so.
  page("https://other.test/");
  request("o", "fill", {{"passwordRef", "p"}});
  ASSERT_TRUE(l.tick());
  // A pick widens the choice but does not switch off the site check: this login has nothing in
  // common with other.test.
  EXPECT_EQ(refused("o", {{"vault", "a1"}, {"item", group_id}}), "Amazon DE is not a login for other.test.");
  EXPECT_EQ(refused("o"), "No login in your vaults is for other.test.");
  // Both refusals concern the choice of login, so the request stays open for another pick.
  EXPECT_FALSE(answered("o"));
  EXPECT_EQ(approve_count_of_fills(), 1);
}

TEST_F(BrowserRelayTest, QuietMessagesWhileChatsAreActive) {
  approve_session({{"sites", {"example.com"}}, {"actions", {"fill"}}});
  auto quiet = [&] { return bodies("/api/vault/quiet"); };
  // Approving the session already sent a quiet message, so the counts below are taken relative to
  // this one.
  const auto at_approval = quiet().size();
  auto l = loop();
  // The first tick tells the agent at once, with 60 s ahead.
  ASSERT_TRUE(l.tick());
  ASSERT_EQ(quiet().size(), at_approval + 1);
  EXPECT_EQ(quiet().back(), (Json{{"chats", {"c1"}}, {"until", now + 60'000}}));
  // Then again only on the first tick more than 20 s after it.
  for (int i = 0; i < 13; ++i) {
    // Thirteen steps of 1.5 seconds come to 19.5 seconds. The two smaller steps after the loop
    // reach 20 seconds and then 20.001, which shows that the interval has to be passed and not
    // just reached.
    uptime += 1'500;
    now += 1'500;
    ASSERT_TRUE(l.tick());
  }
  EXPECT_EQ(quiet().size(), at_approval + 1);  // 19.5 s
  uptime += 500;
  now += 500;
  ASSERT_TRUE(l.tick());
  EXPECT_EQ(quiet().size(), at_approval + 1);  // 20 s exactly
  uptime += 1;
  now += 1;
  ASSERT_TRUE(l.tick());
  ASSERT_EQ(quiet().size(), at_approval + 2);
  // The end is worked out anew from the current time, so it is again a full minute ahead and moved
  // on with now.
  EXPECT_EQ(quiet().back(), (Json{{"chats", {"c1"}}, {"until", now + 60'000}}));

  // Locked: one message with no chats, then none while it stays locked.
  std::optional<vault::state::UnlockedVault> record;
  {
    auto guard = vault::state::lock_vault_state();
    // The vault's contents are moved out and kept, so the same vault can be put back later without
    // unlocking it again. The block releases the state lock before the loop ticks.
    record.emplace(std::move(*guard->unlocked));
    guard->unlocked.reset();
  }
  // Twenty steps of 1.5 seconds are 30 seconds, well past the 20 second interval, so a message
  // repeated while locked would show up in the count.
  for (int i = 0; i < 20; ++i) {
    uptime += 1'500;
    ASSERT_TRUE(l.tick());
  }
  ASSERT_EQ(quiet().size(), at_approval + 3);
  EXPECT_EQ(quiet().back()["chats"], Json::array());
  {
    auto guard = vault::state::lock_vault_state();
    guard->unlocked.emplace(std::move(*record));
  }
  ASSERT_TRUE(l.tick());
  // The first tick after the vault is back names the chat again: the session outlived the lock,
  // and the agent hears of it at once.
  ASSERT_EQ(quiet().size(), at_approval + 4);
  EXPECT_EQ(quiet().back()["chats"], Json::array({"c1"}));
}

}  // namespace

}  // namespace browser_relay_test
