#pragma once
// A helper program run by a test: its standard input and output are pipes,
// and it is ended (standard input closed, then SIGTERM unless it ends itself)
// when dropped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace vault_native::test_support {

// A copy of `from` in `dir` that another user can read (and run, with
// `program`): the checkout and the build folder need not be open to them.
inline std::filesystem::path copy_for_others(const std::filesystem::path& from, const std::filesystem::path& dir,
                                             bool program) {
  namespace fs = std::filesystem;
  const fs::path to = dir / from.filename();
  fs::copy_file(from, to);
  auto perms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  if (program) perms |= fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  fs::permissions(to, perms);
  return to;
}

class Spawned {
 public:
  // Null with `error` set when the program could not be started.
  static std::unique_ptr<Spawned> start(const std::vector<std::string>& args, std::string& error,
                                        bool terminate = true) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      error = "no pipes";
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      error = "could not run " + args[0];
      return nullptr;
    }
    return std::unique_ptr<Spawned>(new Spawned(pid, in[1], out[0], terminate));
  }

  ~Spawned() {
    close(stdin_);
    close(stdout_);
    if (terminate_) kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // Reads until a whole line starting with `line` arrives; false (with what
  // came in `seen`) when the program ends or the time runs out first.
  bool wait_for(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (has_line(line)) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{stdout_, POLLIN, 0};
      if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[512];
      const ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return has_line(line);
      seen.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The value of the last KEY=value line seen.
  std::string var(const std::string& key) const {
    std::string value;
    std::size_t pos = 0;
    while (pos < seen.size()) {
      const std::size_t end = seen.find('\n', pos);
      if (end == std::string::npos) break;
      if (seen.compare(pos, key.size() + 1, key + "=") == 0) value = seen.substr(pos + key.size() + 1, end - pos - key.size() - 1);
      pos = end + 1;
    }
    return value;
  }

  void write_line(const std::string& text) {
    const std::string line = text + "\n";
    (void)!write(stdin_, line.data(), line.size());
  }

  pid_t pid() const { return pid_; }
  std::string seen;

 private:
  Spawned(pid_t pid, int in, int out, bool terminate) : pid_(pid), stdin_(in), stdout_(out), terminate_(terminate) {}

  // Whether a whole line starting with `prefix` came.
  bool has_line(const std::string& prefix) const {
    std::size_t pos = 0;
    for (std::size_t end; (end = seen.find('\n', pos)) != std::string::npos; pos = end + 1) {
      if (seen.compare(pos, prefix.size(), prefix) == 0) return true;
    }
    return false;
  }

  pid_t pid_;
  int stdin_;
  int stdout_;
  bool terminate_;
};

}  // namespace vault_native::test_support
