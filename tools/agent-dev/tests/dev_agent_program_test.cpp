// The telvar-agent-dev program as the README starts it: default paths under
// HOME, the control command line, and a clean stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vault/sync/servers.hpp"

// Runs the built program as a child process and judges it from outside: by the files it creates,
// the answer to its control command, its exit status after SIGTERM and the modes of its folders.
// Each test makes a temporary folder, spawns the program, polls until the socket file appears,
// then signals the child and waits for its end. HOME and AGENT_SOCKET are changed in the test
// process itself, so the spawned agent, the control command and the vault client calls share one
// environment and meet at the same default socket.
extern char** environ;

namespace dev_agent_program_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = std::string(VAULT_BINARY_DIR) + "/tools/agent-dev/telvar-agent-dev";

// The JSON goes through a shell inside single quotes, so it must not contain a single quote
// itself. The result is standard output alone; if the shell cannot be started it is empty, and the
// caller's search for the ok answer fails.
std::string run_control(const std::string& json) {
  std::string cmd = kProgram + " control '" + json + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

TEST(DevAgentProgram, StartsWithDefaultPathsUnderHome) {
  char tmpl[] = "/tmp/agent-home-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("AGENT_SOCKET");
  const fs::path socket = fs::path(home) / ".telvar/run/agent.sock";
  const fs::path db = fs::path(home) / ".telvar/agent-dev/world.sqlite";

  pid_t pid = 0;
  std::vector<char*> argv = {const_cast<char*>(kProgram.c_str()), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, kProgram.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  // Up to 100 waits of 50 ms, so about 5 seconds for the program to start.
  for (int i = 0; i < 100 && !fs::exists(socket); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(socket));
  EXPECT_TRUE(fs::exists(db));

  EXPECT_NE(run_control(R"({"op":"server_put","id":"s2","url":"https://two.test","label":"Two","connected":false})")
                .find("\"ok\":true"),
            std::string::npos);
  auto servers = vault::sync::agent_servers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[1], (vault::sync::ServerInfo{"s2", "https://two.test", "Two", false}));

  ::kill(pid, SIGTERM);
  int status = 0;
  // The wait comes before the socket check, because the program removes its socket while it is
  // shutting down.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(socket));
  fs::remove_all(home);
}

// The socket's folder is made private only when the agent makes it: a folder
// that was there (a shared one like /tmp) keeps its mode.
TEST(DevAgentProgram, LeavesTheModeOfAFolderItDidNotMake) {
  char tmpl[] = "/tmp/agent-dir-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  // mkdtemp makes a folder of mode 0700, the same mode the agent gives its own, so 0755 is set
  // first to make an unwanted change visible.
  fs::permissions(dir, fs::perms(0755));
  // The first socket lies in the folder that is already there; the second needs "made", which the
  // agent has to create. Both rounds open the same database.
  for (const fs::path& socket : {dir / "agent.sock", dir / "made" / "agent.sock"}) {
    SCOPED_TRACE(socket);
    const std::string socket_text = socket.string(), db = (dir / "world.sqlite").string();
    pid_t pid = 0;
    std::vector<char*> argv = {const_cast<char*>(kProgram.c_str()), const_cast<char*>("--socket"),
                               const_cast<char*>(socket_text.c_str()), const_cast<char*>("--db"),
                               const_cast<char*>(db.c_str()), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, kProgram.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    for (int i = 0; i < 100 && !fs::exists(socket); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(fs::exists(socket));
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(dir / "made").permissions() & fs::perms::all, fs::perms(0700));
  fs::remove_all(dir);
}

}  // namespace

}  // namespace dev_agent_program_test
