/*
 * Spawns a bash script, reads its standard output until a READY line, and turns the NAME=value
 * lines before it into environment variables of the test process. The caller gets an object that
 * holds the script's pid and the write end of its stdin. That open pipe is the script's lifetime:
 * dropping the object closes it and then waits for the script to exit.
 */
#pragma once
// Starts tests/session.sh for this test process and exports its DISPLAY and
// session bus. Everything it started goes away when the session is dropped or
// this process ends.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

extern char** environ;

namespace vault_native::test_support {

class TestSession {
 public:
  // Null with `error` set when the session could not be started.
  static std::unique_ptr<TestSession> start(std::string& error) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of child programs. If a child inherited
    // in[1], closing it here would not give the script an end of input. The two dup2 copies lose
    // the flag, so the script does get its stdin and stdout.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      error = "no pipes";
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = std::string(VAULT_SOURCE_DIR) + "/vault-native/tests/session.sh";
    char* argv[] = {const_cast<char*>("bash"), const_cast<char*>(script.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "bash", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      error = "could not run session.sh";
      return nullptr;
    }
    // From here the object owns the pid and in[1], so an early return also ends and reaps the
    // script.
    auto session = std::unique_ptr<TestSession>(new TestSession(pid, in[1]));
    std::string buffer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                               std::chrono::steady_clock::now());
      pollfd fd{out[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        error = "session.sh did not get ready: " + buffer;
        break;
      }
      char chunk[512];
      const ssize_t n = read(out[0], chunk, sizeof chunk);
      if (n <= 0) {
        error = "session.sh ended: " + buffer;
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      // Searched in the whole buffer, because the marker can be split over two reads.
      if (buffer.find("READY\n") != std::string::npos) break;
    }
    close(out[0]);
    if (buffer.find("READY\n") == std::string::npos) return nullptr;
    std::size_t pos = 0;
    while (pos < buffer.size()) {
      const std::size_t end = buffer.find('\n', pos);
      const std::string line = buffer.substr(pos, end - pos);
      pos = end == std::string::npos ? buffer.size() : end + 1;
      // Splits at the first '=' only: "A=unix:path=/x" gives "A" and "unix:path=/x".
      if (const auto eq = line.find('='); eq != std::string::npos) {
        session->vars_[line.substr(0, eq)] = line.substr(eq + 1);
        setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
      }
    }
    return session;
  }

  ~TestSession() {
    // Must come before waitpid, which would otherwise wait on a script still reading its stdin.
    close(stdin_);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  const std::string& display() { return vars_["DISPLAY"]; }
  const std::string& bus() { return vars_["DBUS_SESSION_BUS_ADDRESS"]; }

 private:
  TestSession(pid_t pid, int stdin_fd) : pid_(pid), stdin_(stdin_fd) {}
  pid_t pid_;
  int stdin_;
  std::map<std::string, std::string> vars_;
};

}  // namespace vault_native::test_support
