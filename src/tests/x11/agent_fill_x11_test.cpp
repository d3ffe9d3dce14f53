// An AI chat's app fill carried out on a real X display (Xvfb and openbox):
// the login's password is pasted into a GTK password entry of another
// program, and a request naming an app that is not in front fills nothing.
// Beside it, what a copy through the commands leaves on the clipboard after a
// fill and after a lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "commands/dispatch.hpp"
#include "tests/dev_agent.hpp"
#include "tests/owner_double.hpp"
#include "tests/vault_fixture.hpp"
#include "vault/chat/agent_access.hpp"
#include "vault/sync/save.hpp"

namespace agent_fill_x11_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vault;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 30000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

struct Output {
  std::string text;
  int status = -1;
};

Output run(const std::string& command) {
  Output out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[256];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.text.append(buf, n);
  out.status = pclose(pipe);
  return out;
}

// What another program reads from the clipboard (status 0 when it got text).
Output clipboard(const std::string& target = "UTF8_STRING") {
  return run("xclip -selection clipboard -o -t '" + target + "' 2>/dev/null");
}

bool offers_hint() { return clipboard("TARGETS").text.find("x-kde-passwordManagerHint") != std::string::npos; }

std::pair<bool, std::string> call(const char* command, const Json& payload) {
  return app::invoke(command, payload.dump());
}

// The GTK window with a focused password entry; it logs "ready" and the
// length of the entry after each change.
class EntryApp {
 public:
  EntryApp() {
    log_ = fs::temp_directory_path() / ("vault-fill-x11-" + std::to_string(getpid()) + ".log");
    fs::remove(log_);
    pid_ = fork();
    if (pid_ == 0) {
      execl(GTK_ENTRY_PATH, GTK_ENTRY_PATH, "--focus", "password", "--log", log_.c_str(), nullptr);
      _exit(127);
    }
  }
  ~EntryApp() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    fs::remove(log_);
  }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

// A vault with one login "Shop" (password "s3cret-pw!"), unlocked; its id.
std::string unlocked_shop() {
  state::reset_vault_state_for_tests();
  auto v = test_support::make_vault("local");
  test_support::add_vault(v, "a1", "Personal");
  state::install_unlocked_vault(std::move(v));
  auto c = test_support::login("a1", "Shop", "ann", "s3cret-pw!");
  c.fields.emplace("urls", std::pair{vault_core::SecureString("shop.example"), std::nullopt});
  auto ids = state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& u) { return sync::save_items(u, {std::move(c)}); });
  EXPECT_TRUE(ids) << ids.error();
  return ids ? ids->front() : std::string();
}

TEST(AgentFillX11, PastesIntoTheAppInFrontOnly) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under run_under_x.sh";
  test_support::TempHome home;
  test_support::DevAgent agent({"--keep-log"});
  ASSERT_TRUE(agent.ready());
  test_support::OwnerScope owner;
  const std::string item = unlocked_shop();
  ASSERT_FALSE(item.empty());

  EntryApp app;
  ASSERT_TRUE(eventually([&] { return app.log().find("ready") != std::string::npos; })) << app.log();
  auto add = [&](const std::string& id, const std::string& target_app) {
    agent.control({{"op", "fill_add"},
                   {"fill", {{"requestId", id}, {"chatId", "c1"}, {"chatTitle", "Chat"}, {"site", "shop.example"},
                             {"field", "password"}, {"app", target_app}}}});
  };

  // An app that is not running cannot come to the front: nothing is typed.
  add("r0", "Mail");
  auto refused = chat::approve_app_fill("r0", "a1", item, false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Mail is not in front (it is entrytest). Nothing was filled.");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app.log().find("changed"), std::string::npos) << app.log();

  add("r1", "EntryTest");
  auto filled = chat::approve_app_fill("r1", "a1", item, false, false);
  ASSERT_TRUE(filled) << filled.error();
  ASSERT_TRUE(eventually([&] { return app.log().find("changed 10") != std::string::npos; })) << app.log();

  const auto log = agent.control({{"op", "log"}, {"path", "/api/vault/fill-result"}})["entries"];
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["body"]["ok"], false);
  EXPECT_EQ(log[1]["body"]["ok"], true);
  EXPECT_EQ(log[1]["body"]["result"]["app"], "entrytest");
  state::reset_vault_state_for_tests();
}

// A secret the vault copied a moment before a fill does not come back in the
// clear: the clipboard is left empty, and the copy's timer has nothing to miss.
TEST(AgentFillX11, AFillAfterACopyLeavesNoSecretInTheClear) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under run_under_x.sh";
  test_support::TempHome home;
  test_support::DevAgent agent({"--keep-log"});
  ASSERT_TRUE(agent.ready());
  test_support::OwnerScope owner;
  const std::string item = unlocked_shop();
  ASSERT_FALSE(item.empty());
  EntryApp app;
  ASSERT_TRUE(eventually([&] { return app.log().find("ready") != std::string::npos; })) << app.log();

  auto copied = call("vault_copy", {{"text", "COPIED-Bank-Secret"}, {"clearAfter", 20}});
  ASSERT_TRUE(copied.first) << copied.second;
  ASSERT_EQ(clipboard().text, "COPIED-Bank-Secret");
  ASSERT_TRUE(offers_hint());

  agent.control({{"op", "fill_add"},
                 {"fill", {{"requestId", "r1"}, {"chatId", "c1"}, {"chatTitle", "Chat"}, {"site", "shop.example"},
                           {"field", "password"}, {"app", "EntryTest"}}}});
  auto filled = call("vault_fill_approve",
                     {{"requestId", "r1"}, {"vault", "a1"}, {"item", item}, {"confirmedTwice", false}, {"allow", false}});
  ASSERT_TRUE(filled.first) << filled.second;
  ASSERT_TRUE(eventually([&] { return app.log().find("changed 10") != std::string::npos; })) << app.log();

  const Output after = clipboard();
  EXPECT_NE(after.status, 0) << after.text;
  EXPECT_EQ(after.text, "");
  state::reset_vault_state_for_tests();
}

// Locking takes the vault's own copy off the clipboard, and leaves alone what
// another program copied since.
// Locking leaves a copy to its clearing timer.
TEST(AgentFillX11, ALockLeavesTheCopyToItsTimer) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under run_under_x.sh";
  test_support::TempHome home;
  test_support::DevAgent agent({"--keep-log"});
  ASSERT_TRUE(agent.ready());
  ASSERT_FALSE(unlocked_shop().empty());

  auto copied = call("vault_copy", {{"text", "COPIED-Bank-Secret"}, {"clearAfter", 300}});
  ASSERT_TRUE(copied.first) << copied.second;
  ASSERT_EQ(clipboard().text, "COPIED-Bank-Secret");
  auto locked = call("vault_lock", Json::object());
  ASSERT_TRUE(locked.first) << locked.second;
  EXPECT_EQ(clipboard().text, "COPIED-Bank-Secret");
  state::reset_vault_state_for_tests();
}

}  // namespace

}  // namespace agent_fill_x11_test
