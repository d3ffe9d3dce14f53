// Command permissions driven through the bridge handler with a fake web view:
// the key, the window label, the page's origin and the grants.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "main/acl.hpp"
#include "main/bridge.hpp"
#include "commands/dispatch.hpp"
#include "vault/sync/server_account.hpp"

namespace bridge_test {

namespace {

using namespace app;
using nlohmann::json;

// A web view as the bridge sees it, with the main thread's queue.
struct FakeView {
  // The label and url go with each call. The defaults are a pair that holds the grants; tests
  // change them to play another window or page.
  std::string label = "vault";
  std::string url = "telvar://app/index.html";
  // Filled by the post_to_main hook and emptied by call(), or by hand when a test checks the
  // timing.
  std::deque<std::function<void()>> main_queue;
  std::vector<std::pair<std::string, std::string>> dispatched;  // name, args
  std::vector<std::string> window_commands;
  // Kept apart from the grants, so a test can have a name that would run but is not granted, or
  // one that is granted but does not exist.
  std::set<std::string> known;  // names the dispatcher knows
  std::string key = new_invoke_key();
  std::unique_ptr<Bridge> bridge;
  // When set, every dispatched command fails with this text and code.
  std::optional<std::pair<std::string, vault::state::ErrorCode>> failure;
  std::string envelope;  // the last answer as the page receives it

  // The hooks capture this, so a view must stay where it was built for as long as its bridge is
  // used.
  FakeView() {
    known.insert(command_names().begin(), command_names().end());
    known.insert("vault_secret_extra");  // a name the dispatcher would run, but not granted
    Bridge::Hooks h;
    // Answers at once on the caller's stack and echoes the command name, so a test can match
    // answer to call. The call is recorded before a set failure is returned, so failed commands
    // count as dispatched too.
    h.dispatch = [this](std::string_view name, std::string args, Reply done) {
      dispatched.emplace_back(std::string(name), args);
      if (failure) return done(false, failure->first, failure->second);
      done(true, json{{"cmd", name}}.dump(), vault::state::ErrorCode::Plain);
    };
    h.is_command = [this](std::string_view name) { return known.count(std::string(name)) > 0; };
    h.window_command = [this](std::string_view c) { window_commands.emplace_back(c); };
    // Only stores the work. Running it here would hide an answer that is given before the main
    // thread's turn.
    h.post_to_main = [this](std::function<void()> f) { main_queue.push_back(std::move(f)); };
    bridge = std::make_unique<Bridge>(key, std::move(h));
  }

  // Sends one call; answers {ok, text} after the main queue ran.
  std::pair<bool, std::string> call(const json& message) {
    // The reply callback writes to this local by reference, so the queue has to be drained before
    // call() returns.
    std::optional<std::pair<bool, std::string>> answer;
    bridge->handle({label, url}, message.dump(), [&](bool ok, std::string text, vault::state::ErrorCode code) {
      EXPECT_FALSE(answer) << "answered twice";
      // Built before the next line moves the text away.
      envelope = reply_envelope(ok, text, code);
      answer.emplace(ok, std::move(text));
    });
    // Runs until the queue is empty, since a task may post another. Each task is taken out and
    // popped before it runs, so a push from inside it cannot disturb the entry in use.
    while (!main_queue.empty()) {
      auto f = std::move(main_queue.front());
      main_queue.pop_front();
      f();
    }
    EXPECT_TRUE(answer);
    // A missing answer is already a test failure; the placeholder lets the test go on without
    // reading an empty optional.
    return answer.value_or(std::pair{false, std::string("no answer")});
  }

  // Adds the right key. Tests about the key itself go through call() with their own message.
  std::pair<bool, std::string> invoke(std::string_view cmd, json args = json::object()) {
    return call({{"key", key}, {"cmd", cmd}, {"args", args}});
  }
};

TEST(Bridge, EveryVaultCommandReachesTheDispatcher) {
  FakeView view;
  for (auto name : command_names()) {
    auto [ok, text] = view.invoke(name, {{"n", 1}});
    EXPECT_TRUE(ok) << name << ": " << text;
    EXPECT_EQ(json::parse(text)["cmd"], name);
  }
  // Equal counts show that no command was dispatched twice or left out.
  ASSERT_EQ(view.dispatched.size(), command_names().size());
  EXPECT_EQ(view.dispatched[0].second, R"({"n":1})");
}

TEST(Bridge, AnswerComesOnTheMainThreadOnly) {
  FakeView view;
  bool answered = false;
  // Goes to handle() directly because call() would drain the queue itself. The fake dispatcher has
  // already replied by the time handle() returns, yet the answer must wait as one queued task.
  view.bridge->handle({view.label, view.url}, json{{"key", view.key}, {"cmd", "vault_status"}}.dump(),
                      [&](bool, std::string, vault::state::ErrorCode) { answered = true; });
  EXPECT_FALSE(answered);
  ASSERT_EQ(view.main_queue.size(), 1u);
  view.main_queue.front()();
  EXPECT_TRUE(answered);
  EXPECT_EQ(view.dispatched.back().second, "{}");  // no args: an empty object
}

TEST(Bridge, NamesOutsideTheGrantsAreRefusedWithTheAclText) {
  FakeView view;
  // The first name is known to the dispatcher, so its refusal shows that being runnable is not
  // enough without a grant. The others cover a bare prefix, different case and plugin calls; the
  // empty name leaves two spaces in the text, "Command  not allowed by ACL".
  for (std::string name : {"vault_secret_extra", "vault_not_a_command", "vault_", "VAULT_STATUS", "plugin:event|listen",
                           "plugin:window|inner_size", "plugin:webview|create_webview_window",
                           "plugin:path|resolve_directory", "plugin:window|create", "plugin:app|version", ""}) {
    auto [ok, text] = view.invoke(name);
    EXPECT_FALSE(ok) << name;
    EXPECT_EQ(text, "Command " + name + " not allowed by ACL");
  }
  EXPECT_TRUE(view.dispatched.empty());
  EXPECT_TRUE(view.window_commands.empty());
}

TEST(Bridge, WindowCommandsGoToTheWindow) {
  FakeView view;
  for (auto c : kWindowCommands) {
    auto [ok, text] = view.invoke(c);
    EXPECT_TRUE(ok) << c;
    EXPECT_EQ(text, "null");
  }
  // Compared as whole lists, so the order counts, as does each command arriving exactly once.
  EXPECT_EQ(view.window_commands, std::vector<std::string>(kWindowCommands.begin(), kWindowCommands.end()));
  EXPECT_TRUE(view.dispatched.empty());
}

TEST(Bridge, WrongOrMissingKeyRunsNothing) {
  FakeView view;
  std::string other = new_invoke_key();
  EXPECT_NE(other, view.key);
  // In turn: no key, a well-formed key of another bridge, the right key without its first
  // character, a number and an empty string. The last one asks for a window command, which needs
  // the key just as vault commands do.
  const json calls[] = {
      {{"cmd", "vault_status"}},
      {{"key", other}, {"cmd", "vault_status"}},
      {{"key", view.key.substr(1)}, {"cmd", "vault_status"}},
      {{"key", 42}, {"cmd", "vault_status"}},
      {{"key", ""}, {"cmd", "plugin:window|close"}},
  };
  for (const auto& c : calls) {
    auto [ok, text] = view.call(c);
    EXPECT_FALSE(ok) << c.dump();
    EXPECT_EQ(text, "The call did not come from Telvar Vault.");
  }
  // Valid JSON that is not an object must be refused as well, even with the right key inside. Only
  // the refusal is checked, not its words.
  auto [ok, text] = view.call(json::array({view.key, "vault_status"}));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(view.dispatched.empty());
  EXPECT_TRUE(view.window_commands.empty());
}

TEST(Bridge, OtherWindowsAndRemotePagesCanCallNothing) {
  // The first three rows pair the right page with a wrong label, the rest the right label with a
  // wrong page, so each condition is shown to be needed on its own. The label vault2 shows that a
  // matching prefix is not enough.
  for (auto [label, url] : std::initializer_list<std::pair<const char*, const char*>>{
           {"second", "telvar://app/index.html"},
           {"vault2", "telvar://app/index.html"},
           {"", "telvar://app/index.html"},
           {"vault", "https://example.com/"},
           {"vault", "http://ipc.localhost/"},
           {"vault", "about:blank"},
           {"vault", "file:///tmp/x.html"}}) {
    FakeView view;
    view.label = label;
    view.url = url;
    // Each name is granted to the main window and sent with the right key, so only the label or
    // the page can cause the refusal.
    for (auto name : granted_commands()) {
      auto [ok, text] = view.invoke(name);
      EXPECT_FALSE(ok);
      EXPECT_EQ(text, "Command " + std::string(name) + " not allowed by ACL") << label << " " << url;
    }
    EXPECT_TRUE(view.dispatched.empty());
    EXPECT_TRUE(view.window_commands.empty());
  }
}

TEST(Bridge, GrantedButUnknownToTheDispatcherIsNotFound) {
  FakeView view;
  // The grant stays while the dispatcher forgets the name. The call passes the permission check
  // and fails at the next one, which has its own text.
  view.known.erase("vault_print");
  auto [ok, text] = view.invoke("vault_print");
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "Command vault_print not found");
}

TEST(Bridge, ErrorsAndAnswersReachThePageInOneEnvelope) {
  // A successful answer is already JSON and goes in as it is, not as a quoted string.
  EXPECT_EQ(reply_envelope(true, R"({"a":1})"), R"({"ok":{"a":1}})");
  // An empty answer becomes null, since nothing after the colon would not be valid JSON.
  EXPECT_EQ(reply_envelope(true, ""), R"({"ok":null})");
  EXPECT_EQ(json::parse(reply_envelope(false, "The vault is locked."))["error"], "The vault is locked.");
  // Error text is plain words, so it has to be escaped: the quote mark and the multi-byte
  // character must survive the round trip.
  EXPECT_EQ(json::parse(reply_envelope(false, "quote \" and \xe2\x80\x94"))["error"], "quote \" and \xe2\x80\x94");
  EXPECT_FALSE(json::parse(reply_envelope(false, "The vault is locked.")).contains("code"));
  const std::string different(vault::sync::kDifferentAccount);
  const auto coded = json::parse(reply_envelope(false, different, vault::state::ErrorCode::DifferentAccount));
  EXPECT_EQ(coded["error"], different);
  EXPECT_EQ(coded["code"], "different-account");
  // The words alone carry no code.
  EXPECT_FALSE(json::parse(reply_envelope(false, different)).contains("code"));
}

TEST(Bridge, AFailuresCodeReachesThePageAfterTheHopToTheMainThread) {
  FakeView view;
  view.failure.emplace("Touch ID was cancelled or failed.", vault::state::ErrorCode::Cancelled);
  EXPECT_EQ(view.invoke("vault_unlock_touchid"), std::pair(false, std::string("Touch ID was cancelled or failed.")));
  // Compares the whole object, so an extra field would fail as well as a lost code.
  EXPECT_EQ(json::parse(view.envelope), json({{"code", "cancelled"}, {"error", "Touch ID was cancelled or failed."}}));
  // The bridge's own refusals carry none.
  view.failure.reset();
  const auto [ok, text] = view.invoke("vault_not_a_command");
  EXPECT_FALSE(ok);
  EXPECT_EQ(json::parse(view.envelope), json({{"error", text}}));
}

TEST(Bridge, StartScriptCarriesTheKeyAndTheGlobal) {
  FakeView view;
  std::string js = view.bridge->init_script();
  // Searched for with its quotes, so the key must stand in the script as a complete string
  // literal.
  EXPECT_NE(js.find('"' + view.key + '"'), std::string::npos);
  EXPECT_NE(js.find("window.webkit.messageHandlers.telvar"), std::string::npos);
  EXPECT_NE(js.find("\"__TELVAR__\""), std::string::npos);
  EXPECT_NE(js.find("[data-drag-region]"), std::string::npos);
  EXPECT_EQ(js.find('@'), std::string::npos);
  EXPECT_EQ(view.key.size(), 64u);
}

TEST(Permissions, ManifestAndGrants) {
  const auto& names = command_names();
  const auto& perms = app_permissions();
  // Each command has one allow and one deny entry.
  ASSERT_EQ(perms.size(), 2 * names.size());
  EXPECT_TRUE(std::is_sorted(perms.begin(), perms.end(),
                             [](const auto& a, const auto& b) { return a.identifier < b.identifier; }));
  auto find = [&](std::string_view id) {
    return std::find_if(perms.begin(), perms.end(), [&](const auto& p) { return p.identifier == id; });
  };
  auto allow = find("allow-vault-browser-settings-set");
  // The identifier is the command name with hyphens for underscores behind its prefix:
  // vault_browser_settings_set gives allow-vault-browser-settings-set. The assertion must come
  // first, as reading through the end iterator is undefined.
  ASSERT_NE(allow, perms.end());
  EXPECT_EQ(allow->allow, std::vector<std::string>{"vault_browser_settings_set"});
  EXPECT_TRUE(allow->deny.empty());
  auto deny = find("deny-vault-accept");
  ASSERT_NE(deny, perms.end());
  EXPECT_EQ(deny->deny, std::vector<std::string>{"vault_accept"});
  EXPECT_TRUE(deny->allow.empty());
  EXPECT_EQ(perms.front().identifier, "allow-vault-accept");
  EXPECT_EQ(granted_commands().size(), names.size() + kWindowCommands.size());
  // The grants name exactly the dispatcher's commands, then the window ones.
  EXPECT_TRUE(std::equal(names.begin(), names.end(), granted_commands().begin()));
  for (auto name : names) EXPECT_TRUE(command_allowed(name, kMainWindowLabel, true)) << name;
}

// The web UI keeps its own list (its bridge and the test host refuse any other
// name); it must name exactly the dispatcher's commands.
TEST(Permissions, UiCommandListIsTheDispatchers) {
  std::ifstream in(std::string(VAULT_SOURCE_DIR) + "/ui/src/commands.json");
  ASSERT_TRUE(in) << "ui/src/commands.json";
  std::vector<std::string> ui = nlohmann::json::parse(in).get<std::vector<std::string>>();
  // Only the file's list is sorted, so its order is free, while command_names() must already be in
  // sorted order for the comparison to hold. A name listed twice in the file fails too.
  std::sort(ui.begin(), ui.end());
  EXPECT_EQ(std::vector<std::string>(command_names().begin(), command_names().end()), ui);
}

}  // namespace

}  // namespace bridge_test
