// App fills for AI chats through the development agent's queues: approving
// with the owner check, the front-app check and the paste (a fake workspace),
// remembered approvals, declines, the access summary, the request list and
// the captured-login bodies.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dev_agent.hpp"
#include "owner_double.hpp"
#include "vault/chat/agent_access.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault/chat/relay_requests.hpp"
#include "vault/sync/save.hpp"
#include "vault_core/membership.hpp"
#include "vault_fixture.hpp"
#include "vault_native/clipboard.hpp"

namespace vault_agent_access_test {

namespace {

using namespace vault;
using vault_core::item::Kind;
using vault_native::App;
using vault_native::RunningApp;

// An in-memory pasteboard keyed by type string. Each method takes mutex_, so a fill running on
// another thread may use it while a test reads it. Clearing and setting both raise count_, which
// lets a caller see through change_count that the contents were touched in between.
class FakePasteboard : public vault_native::Pasteboard {
 public:
  void clear_contents() override {
    std::lock_guard lock(mutex_);
    values_.clear();
    ++count_;
  }
  // Writing a type again replaces its text and still counts as a change. It returns true in each
  // case, so a refused pasteboard write cannot be simulated with this class.
  bool set_string(std::string_view type, std::string_view text) override {
    std::lock_guard lock(mutex_);
    values_[std::string(type)] = std::string(text);
    ++count_;
    return true;
  }
  // Hands out a fresh copy, and nullopt only for a type that is not there. A stored empty string
  // comes back as an empty value, not as nullopt.
  std::optional<vault_core::SecureString> string_for_type(std::string_view type) override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::string(type));
    if (it == values_.end()) return std::nullopt;
    return vault_core::SecureString(it->second);
  }
  std::int64_t change_count() override {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> values_;
  std::int64_t count_ = 0;
};

// Apps that are running, the one in front, and what each paste delivered.
class FakeWorkspace : public vault_native::Workspace {
 public:
  // Must be given the same pasteboard that SetUp installs with set_pasteboard. With a different
  // one, post_paste would read a store the fill never wrote to.
  explicit FakeWorkspace(std::shared_ptr<FakePasteboard> pb) : pb_(std::move(pb)) {}
  std::vector<RunningApp> apps;
  std::optional<RunningApp> front;
  // False imitates an app that will not come forward: activate() then leaves front as it was.
  bool activates = true;
  // Returned by may_post_keys(). False makes the paste step fail after the front-app check has
  // passed, and turns canFill off in the access summary.
  bool trusted = true;
  std::vector<std::pair<std::string, std::string>> pastes;  // (front app name, text)

  bool available() override { return true; }
  std::optional<RunningApp> frontmost() override { return front; }
  std::vector<RunningApp> running() override { return apps; }
  void activate(const RunningApp& app) override {
    if (activates) front = app;
  }
  bool may_post_keys() override { return trusted; }
  // Reads the pasteboard at the moment of the paste, so the record holds what the front app would
  // have received even if the contents are cleared or put back afterwards. With no front app the
  // name is recorded empty, and with no string on the pasteboard the text is.
  void post_paste() override {
    auto text = pb_->string_for_type(vault_native::kPasteboardTypeString);
    pastes.emplace_back(front ? front->app.name : "", text ? std::string(text->view()) : "");
  }

 private:
  std::shared_ptr<FakePasteboard> pb_;
};

// Runs the approval code against a temporary home, a development agent, an owner double and two
// vaults, with the pasteboard and workspace replaced by the fakes above. Tests queue requests
// through the agent's control calls, approve or decline them through chat::, then read the agent's
// log for what was sent back.
class AgentAccessTest : public ::testing::Test {
 protected:
  AgentAccessTest() : agent({"--keep-log"}) {}

  void SetUp() override {
    ASSERT_TRUE(agent.ready());
    // Remembered approvals live outside the fixture, so one left for chat c1 by an earlier test
    // would skip the owner check here and upset the counts of owner prompts.
    chat::clear_agent_chats_for_tests();
    test_support::install_test_vault({{"a1", "A personal"}, {"a2", "B team"}});
    pb = std::make_shared<FakePasteboard>();
    ws = std::make_shared<FakeWorkspace>(pb);
    ws->apps = {RunningApp{App{"Terminal", "org.example.Terminal"}, 1}, RunningApp{App{"Mail", "org.example.Mail"}, 2}};
    // Mail starts in front while request() asks for Terminal, so a default fill works only if the
    // code brings Terminal forward before it pastes.
    ws->front = ws->apps[1];
    // The setters return the object they replace; it is kept so that TearDown can put it back.
    old_pb = vault_native::set_pasteboard(pb);
    old_ws = vault_native::set_workspace(ws);
  }
  // Puts back the process-wide state that tests change: both fakes, the approvals, the browser row
  // view set by the summary test, and the vault itself.
  void TearDown() override {
    vault_native::set_pasteboard(old_pb);
    vault_native::set_workspace(old_ws);
    chat::clear_agent_chats_for_tests();
    chat::set_browser_request_view(nullptr);
    state::reset_vault_state_for_tests();
  }

  // Saves one change and returns its item id. A failed save records a test failure and gives an
  // empty id, so the calling test carries on and later checks on that id fail too.
  static std::string save(sync::ItemChange c) {
    auto ids = state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) { return sync::save_items(v, {std::move(c)}); });
    EXPECT_TRUE(ids) << ids.error();
    return ids && !ids->empty() ? ids->front() : std::string();
  }
  // The username is fixed to "ann"; the address rule is added as its own field because the shared
  // helper takes no address.
  static std::string login(const std::string& vault, const std::string& title, const std::string& urls,
                           const std::string& password) {
    sync::ItemChange c = test_support::login(vault, title, "ann", password);
    c.fields.emplace("urls", std::pair{vault_core::SecureString(urls), std::nullopt});
    return save(std::move(c));
  }
  // Signs a membership list with this account as the only owner and installs it, which is enough
  // for the approval code to treat the vault as shared. value_or(false) makes an error and a list
  // that was not taken both fail the test.
  static void share(const std::string& vault) {
    auto guard = state::lock_vault_state();
    auto& v = *guard->unlocked;
    const auto& acct = v.session().account_public();
    vault_core::Member me{acct.accountId, vault_core::Role::Owner, acct.signPub, acct.kemPub, "Me", {}};
    auto list = vault_core::Membership::sign(vault, 1, 1, acct.accountId, {me}, {}, false, v.session().account_keyset());
    ASSERT_TRUE(list);
    ASSERT_TRUE(v.set_membership(*list, acct.signPub).value_or(false));
  }
  // Queues a fill with working defaults, then lays extra over them key by key. For example
  // {{"chatId", "c2"}} changes only the chat, while {{"sensitive", true}} adds a key that the
  // defaults leave out.
  void request(const std::string& id, Json extra = Json::object()) {
    Json fill{{"requestId", id}, {"chatId", "c1"},     {"chatTitle", "Trip planner"}, {"site", "shop.example"},
              {"field", "password"}, {"app", "Terminal"}, {"purpose", "log in"}};
    for (auto& [k, val] : extra.items()) fill[k] = val;
    agent.control({{"op", "fill_add"}, {"fill", fill}});
  }
  // The bodies the agent received on one path, in order.
  std::vector<Json> received(const std::string& path) {
    std::vector<Json> out;
    // The whole log is fetched on each call, so counts taken from results() and captures_done()
    // add up over a test and do not restart after a check.
    const Json log = agent.control({{"op", "log"}});
    for (const auto& e : log["entries"])
      if (e["path"] == path) out.push_back(e["body"]);
    return out;
  }
  std::vector<Json> results() { return received("/api/vault/fill-result"); }
  std::vector<std::string> captures_done() {
    std::vector<std::string> out;
    for (const auto& b : received("/api/vault/capture-done")) out.push_back(b["id"].get<std::string>());
    return out;
  }
  // Reads the use log kept in the vault's preferences, which is not the agent's own log read by
  // received(). A locked vault or a failed read gives an empty list.
  static std::vector<Json> agent_log() {
    return state::with_unlocked(state::Activity::Unchanged, [](state::UnlockedVault& v) -> std::expected<std::vector<Json>, std::string> {
             return sync::load_prefs(v).agentLog;
           }).value_or(std::vector<Json>{});
  }

  // Members are built in this order and destroyed in reverse, so the temporary home exists before
  // the agent starts and outlasts it.
  test_support::TempHome home;
  test_support::DevAgent agent;
  test_support::OwnerScope owner;
  std::shared_ptr<FakePasteboard> pb;
  std::shared_ptr<FakeWorkspace> ws;
  std::shared_ptr<vault_native::Pasteboard> old_pb;
  std::shared_ptr<vault_native::Workspace> old_ws;
};

TEST_F(AgentAccessTest, ApprovedFillIsAnsweredOnceAndRemembered) {
  const auto shop = login("a1", "Shop", "shop.example", "pw-1");
  request("r1", {{"chatTitle", "Trip \"planner\"\n\tfor\x01 July"}});
  // The last two arguments are the second confirmation for a sensitive shared login and the wish
  // to remember this approval for the chat.
  ASSERT_TRUE(chat::approve_app_fill("r1", "a1", shop, false, true));

  // The chat title is cleaned before the owner sees it. Double quotes become single ones, and the
  // newline, tab and \x01 are dropped without leaving a space, which is why 'planner' and for run
  // together.
  EXPECT_EQ(owner.owner->reasons(), std::vector<std::string>{"fill password for \"Trip 'planner'for July\""});
  ASSERT_EQ(ws->pastes.size(), 1u);
  EXPECT_EQ(ws->pastes[0], (std::pair<std::string, std::string>{"Terminal", "pw-1"}));
  auto sent = results();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["requestId"], "r1");
  EXPECT_EQ(sent[0]["ok"], true);
  // Compared as a whole object, so the answer to the agent can hold the item's title but not the
  // password that was pasted.
  EXPECT_EQ(sent[0]["result"], (Json{{"filled", true}, {"field", "password"}, {"app", "Terminal"}, {"item", "Shop"}}));
  auto log = agent_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["field"], "password");
  EXPECT_EQ(log[0]["app"], "Terminal");
  // The use log keeps the item id, whereas the answer to the agent carries the title.
  EXPECT_EQ(log[0]["item"], shop);

  // Finished: approving again finds nothing and sends nothing.
  auto again = chat::approve_app_fill("r1", "a1", shop, false, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "That request is gone (it expired, or the chat stopped).");
  EXPECT_EQ(results().size(), 1u);

  // The remembered approval skips the owner check for the same chat and login,
  // not for a sensitive step; allow on a sensitive step remembers nothing.
  ws->front = ws->apps[1];
  // Same chat, vault and login as the remembered r1, so the prompt count stays at 1 even though
  // this call does not ask to be remembered.
  request("r2");
  ASSERT_TRUE(chat::approve_app_fill("r2", "a1", shop, false, false));
  EXPECT_EQ(owner.owner->reasons().size(), 1u);
  // A sensitive step in a chat without an approval prompts the owner, and its allow flag must
  // leave no trace. The next request proves that: c2 has to prompt again, which brings the count
  // to 3.
  request("r3", {{"sensitive", true}, {"chatId", "c2"}});
  ASSERT_TRUE(chat::approve_app_fill("r3", "a1", shop, false, true));
  EXPECT_EQ(owner.owner->reasons().size(), 2u);
  request("r4", {{"chatId", "c2"}});
  ASSERT_TRUE(chat::approve_app_fill("r4", "a1", shop, false, false));
  EXPECT_EQ(owner.owner->reasons().size(), 3u);
  EXPECT_EQ(results().size(), 4u);
  // Only c1 is remembered, although r3 asked for the same in c2.
  EXPECT_EQ(chat::agent_chats_snapshot().size(), 1u);
}

TEST_F(AgentAccessTest, RefusalsSendNothing) {
  const auto shop = login("a1", "Shop", "shop.example", "pw");
  const auto pay = login("a1", "Pay", "paypal.com", "pw");
  // These are "Shop A" to "Shop U" in a2. With "Shop" from a1 there are 22 matches for the site,
  // and only the first 20 in title order are kept as candidates, so "Shop T" and "Shop U" fall off
  // the end.
  for (int i = 0; i < 21; ++i) login("a2", "Shop " + std::string(1, static_cast<char>('A' + i)), "shop.example", "pw");
  // Finds the id of "Shop U", the last in that order. It matches the site but is not among the
  // candidates, so approving it must be refused.
  const auto last = state::with_unlocked(state::Activity::Unchanged, [](state::UnlockedVault& v) -> std::expected<std::string, std::string> {
    for (const auto& e : v.session().items("a2"))
      if (e.resolved.item.title() == "Shop U") return e.id;
    return std::string();
  });
  request("browser", {{"target", "browser"}});
  request("lookalike", {{"site", "paypa1.com"}});
  request("ranked");
  request("denied");
  // Each row holds the request id, vault and item of one approval. In the last row the item id is
  // a real candidate but lives in a1, so the vault and the item have to belong together.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"missing", "a1", shop}, "That request is gone (it expired, or the chat stopped)."},
      {{"browser", "a1", shop}, "This request is for the browser. Use its own buttons."},
      {{"lookalike", "a1", pay}, "That login cannot answer this request."},
      {{"ranked", "a2", *last}, "That login cannot answer this request."},
      {{"ranked", "a2", shop}, "That login cannot answer this request."},
  };
  for (const auto& [args, text] : cases) {
    auto r = chat::approve_app_fill(args[0], args[1], args[2], false, false);
    ASSERT_FALSE(r) << args[0];
    EXPECT_EQ(r.error().text, text) << args[0];
  }
  // The owner double now says no. The single prompt counted below belongs to this call, which
  // shows that the five refusals above came before anyone was asked.
  owner.owner->confirm = false;
  auto denied = chat::approve_app_fill("denied", "a1", shop, false, false);
  ASSERT_FALSE(denied);
  EXPECT_EQ(owner.owner->reasons().size(), 1u);
  EXPECT_TRUE(results().empty());
  EXPECT_TRUE(ws->pastes.empty());
  // A refusal or an owner's no leaves the request waiting, so all four can still be approved or
  // declined.
  EXPECT_EQ(chat::agent_fill_requests().size(), 4u);
}

TEST_F(AgentAccessTest, SensitiveSharedLoginNeedsASecondConfirmation) {
  const auto shop = login("a2", "Shop", "shop.example", "pw");
  share("a2");
  request("r1", {{"sensitive", true}});
  // The missing second confirmation is noticed before the owner check, so there is no prompt yet
  // and r1 stays queued for the next call.
  auto first = chat::approve_app_fill("r1", "a2", shop, false, true);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "This step is sensitive and the login is in a shared vault: confirm it a second time.");
  EXPECT_TRUE(owner.owner->reasons().empty());
  ASSERT_TRUE(chat::approve_app_fill("r1", "a2", shop, true, true));
  EXPECT_EQ(owner.owner->reasons().size(), 1u);
  // The approval asked to be remembered, but a sensitive step is not.
  EXPECT_TRUE(chat::agent_chats_snapshot().empty());
}

// Both sides take one case folding: a final sigma, a sharp s and a dotted
// capital I match however the request spells them.
TEST_F(AgentAccessTest, TheFrontAppMatchesUnderOneCaseFolding) {
  const auto shop = login("a1", "Shop", "shop.example", "pw");
  const std::pair<App, std::string> cases[] = {
      {App{"ΟΔΟΣ", "org.example.odos"}, "ΟΔΟΣ"},
      {App{"ΟΔΟΣ", "org.example.odos"}, "οδος"},
      {App{"Straße", "org.example.strasse"}, "STRASSE"},
      {App{"İz", "org.example.iz"}, "i\xCC\x87z"},
  };
  int n = 0;
  for (const auto& [app, asked] : cases) {
    ws->apps = {RunningApp{app, 7}};
    // The app is already in front, so the result depends on comparing names and not on which app
    // was in front before.
    ws->front = ws->apps[0];
    const std::string id = "fold" + std::to_string(n++);
    request(id, {{"app", asked}});
    auto r = chat::approve_app_fill(id, "a1", shop, false, false);
    EXPECT_TRUE(r) << asked << ": " << (r ? "" : r.error());
  }
  EXPECT_EQ(ws->pastes.size(), std::size(cases));
  EXPECT_TRUE(vault::chat::front_app_matches(App{"ΟΔΟΣ", ""}, "ΟΔΟΣ"));
  // The whole name has to be equal; a shared beginning is not enough.
  EXPECT_FALSE(vault::chat::front_app_matches(App{"ΟΔΟΣ", ""}, "ΟΔΟ"));
}

TEST_F(AgentAccessTest, TheFrontAppIsChecked) {
  const auto shop = login("a1", "Shop", "shop.example", "pw");
  // Letter case and spaces do not matter; the bundle id counts too.
  for (const char* app : {"  TERMINAL ", "org.example.terminal"}) {
    // Mail goes back in front each time, so the app must be found and activated from the
    // differently written text. That text also serves as the request id.
    ws->front = ws->apps[1];
    request(app, {{"app", app}});
    auto r = chat::approve_app_fill(app, "a1", shop, false, false);
    ASSERT_TRUE(r) << app << ": " << r.error();
  }
  EXPECT_EQ(ws->pastes.size(), 2u);

  // The app does not come to the front: the agent is told, nothing is pasted.
  ws->front = ws->apps[1];
  ws->activates = false;
  request("stuck");
  auto stuck = chat::approve_app_fill("stuck", "a1", shop, false, false);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().text, "Terminal is not in front (it is Mail). Nothing was filled.");
  EXPECT_EQ(ws->pastes.size(), 2u);
  auto sent = results();
  // Two fills and then the failure, so the answer for "stuck" is at index 2.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["ok"], false);
  EXPECT_EQ(sent[2]["error"], "Terminal is not in front (it is Mail). Nothing was filled.");

  // No app in front: nothing is sent.
  ws->front.reset();
  // activates is still false here, so the front app remains unknown after the attempt to bring
  // Terminal forward.
  request("none");
  EXPECT_EQ(chat::approve_app_fill("none", "a1", shop, false, false).error().text, "Could not tell which app is in front.");
  // An empty app text matches no app.
  ws->activates = true;
  ws->front = RunningApp{App{"Mail", ""}, 2};
  // The app in front has an empty bundle id, which an empty request text would equal if empty text
  // were not ruled out.
  request("blank", {{"app", ""}});
  EXPECT_FALSE(chat::approve_app_fill("blank", "a1", shop, false, false));
  EXPECT_EQ(ws->pastes.size(), 2u);

  // A paste that cannot be made tells the agent with the app's prefix.
  ws->trusted = false;
  ws->front = ws->apps[0];
  // Terminal is already in front, so the check passes and the failure comes from the paste itself.
  request("untrusted");
  auto untrusted = chat::approve_app_fill("untrusted", "a1", shop, false, false);
  ASSERT_FALSE(untrusted);
  sent = results();
  EXPECT_EQ(sent.back()["requestId"], "untrusted");
  EXPECT_EQ(sent.back()["error"], "Telvar Vault could not fill it: " + untrusted.error().text);
  // The two fills, "stuck", "blank" and "untrusted" were answered; "none" was not.
  EXPECT_EQ(sent.size(), 5u);
}

TEST_F(AgentAccessTest, DeclineAlwaysTellsTheAgent) {
  request("r1");
  ASSERT_TRUE(chat::decline_fill_request("r1"));
  // Declining does not depend on the request still being queued: a repeated id and an unknown one
  // each succeed and each send the agent an answer.
  ASSERT_TRUE(chat::decline_fill_request("r1"));
  ASSERT_TRUE(chat::decline_fill_request("unknown"));
  auto sent = results();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& s : sent) {
    EXPECT_EQ(s["ok"], false);
    EXPECT_EQ(s["error"], "The person said no in Telvar Vault. Do not ask again in this turn.");
  }
  EXPECT_TRUE(chat::agent_fill_requests().empty());
}

TEST_F(AgentAccessTest, SummaryAndRequestList) {
  const auto shop = login("a1", "Shop", "shop.example", "pw");
  // Fills the use log with entries numbered 0 to 199, oldest first, so that the order and the
  // cut-off of the summary can be read from the numbers.
  state::with_unlocked(state::Activity::Unchanged, [](state::UnlockedVault& v) -> std::expected<void, std::string> {
    auto prefs = sync::load_prefs(v);
    for (int i = 0; i < 200; ++i) prefs.agentLog.push_back(Json{{"n", i}});
    return sync::save_prefs(v, prefs);
  });
  const std::uint64_t now = state::now_ms();
  chat::remember_agent_approval("c1", chat::AgentApproval{"Trip", "a1", shop, now + 60'000});
  // This approval ended one millisecond ago and must be missing from the summary, which leaves c1
  // and c2.
  chat::remember_agent_approval("c0", chat::AgentApproval{"Old", "a1", shop, now - 1});
  chat::remember_agent_approval("c2", chat::AgentApproval{"Other", "a9", shop, now + 60'000});

  Json summary = chat::agent_access_summary();
  ASSERT_EQ(summary["allowed"].size(), 2u);
  EXPECT_EQ(summary["allowed"][0], (Json{{"chatId", "c1"}, {"chat", "Trip"}, {"vault", "a1"}, {"item", shop},
                                         {"until", now + 60'000}}));
  // The newest entries come first and only 50 are shown: 199 down to 150.
  ASSERT_EQ(summary["recent"].size(), 50u);
  EXPECT_EQ(summary["recent"][0]["n"], 199);
  EXPECT_EQ(summary["recent"][49]["n"], 150);
  EXPECT_EQ(summary["canFill"], true);
  ws->trusted = false;
  EXPECT_EQ(chat::agent_access_summary()["canFill"], false);

  // Rows: allowed only for a non-sensitive request of a chat with an approval
  // naming one of its candidates (the vault is not compared).
  request("r1");
  request("r2", {{"sensitive", true}});
  request("r3", {{"chatId", "c2"}});
  request("r4", {{"chatId", "c9"}});
  request("b1", {{"action", "session"}});
  // The view is handed the request and returns a builder that is later run with the unlocked
  // vault. The id is copied into the builder, which therefore does not refer to r after the view
  // has returned.
  chat::set_browser_request_view([](const records::FillReq& r) -> chat::BrowserRowBuilder {
    return [id = r.requestId](const state::UnlockedVault&) { return Json{{"browserRow", id}}; };
  });
  auto list = chat::list_fill_requests();
  ASSERT_TRUE(list) << list.error();
  const auto& rows = (*list)["requests"];
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0]["allowed"], true);
  EXPECT_EQ(rows[1]["allowed"], false);
  EXPECT_EQ(rows[2]["allowed"], true);
  EXPECT_EQ(rows[3]["allowed"], false);
  EXPECT_EQ(rows[4], (Json{{"browserRow", "b1"}}));
  EXPECT_EQ(rows[0]["candidates"].size(), 1u);
  // Fixes the number of keys in a row, so adding a field to the row means changing this check.
  EXPECT_EQ(rows[0].size(), 12u);
  EXPECT_EQ(rows[0]["purpose"], "log in");

  // Listing needs the vault while requests are waiting, but the summary still answers, with no
  // recent uses because these are stored inside the vault.
  state::lock_vault();
  auto locked = chat::list_fill_requests();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "The vault is locked.");
  EXPECT_TRUE(chat::agent_access_summary()["recent"].empty());
  // Declining works while the vault is locked. Once the queue is empty, listing succeeds as well,
  // since no row needs the vault.
  for (const char* id : {"r1", "r2", "r3", "r4", "b1"}) ASSERT_TRUE(chat::decline_fill_request(id));
  auto empty = chat::list_fill_requests();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, (Json{{"requests", Json::array()}}));
}

TEST_F(AgentAccessTest, ReasonTitleIsCleaned) {
  // Whitespace runs, including the no-break and ideographic spaces, shrink to one space, and the
  // right-to-left override is removed. The limit is 80 characters and not bytes: 79 letters plus
  // one é are kept at 81 bytes. An invalid byte becomes the replacement character.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"  a \t\n b  ", "a b"},
      {"say \"hi\"", "say 'hi'"},
      {"evil\xE2\x80\xAE" "txt.exe\r\n\"), approve", "eviltxt.exe'), approve"},
      {"x\xC2\xA0\xE3\x80\x80y", "x y"},
      {std::string(100, 'a'), std::string(80, 'a')},
      {std::string(79, 'a') + "\xC3\xA9\xC3\xA9", std::string(79, 'a') + "\xC3\xA9"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(chat::reason_chat_title(in), want) << in;
}

TEST_F(AgentAccessTest, CapturedLogins) {
  const auto shop = login("a1", "Shop", "shop.example", "same");
  auto add = [&](const std::string& id, const std::string& user, const std::string& pw) {
    agent.control({{"op", "capture_add"},
                   {"capture", {{"id", id}, {"url", "http://Login.Shop.example/in?x=1"}, {"username", user},
                                {"password", pw}, {"title", "Sign in"}, {"browser", "Chromium"}, {"at", 5}}}});
  };
  add("k1", "ann", "same");   // saved already
  add("k2", "ann", "newer");  // a new password for the saved login
  // Building the view also finishes captures that are saved already: k1 has the stored username
  // and password, so it is reported done and gets no row.
  auto view = chat::captured_logins_view();
  ASSERT_TRUE(view) << view.error();
  const auto& rows = (*view)["captures"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(captures_done(), std::vector<std::string>{"k1"});
  const auto& row = rows[0];
  EXPECT_EQ(row["id"], "k2");
  // The host is lower-cased and split around its base domain, the path keeps its query, and the
  // http scheme sets insecure.
  EXPECT_EQ(row["address"], (Json{{"scheme", "http://"}, {"sub", "login."}, {"domain", "shop.example"},
                                  {"port", ""}, {"path", "/in?x=1"}, {"insecure", true}}));
  EXPECT_EQ(row["fromChat"], false);
  EXPECT_EQ(row["defaultVault"], "a1");
  ASSERT_EQ(row["matches"].size(), 1u);
  EXPECT_EQ(row["matches"][0]["id"], shop);
  EXPECT_EQ(row["vaults"].size(), 2u);
  // The row describes the capture without giving away the password.
  EXPECT_FALSE(row.contains("password"));
  EXPECT_EQ(row.size(), 12u);

  auto gone = chat::save_captured_login("k1", "a1", shop);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "That login is gone (it waits 5 minutes).");
  // A refused save does not use up the capture: no further id is reported done, so k2 can still be
  // saved below.
  auto refused = chat::save_captured_login("k2", "", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "You cannot change that vault.");
  EXPECT_EQ(captures_done().size(), 1u);
  // Naming the item updates that login and keeps its title, and only then is k2 reported done.
  auto saved = chat::save_captured_login("k2", "a1", shop);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, (Json{{"saved", "Shop"}, {"updated", true}}));
  EXPECT_EQ(captures_done(), (std::vector<std::string>{"k1", "k2"}));
  // Like a decline, a dismissal is passed to the agent whether or not the id is known.
  ASSERT_TRUE(chat::dismiss_captured_login("anything"));
  EXPECT_EQ(captures_done().size(), 3u);

  state::lock_vault();
  // k1 and k2 are finished, so there is nothing to show and the locked vault is no error. With k3
  // waiting, the same call fails.
  auto empty = chat::captured_logins_view();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE((*empty)["captures"].empty());
  add("k3", "bob", "x");
  EXPECT_EQ(chat::captured_logins_view().error(), "The vault is locked.");
}

}  // namespace

}  // namespace vault_agent_access_test
