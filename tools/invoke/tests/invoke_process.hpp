#pragma once
// One running telvar-invoke with its own HOME and agent socket, driven line by
// line, so that state held in the process (a pending link) lives between calls.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace test_support {

// The words, each in single quotes after a space, for a shell command line.
inline std::string quoted(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    out += " '";
    for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += "'";
  }
  return out;
}

class InvokeProcess {
 public:
  // `prefix` runs the program under another (setpriv as another user);
  // `program` is another copy of telvar-invoke.
  InvokeProcess(const std::string& home, const std::string& agent_socket, std::vector<std::string> prefix = {},
                std::string program = std::string(VAULT_BINARY_DIR) + "/tools/invoke/telvar-invoke") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "AGENT_SOCKET=", 13) != 0) env.emplace_back(*e);
    }
    env.push_back("AGENT_SOCKET=" + agent_socket);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = std::move(prefix);
    args.insert(args.end(), {std::move(program), "--home", home});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~InvokeProcess() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  InvokeProcess(const InvokeProcess&) = delete;
  InvokeProcess& operator=(const InvokeProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Sends one command and answers its reply line (null when none came).
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    const std::string line = nlohmann::json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string reply = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return nlohmann::json::parse(reply, nullptr, false);
      }
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, 120000) <= 0) return nullptr;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// One whole run of telvar-invoke with its HOME at `home` and, when `socket` is
// not empty, AGENT_SOCKET set to it: `lines` are its input, its answers come
// back one per line. `options` follow --home. The input, output and error
// files are kept in `dir`.
inline std::vector<nlohmann::json> run_invoke(const std::filesystem::path& dir, const std::filesystem::path& home,
                                              const std::string& socket, const std::vector<nlohmann::json>& lines,
                                              const std::vector<std::string>& options = {}) {
  const std::filesystem::path in = dir / "in", out = dir / "out", err = dir / "err";
  {
    std::ofstream f(in);
    for (const auto& l : lines) f << l.dump() << "\n";
  }
  const std::string program = std::string(VAULT_BINARY_DIR) + "/tools/invoke/telvar-invoke";
  const std::string command = (socket.empty() ? std::string() : "AGENT_SOCKET='" + socket + "' ") + "'" + program +
                              "' --home '" + home.string() + "'" + quoted(options) + " < '" + in.string() + "' > '" +
                              out.string() + "' 2>'" + err.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << std::ifstream(err).rdbuf();
  std::vector<nlohmann::json> answers;
  std::ifstream f(out);
  for (std::string line; std::getline(f, line);) answers.push_back(nlohmann::json::parse(line, nullptr, false));
  return answers;
}

}  // namespace test_support
