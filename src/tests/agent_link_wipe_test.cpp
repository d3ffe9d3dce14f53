// The agent link leaves no copy of the passwords and codes it carries in
// memory that is given back: the request text, the answer text and the read
// buffer are wiped.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "../../vault-core/tests/freed_scan.hpp"
#include "vault/state/agent.hpp"

namespace {

constexpr std::string_view kMarker = "PWMARKER";

// A one-connection agent in a child process, so that its own memory stays out
// of the scan: it sends `answer`, then reads the request until the caller
// closes.
class ChildAgent {
 public:
  explicit ChildAgent(const std::string& answer) {
    char tmpl[] = "/tmp/agent-wipe-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string path = dir_ + "/agent.sock";
    const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 1) != 0) {
      ADD_FAILURE() << "cannot listen on " << path;
    }
    ::setenv("AGENT_SOCKET", path.c_str(), 1);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::accept(listen_fd, nullptr, nullptr);
      std::string_view rest = answer;
      while (fd >= 0 && !rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(fd, SHUT_WR);
      char buf[4096];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::_exit(0);
    }
    ::close(listen_fd);
  }
  ~ChildAgent() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    std::filesystem::remove_all(dir_);
    ::unsetenv("AGENT_SOCKET");
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

TEST(AgentLinkWipe, RequestAnswerAndReadBufferAreWiped) {
  // Answers over several reads, plain and chunked, with the marker early so
  // that a growing buffer would leave it behind.
  const std::string value = std::string(kMarker) + std::string(100000, 'x');
  const std::string body = R"({"ok":true,"result":{"password":")" + value + R"("}})";
  const std::string chunked = fmt::format("{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", 20, body.substr(0, 20),
                                          body.size() - 20, body.substr(20));
  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body,
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
  };
  // The request carries the marker too, in a body long enough to grow a text.
  const vault::Json op = {{"fill", {{"password", value}, {"code", "123456"}}}};
  for (const auto& answer : answers) {
    ChildAgent agent(answer);
    vault::AgentResult<vault::Json> result;
    freed_scan::Scan scan{kMarker};
    result = vault::agent_call("POST", "/api/vault/browser", &op, 10);
    const int hits = scan.hits();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["result"]["password"], value);
    EXPECT_EQ(hits, 0);
  }
}

}  // namespace
