// The agent link leaves no copy of the passwords and codes it carries in
// memory that is given back: the request text, the answer text and the read
// buffer are wiped; so do the extension's fill and capture requests, from the
// agent's queue to the reply.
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

#include "../../../../vault-core/tests/freed_scan.hpp"
#include "dev_agent.hpp"
#include "vault/chat/relay_requests.hpp"
#include "vault/extension/ext_agent.hpp"
#include "vault/extension/ext_relay.hpp"
#include "vault/state/agent.hpp"
#include "vault/sync/save.hpp"
#include "vault_fixture.hpp"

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
    vault::state::AgentResult<vault::Json> result;
    freed_scan::Scan scan{kMarker};
    result = vault::state::agent_call("POST", "/api/vault/browser", &op, 10);
    const int hits = scan.hits();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["result"]["password"], value);
    EXPECT_EQ(hits, 0);
  }
}

TEST(ExtensionWipe, FillsAndCapturesLeaveNoCopy) {
  const test_support::TempHome home;
  test_support::DevAgent agent({"--keep-log"});
  ASSERT_TRUE(agent.ready());
  test_support::install_test_vault({{"a1", "Personal"}});
  // Long enough to live outside the strings' own storage; a short one too.
  const std::string saved = std::string(kMarker) + "-saved-correct-horse-battery";
  const std::string typed = std::string(kMarker) + "-typed-into-the-page";
  auto c = test_support::login("a1", "Example", "alice", saved);
  c.fields.emplace("urls", std::pair{vault_core::SecureString("example.com"), std::nullopt});
  auto ids = vault::state::with_unlocked(vault::state::Activity::Unchanged,
                                         [&](vault::state::UnlockedVault& v) { return vault::sync::save_items(v, {std::move(c)}); });
  ASSERT_TRUE(ids) << ids.error();
  const std::string page = "https://example.com/login";
  const vault::Json requests[] = {
      {{"requestId", "fill"},
       {"op", "fill"},
       {"args", {{"vault", "a1"}, {"id", ids->front()}, {"url", page}, {"fields", {"username", "password"}}}}},
      {{"requestId", "capture"}, {"op", "capture"}, {"args", {{"url", page}, {"username", "carol"}, {"password", typed}}}},
  };
  for (const auto& request : requests) {
    agent.control({{"op", "ext_request_add"}, {"request", request}});
    int hits = 0;
    {
      freed_scan::Scan scan{kMarker};
      {
        auto taken = vault::extension::agent_ext_next("unlocked");
        ASSERT_TRUE(taken) << taken.error();
        ASSERT_EQ(taken->size(), 1u);
        ASSERT_TRUE(taken->front().value);
        vault::extension::handle_extension_request(std::move(*taken->front().value));
      }
      hits = scan.hits();
    }
    EXPECT_EQ(hits, 0) << request["op"];
    const auto log = agent.control({{"op", "log"}, {"path", "/api/vault/ext/reply"}});
    ASSERT_FALSE(log["entries"].empty());
    const auto reply = log["entries"].back()["body"];
    EXPECT_EQ(reply["requestId"], request["requestId"]);
    EXPECT_EQ(reply["ok"], true) << reply;
  }
  // A login the chat's browser captured, in the list the agent keeps.
  agent.control({{"op", "capture_add"},
                 {"capture", {{"url", page}, {"title", "Example"}, {"username", "dan"}, {"password", typed}, {"at", 1}}}});
  int hits = 0;
  {
    freed_scan::Scan scan{kMarker};
    {
      const auto captures = vault::chat::agent_captures();
      ASSERT_EQ(captures.size(), 1u);
      EXPECT_EQ(captures[0].password.view(), typed);
    }
    hits = scan.hits();
  }
  EXPECT_EQ(hits, 0) << "captures";
  const auto replies = agent.control({{"op", "log"}, {"path", "/api/vault/ext/reply"}})["entries"];
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["body"]["result"]["values"]["password"], saved);
  EXPECT_EQ(replies[1]["body"]["result"]["kind"], "new");
  vault::state::reset_vault_state_for_tests();
}

}  // namespace
