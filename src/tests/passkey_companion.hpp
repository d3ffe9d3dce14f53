#pragma once
// The passkey socket served for a test: a temporary HOME and runtime folder,
// an app folder holding the test companion under its real name, and a way
// to send it one request and read the reply.
#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "vault/extension/passkeys.hpp"
#include "vault_fixture.hpp"

extern char** environ;

namespace test_support {

class PasskeyCompanion {
 public:
  explicit PasskeyCompanion(std::chrono::milliseconds timeout = std::chrono::seconds(10), bool place = true) {
    ::setenv("XDG_RUNTIME_DIR", (home_.dir() / "run").c_str(), 1);
    ::unsetenv("TELVAR_VAULT_APP_GROUP");
    std::filesystem::create_directories(app_dir());
    if (place) {
      std::filesystem::copy_file(PASSKEY_CLIENT_PATH, companion(),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    options_.executable = app_dir() / "telvar-vault";
    options_.receiveTimeout = timeout;
  }

  std::filesystem::path app_dir() const { return home_.dir() / "app"; }
  std::filesystem::path companion() const { return app_dir() / "telvar-vault-credentials"; }
  const vault::extension::PasskeySocketOptions& options() const { return options_; }
  const std::filesystem::path& home() const { return home_.dir(); }

  bool listen() {
    listener_ = vault::extension::PasskeyListener::start(nullptr, options_);
    return listener_ != nullptr;
  }
  void stop() { listener_.reset(); }
  const std::filesystem::path& path() const { return listener_->path(); }

  // The companion's reply to `request` when started with `extra_env` added
  // to this process's environment, or traced by this process; none when it
  // cannot be traced here.
  std::optional<std::string> send_from(const std::string& request, const std::vector<std::string>& extra_env,
                                       bool traced) const {
    const auto input = home_.dir() / ("request-" + std::to_string(++count_));
    std::ofstream(input, std::ios::binary) << request;
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    // The leak checker cannot stop a traced process: in a sanitizer build it
    // would end the traced companion at exit before its reply is flushed.
    if (traced) {
      auto asan = std::find_if(env_text.begin(), env_text.end(),
                               [](const std::string& e) { return e.starts_with("ASAN_OPTIONS="); });
      if (asan == env_text.end()) {
        env_text.emplace_back("ASAN_OPTIONS=detect_leaks=0");
      } else {
        *asan += ":detect_leaks=0";
      }
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = companion().string();
    const std::string socket = path().string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(socket.c_str()), nullptr};
    const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    int out[2];
    if (in < 0 || ::pipe(out) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(in);
    ::close(out[1]);
    int status = 0;
    if (traced && pid > 0) {
      // Stopped at its start: let it run on, traced.
      if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
        ::close(out[0]);
        return std::nullopt;
      }
      ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    }
    std::string reply;
    char buf[4096];
    ssize_t n;
    while (pid > 0 && (n = ::read(out[0], buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    while (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
      ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(status))));
    }
    return reply;
  }

  // The companion's raw reply to `request` (sent as given).
  std::string send_raw(const std::string& request) const {
    const auto input = home_.dir() / ("request-" + std::to_string(++count_));
    std::ofstream(input, std::ios::binary) << request;
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string program = companion().string();
    const std::string socket = path().string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(socket.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (rc == 0) ::waitpid(pid, &status, 0);
    return reply;
  }

  // The reply to one request line.
  nlohmann::json ask(const nlohmann::json& request) const {
    const std::string reply = send_raw(request.dump() + "\n");
    return nlohmann::json::parse(reply, nullptr, false);
  }

 private:
  TempHome home_;
  vault::extension::PasskeySocketOptions options_;
  std::unique_ptr<vault::extension::PasskeyListener> listener_;
  mutable int count_ = 0;
};

}  // namespace test_support
