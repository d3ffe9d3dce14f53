// The vault app is told from other programs also when it keeps its process
// private (non-dumpable), which hides its executable from the user's other
// processes: checked as an ordinary user against real processes of that user.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "../src/x11_internal.hpp"

namespace vault_program_test {

namespace {

constexpr uid_t kUser = 65534;  // nobody

// A process of kUser named `name` (its executable python3), private or not.
pid_t start(const std::string& name, bool private_process) {
  const std::string script = "import ctypes, time\nlibc = ctypes.CDLL(None)\n" +
                             std::string(private_process ? "libc.prctl(4, 0, 0, 0, 0)\n" : "") +
                             "libc.prctl(15, b'" + name + "', 0, 0, 0)\nprint('ready', flush=True)\ntime.sleep(60)\n";
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    if (setgroups(0, nullptr) != 0 || setresgid(kUser, kUser, kUser) != 0 || setresuid(kUser, kUser, kUser) != 0) _exit(3);
    execl("/usr/bin/python3", "python3", "-c", script.c_str(), nullptr);
    _exit(4);
  }
  close(out[1]);
  char buf[16];
  (void)!read(out[0], buf, sizeof buf);
  close(out[0]);
  return pid;
}

// is_vault_program(pid) as asked by a process of kUser.
bool seen_as_vault_by_user(pid_t pid) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(kUser, kUser, kUser) != 0 || setresuid(kUser, kUser, kUser) != 0) _exit(3);
    _exit(computer_use::x11::is_vault_program(pid) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(VaultProgramTest, APrivateVaultIsStillTheVault) {
  if (getuid() != 0) GTEST_SKIP() << "running processes as an ordinary user needs root";
  struct Case {
    std::string name;
    bool private_process;
    bool vault;
  };
  const std::vector<Case> cases = {
      {"telvar-vault", true, true},    // the app as it runs: non-dumpable
      {"other-program", true, false},  // another private program
      {"telvar-vault", false, false},  // the name alone, the executable readable: python3
  };
  for (const auto& c : cases) {
    const pid_t pid = start(c.name, c.private_process);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(seen_as_vault_by_user(pid), c.vault) << c.name << " " << c.private_process;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

}  // namespace vault_program_test
