// Owner verification answered by a program with pkcheck's arguments and exit
// codes. Test tools stand such a program in for the person; the app itself
// asks polkit over D-Bus (polkit_bus.cpp).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "vault_native/backends.hpp"

extern char** environ;

namespace vault_native::backends {

namespace {

// "pid,start-time,uid" of this process, so the check cannot be taken over by
// another process that reuses the pid.
std::string process_subject() {
  std::ifstream stat("/proc/self/stat");
  std::stringstream buffer;
  buffer << stat.rdbuf();
  const std::string text = buffer.str();
  std::string start_time = "0";
  if (const auto close = text.rfind(')'); close != std::string::npos) {
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // Fields after the command name start at field 3; the start time is field 22.
    for (int i = 3; i <= 22 && (fields >> field); ++i) {
      if (i == 22) start_time = field;
    }
  }
  return std::to_string(getpid()) + "," + start_time + "," + std::to_string(getuid());
}

// Runs the program and answers its exit status, or -1 when it did not exit normally.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ProgramVerifier final : public OwnerVerifier {
 public:
  ProgramVerifier(std::string pkcheck, std::string action) : pkcheck_(std::move(pkcheck)), action_(std::move(action)) {}

  bool contexts_available() override { return access(pkcheck_.c_str(), X_OK) == 0; }

  // There is no fingerprint-only policy here.
  bool can_evaluate(LAContext&, Policy policy) override {
    return policy == Policy::Owner && contexts_available();
  }

  void evaluate(LAContext&, Policy policy, std::string_view reason, ReplySender reply) override {
    if (policy != Policy::Owner) {
      reply.send({false, la_code::kBiometryNotAvailable, {}});
      return;
    }
    const int status = run({pkcheck_, "--action-id", action_, "--process", process_subject(),
                            "--allow-user-interaction", "--detail", "reason", std::string(reason)});
    switch (status) {
      case 0:  // authorized
        reply.send({true, 0, {}});
        break;
      case 1:  // not authorized
        reply.send({false, la_code::kAuthenticationFailed, {}});
        break;
      case 2:  // no authentication agent could ask
        reply.send({false, la_code::kNotInteractive, {}});
        break;
      case 3:  // the person dismissed the dialog
        reply.send({false, la_code::kUserCancel, {}});
        break;
      default:
        // No authority answered: the channel closes unanswered.
        break;
    }
  }

  bool auth_views_available() override { return false; }
  std::unique_ptr<AuthView> make_auth_view(LAContext&) override { return nullptr; }

 private:
  std::string pkcheck_;
  std::string action_;
};

}  // namespace

std::shared_ptr<OwnerVerifier> program_verifier(std::string pkcheck, std::string action) {
  return std::make_shared<ProgramVerifier>(std::move(pkcheck), std::move(action));
}

}  // namespace vault_native::backends
