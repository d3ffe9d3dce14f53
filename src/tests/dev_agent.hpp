#pragma once
// Runs telvar-agent-dev on a socket and world file of a temporary folder for
// one test, with AGENT_SOCKET pointing at it, and drives its control command.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace test_support {

class DevAgent {
 public:
  static std::string program() { return std::string(VAULT_BINARY_DIR) + "/tools/agent-dev/telvar-agent-dev"; }

  explicit DevAgent(std::vector<std::string> extra = {}) {
    char tmpl[] = "/tmp/vault-dev-agent-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    socket_ = (dir_ / "agent.sock").string();
    db_ = (dir_ / "world.sqlite").string();
    std::vector<std::string> args = {program(), "--socket", socket_, "--db", db_, "--user", "me"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = spawn(args, nullptr);
    ::setenv("AGENT_SOCKET", socket_.c_str(), 1);
    using namespace std::chrono_literals;
    for (int i = 0; i < 600 && !std::filesystem::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
  }
  ~DevAgent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  DevAgent(const DevAgent&) = delete;
  DevAgent& operator=(const DevAgent&) = delete;

  bool ready() const { return std::filesystem::exists(socket_); }
  const std::string& socket() const { return socket_; }
  const std::string& db() const { return db_; }
  const std::filesystem::path& dir() const { return dir_; }

  // How many relayed request frames of `type` the agent logged (with --keep-log).
  std::size_t frame_count(std::string_view type) const {
    auto log = control({{"op", "log"}, {"path", "/api/vault/request"}});
    std::size_t n = 0;
    for (auto& e : log["entries"]) n += e["body"]["frame"]["type"] == type;
    return n;
  }

  // One control command; answers its JSON reply (null when unreadable). A
  // long one goes through the program's standard input.
  nlohmann::json control(const nlohmann::json& command) const {
    int fds[2];
    if (::pipe(fds) != 0) return nullptr;
    const std::string text = command.dump();
    const bool long_text = text.size() > 65536;
    int in[2] = {-1, -1};
    if (long_text && ::pipe(in) != 0) return nullptr;
    std::vector<std::string> args = {program(), "control", "--db", db_, "--name", socket_, "--user", "me",
                                     long_text ? std::string("-") : text};
    pid_t pid = spawn(args, &fds[1], long_text ? in : nullptr);
    ::close(fds[1]);
    if (long_text) {
      ::close(in[0]);
      for (std::size_t at = 0; at < text.size();) {
        const ssize_t w = ::write(in[1], text.data() + at, text.size() - at);
        if (w <= 0) break;
        at += static_cast<std::size_t>(w);
      }
      ::close(in[1]);
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return nlohmann::json::parse(out, nullptr, false);
  }

 private:
  // The child gets SIGTERM when the test's thread ends, so a test that dies
  // (a sanitizer report, a crash) leaves no agent holding its output open.
  static pid_t spawn(const std::vector<std::string>& args, const int* out_fd, const int* in_pipe = nullptr) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      if (out_fd) ::dup2(*out_fd, STDOUT_FILENO);
      if (in_pipe) {
        ::dup2(in_pipe[0], STDIN_FILENO);
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
      }
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    return pid;
  }

  std::filesystem::path dir_;
  std::string socket_;
  std::string db_;
  pid_t pid_ = -1;
};

}  // namespace test_support
