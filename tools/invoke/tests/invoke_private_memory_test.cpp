// The open vault is out of reach of the user's other processes: telvar-invoke
// runs as an ordinary user with an unlocked vault holding a saved login, and
// a second process of that same user tries ptrace, /proc/PID/mem and
// process_vm_readv on it, and looks for the login's password.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../vault-native/tests/spawned.hpp"
#include "invoke_process.hpp"

namespace invoke_private_memory_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vault_native::test_support::copy_for_others;
using vault_native::test_support::Spawned;

constexpr int kUser = 65534;  // nobody
constexpr const char* kPassword = "pw-Zq81-saved-login-needle";

std::vector<std::string> as_user() {
  return {"setpriv", "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser), "--clear-groups"};
}

// Runs `command` and answers its standard output.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

}  // namespace

TEST(InvokePrivateMemoryTest, AProcessOfTheSameUserCannotReadTheOpenVault) {
  if (getuid() != 0) GTEST_SKIP() << "running the app and the reader as an ordinary user needs root";
  char tmpl[] = "/tmp/invoke-private-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  for (const char* sub : {"home", "run", "agent"}) {
    fs::create_directories(dir / sub);
    ASSERT_EQ(::chown((dir / sub).c_str(), kUser, kUser), 0);
  }
  // The build folder and the checkout need not be open to the ordinary user.
  const fs::path invoke = copy_for_others(std::string(VAULT_BINARY_DIR) + "/tools/invoke/telvar-invoke", dir, true);
  const fs::path agent_program =
      copy_for_others(std::string(VAULT_BINARY_DIR) + "/tools/agent-dev/telvar-agent-dev", dir, true);
  const fs::path reader =
      copy_for_others(std::string(VAULT_SOURCE_DIR) + "/tools/invoke/tests/memory_reader.py", dir, false);
  const fs::path session_script =
      copy_for_others(std::string(VAULT_SOURCE_DIR) + "/vault-native/tests/session.sh", dir, false);

  // The user's desktop session (keyring) and agent, its own.
  std::string error;
  auto args = as_user();
  args.insert(args.end(), {"bash", session_script.string()});
  auto session = Spawned::start(args, error, false);
  ASSERT_TRUE(session && session->wait_for("READY")) << error << (session ? session->seen : "");
  const std::string socket = (dir / "agent" / "agent.sock").string();
  args = as_user();
  args.insert(args.end(), {agent_program.string(), "--socket", socket, "--db", (dir / "agent" / "world.sqlite").string(),
                           "--user", "me"});
  auto agent = Spawned::start(args, error);
  ASSERT_TRUE(agent) << error;
  for (int i = 0; i < 600 && !fs::exists(socket); ++i) usleep(10000);
  ASSERT_TRUE(fs::exists(socket));

  ::setenv("DISPLAY", session->var("DISPLAY").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session->var("DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  {
    test_support::InvokeProcess app((dir / "home").string(), socket, as_user(), invoke.string());
    const json made = app.call("vault_setup");
    ASSERT_TRUE(made.contains("ok")) << made;
    const json saved = app.call(
        "vault_save", {{"args", {{"kind", "login"},
                                 {"fields", {{{"name", "title"}, {"value", "Bank"}}, {{"name", "password"}, {"value", kPassword}}}}}}});
    ASSERT_TRUE(saved.contains("ok")) << saved;
    ASSERT_TRUE(app.call("vault_lock").contains("ok"));
    const json opened = app.call("vault_unlock", {{"password", made["ok"]["recoveryPhrase"]}});
    ASSERT_TRUE(opened.contains("ok")) << opened;
    const json listed = app.call("vault_list");
    ASSERT_TRUE(listed.contains("ok")) << listed;

    const std::string command = test_support::quoted(as_user()) + " /usr/bin/python3 '" + reader.string() + "' " +
                                std::to_string(app.pid()) + " " + kPassword;
    const json read = json::parse(output_of(command), nullptr, false);
    ASSERT_TRUE(read.is_object()) << command;
    EXPECT_EQ(read["ptrace"], EPERM) << read;
    EXPECT_EQ(read["mem"], EACCES) << read;
    EXPECT_EQ(read["vm_readv"], EPERM) << read;
    EXPECT_EQ(read["maps"], 0) << read;
    EXPECT_EQ(read["found"], false) << read;
  }
  agent.reset();
  session.reset();
  ::unsetenv("DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace invoke_private_memory_test
