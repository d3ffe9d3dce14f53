// The helper program itself, started as a real process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "peer_support.hpp"

namespace program_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// Each test spawns the helper binary on a socket path in a fresh temporary folder, sends requests
// through copies of the peer client, and checks replies, exit status and what remains on disk.
// Tests that send requests must call start, then wait_for_socket, then ask, because the helper
// binds in its own time. start fills pid, wait_exit clears it once the process is reaped, and the
// destructor kills whatever still runs.
class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    // No X display: the helper serves the socket and refuses every action.
    unsetenv("DISPLAY");
    char tmpl[] = "/tmp/cu-prog-XXXXXX";
    dir = mkdtemp(tmpl);
    // The same program at two paths: start names one as the agent and one as the tray, so the path
    // alone gives each peer its role.
    peer_support::copy_exe(TEST_PEER_PATH, dir / "agent");
    peer_support::copy_exe(TEST_PEER_PATH, dir / "tray");
    // The run folder is not created here; unless a test makes it, the helper has to.
    socket = (dir / "run/computer-use.sock").string();
  }
  ~ProgramTest() override {
    // pid is -1 before start and after a reaped exit, and kill(-1, SIGKILL) would hit every
    // process this user may signal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }

  void start(const std::string& sock) {
    std::vector<std::string> args = {HELPER_PATH,       "--socket",       sock,
                                     "--trusted-agent", (dir / "agent").string(), "--trusted-tray",
                                     (dir / "tray").string(), "--no-prompt"};
    // These pointers lead into the strings of args, so args must not change or go away before the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid, HELPER_PATH, nullptr, nullptr, argv.data(), environ), 0);
  }

  bool wait_for_socket() {
    // 400 tries of 50 ms give the helper about 20 seconds.
    for (int i = 0; i < 400; ++i) {
      if (fs::exists(socket)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Exit status, or -1 when the process did not end within `limit`.
  int wait_exit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        // The id may be reused once reaped, so the destructor must not signal it. After a time-out
        // pid stays set and the destructor ends the process.
        pid = -1;
        // Death by a signal gives 128, to tell it from the -1 of a time-out.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  Json ask(const char* who, const std::string& line) {
    peer_support::Outcome o = peer_support::run((dir / who).string(), {socket, line});
    // Without a reply there is nothing to parse; the status object has no "error" or "result", so
    // the caller's comparison fails and shows it.
    if (o.status != 0) return {{"status", o.status}};
    return Json::parse(o.out);
  }

  fs::path dir;
  std::string socket;
  pid_t pid = -1;
};

}  // namespace

TEST_F(ProgramTest, ServesAgentAndTrayThenQuits) {
  start(socket);
  ASSERT_TRUE(wait_for_socket());
  EXPECT_EQ(ask("tray", R"({"op":"state"})")["result"],
            (Json{{"localLevel", "off"}, {"stopped", false}, {"screenGranted", true},
                  {"accessibilityGranted", true}}));
  // The level is still off, and that refusal comes before the one about the display.
  EXPECT_EQ(ask("agent", R"({"op":"act","action":"screenshot","level":"see"})")["error"],
            "Computer use is switched off on this Mac. The person at the Mac turns it on from "
            "the Telvar menu bar icon, Computer use.");
  EXPECT_EQ(ask("tray", R"({"op":"set_level","level":"see"})")["result"]["localLevel"], "see");
  // Without an X display every action is refused, and says why.
  const std::string no_display =
      "Telvar Computer Use cannot reach an X display (DISPLAY is \"\"), so it can neither see "
      "nor control the screen. Start it inside the person's X session.";
  for (const char* action : {R"({"op":"act","action":"screenshot","level":"see"})",
                             R"({"op":"act","action":"wait","level":"see"})",
                             R"({"op":"act","action":"list_windows","level":"see"})"})
    EXPECT_EQ(ask("agent", action)["error"], no_display) << action;
  // A click needs control; only then does the display refusal show.
  EXPECT_EQ(ask("tray", R"({"op":"set_level","level":"control"})")["result"]["localLevel"],
            "control");
  EXPECT_EQ(ask("agent", R"({"op":"act","action":"left_click","level":"control","coordinate":[1,1]})")["error"],
            no_display);
  EXPECT_EQ(ask("agent", R"({"op":"quit"})")["error"],
            "only the Telvar app on this Mac can quit the helper");
  EXPECT_EQ(ask("tray", R"({"op":"quit"})"), (Json{{"ok", true}}));
  EXPECT_EQ(wait_exit(20s), 0);
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(ProgramTest, TerminationSignalRemovesTheSocket) {
  start(socket);
  ASSERT_TRUE(wait_for_socket());
  kill(pid, SIGTERM);
  // Status 0, not 128, shows that the helper handled SIGTERM and ended by itself.
  EXPECT_EQ(wait_exit(20s), 0);
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(ProgramTest, CannotListen) {
  // A path longer than 103 bytes.
  start(dir.string() + "/" + std::string(110, 'x'));
  // Reaping the first process here also lets start be called again without losing a pid.
  EXPECT_EQ(wait_exit(20s), 1);
  // A file that is not a socket lies at the path: it stays untouched.
  fs::create_directories(dir / "run");
  std::ofstream(socket) << "keep me";
  start(socket);
  EXPECT_EQ(wait_exit(20s), 1);
  std::ifstream in(socket);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
}

}  // namespace program_test
