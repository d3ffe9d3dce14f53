// agent_call against scripted raw answers on a unix socket, and the answer
// rules of the endpoint wrappers.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "commands/commands_agent.hpp"
#include "vault/chat/chat_agent.hpp"
#include "vault/extension/ext_agent.hpp"
#include "vault/items/items_agent.hpp"
#include "vault/state/agent.hpp"
#include "vault/state/server_refusal.hpp"
#include "vault/sync/publish.hpp"
#include "vault/sync/servers.hpp"
#include "vault/sync/sync_agent.hpp"

namespace agent_link_test {

namespace {

using vault::Json;
using namespace std::chrono_literals;

// Reads one request: head up to the blank line plus Content-Length bytes.
std::string read_request(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    // The whole buffer is searched again after each recv, so a blank line split across two reads
    // is still found.
    auto end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t len = 0;
      auto cl = data.find("Content-Length: ");
      // The name, colon and space take 16 bytes, and stoul stops at the CR after the digits. The
      // check against end ignores the same words inside a body.
      if (cl != std::string::npos && cl < end) len = std::stoul(data.substr(cl + 16));
      if (data.size() >= end + 4 + len) return data;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A closed or failed connection hands back whatever came so far, so the handler still runs and
    // the loop cannot hang on a dead peer.
    if (n <= 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// One send may take only part of the text, so the view is advanced by what was taken until it is
// empty. MSG_NOSIGNAL matters because client and agent share this process: a client that hung up
// would otherwise raise SIGPIPE and end the whole test run.
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    // Gives up quietly, since several tests have a client that stops reading before the answer is
    // finished.
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A fake agent: accepts connections and lets the test answer each one.
class ScriptedAgent {
 public:
  using Handler = std::function<void(int fd, const std::string& request)>;

  // Listens first, then sets AGENT_SOCKET, then starts the thread. A client may therefore connect
  // as soon as the constructor returns: the backlog holds the connection until run() accepts it.
  // The variable is process-wide, so two agents must not be alive at the same time.
  explicit ScriptedAgent(Handler handler) : handler_(std::move(handler)) {
    char tmpl[] = "/tmp/agent-link-XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself, so tmpl has to be a writable array. The
    // fresh directory gives each agent a socket path of its own.
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/agent.sock";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on " << path_;
    }
    ::setenv("AGENT_SOCKET", path_.c_str(), 1);
    // Started in the constructor body, when every member is already built: run() uses mu_ and
    // last_, which are declared after thread_.
    thread_ = std::thread([this] { run(); });
  }
  // The object is built directly in the caller's variable. It could not be moved there, because
  // its thread holds this pointer and it owns a mutex.
  static ScriptedAgent answering(std::string raw) {
    return ScriptedAgent([raw](int fd, const std::string&) { write_all(fd, raw); });
  }
  // Ends the thread before anything it uses goes away. The join also waits for a handler that is
  // still running, so a sleeping handler delays the end of its test.
  ~ScriptedAgent() {
    // Set before the shutdown, which wakes a blocked accept with an error; a thread busy in a
    // handler sees the flag when it comes back to the loop instead.
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The descriptor is closed only after the join, so run() cannot call accept on a number that
    // has since been given to another file.
    thread_.join();
    ::close(listen_fd_);
    std::filesystem::remove_all(dir_);
    ::unsetenv("AGENT_SOCKET");
  }
  // Returns a copy made under the lock, because the agent's thread may be storing the next request
  // meanwhile.
  std::string last_request() {
    std::lock_guard lock(mu_);
    return last_;
  }
  const std::string& path() const { return path_; }

 private:
  // Serves one connection at a time and closes it after the handler. That close is what ends the
  // body of an answer with neither a Content-Length nor chunks.
  void run() {
    while (!stop_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::string req = read_request(fd);
      {
        std::lock_guard lock(mu_);
        // Stored before the handler answers, so a test that has received its answer is sure to
        // find the matching request in last_request().
        last_ = req;
      }
      handler_(fd, req);
      ::close(fd);
    }
  }
  Handler handler_;
  std::string dir_, path_;
  int listen_fd_ = -1;
  // Written by the test's thread and read by the agent's, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards last_ alone; the other members are set before the thread starts or are atomic.
  std::mutex mu_;
  std::string last_;
};

// An array nested `depth` levels deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Expects a request that contains the blank line; the 4 skips its two CRLF pairs.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

TEST(AgentLink, RequestBytes) {
  EXPECT_EQ(vault::state::agent_request_text("GET", "/api/vault/servers", nullptr).view(),
            "GET /api/vault/servers HTTP/1.1\r\nHost: agent\r\nContent-Type: application/json\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  // The members are given as sync, serverId, sinceSeq but are written in key order. The text is 42
  // bytes long, which is the Content-Length expected below.
  Json body = {{"sync", true}, {"serverId", "s1"}, {"sinceSeq", 0}};
  EXPECT_EQ(vault::state::agent_request_text("POST", "/api/vault/state", &body).view(),
            "POST /api/vault/state HTTP/1.1\r\nHost: agent\r\nContent-Type: application/json\r\n"
            "Content-Length: 42\r\nConnection: close\r\n\r\n"
            "{\"serverId\":\"s1\",\"sinceSeq\":0,\"sync\":true}");

  auto agent = ScriptedAgent::answering("HTTP/1.1 200 OK\r\n\r\n{}");
  ASSERT_TRUE(vault::state::agent_call("POST", "/api/vault/state", &body, 5));
  // Ties the two halves together: what agent_call puts on the socket is byte for byte what
  // agent_request_text builds.
  EXPECT_EQ(agent.last_request(), vault::state::agent_request_text("POST", "/api/vault/state", &body).view());
}

struct AnswerCase {
  const char* name;
  // Held with its length rather than as a C string, since two rows have a NUL byte within the 26
  // bytes they pass.
  std::string raw;
  bool ok;
  std::string expected;  // JSON text on success, error text on failure
};

// Reads each raw answer twice, once straight through agent_read_answer and once through agent_call
// and a socket, and expects the same result from both. The exception is the empty answer, which
// over a socket has a text of its own.
TEST(AgentLink, ReadsScriptedAnswers) {
  // Two chunks of 4 and 3 bytes, "[10," and "20]", which join to [10,20]. The ";name=value" after
  // the first size is a chunk extension and must be ignored.
  const std::string chunked_body = "4;name=value\r\n[10,\r\n3\r\n20]\r\n0\r\n\r\n";
  // The rows separate three outcomes. Broken framing is an error. A status such as 204, 409 or 500
  // is an error too, with the body's "error" text if that is a string, even an empty one, and
  // otherwise the number. A 200 whose body is not acceptable JSON succeeds and reads as null, so
  // callers have to check the value they get.
  const std::vector<AnswerCase> cases = {
      {"status line and empty line only", "HTTP/1.1 200 OK\r\n\r\n", true, "null"},
      {"no reason", "HTTP/1.0 200\r\n\r\n{\"a\":1}", true, "{\"a\":1}"},
      {"code does not fit 16 bits", "HTTP/1.1 70000 OK\r\n\r\n{}", false,
       "The Telvar agent sent a malformed status line."},
      {"version alone", "HTTP/1.1\r\n\r\n{}", false, "The Telvar agent sent a malformed status line."},
      {"code alone", "200\r\n\r\n{}", false, "The Telvar agent sent a malformed status line."},
      {"empty head", "\r\n\r\n{}", false, "The Telvar agent sent a malformed status line."},
      {"204 with empty body", "HTTP/1.1 204 No Content\r\n\r\n", false, "The Telvar agent answered 204."},
      {"500 with empty error text", "HTTP/1.1 500 Oops\r\n\r\n{\"error\":\"\"}", false, ""},
      {"500 with number error", "HTTP/1.1 500 Oops\r\n\r\n{\"error\":5}", false,
       "The Telvar agent answered 500."},
      {"409 with error text", "HTTP/1.1 409 Conflict\r\n\r\n{\"error\":\"Not yours.\"}", false, "Not yours."},
      {"200 with error member", "HTTP/1.1 200 OK\r\n\r\n{\"error\":\"x\"}", true, "{\"error\":\"x\"}"},
      // Only "chunked" itself is dechunked; another coding, or one beside it, is refused.
      {"gzip, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked_body, false,
       "The Telvar agent sent a malformed answer."},
      {"notchunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: notchunked\r\n\r\n" + chunked_body, false,
       "The Telvar agent sent a malformed answer."},
      {"chunked with a Kelvin sign", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chun\xE2\x84\xAA" "ed\r\n\r\n" + chunked_body,
       false, "The Telvar agent sent a malformed answer."},
      {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked_body, false, "The Telvar agent sent a malformed answer."},
      {"capitals without space", "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING:chunked\r\n\r\n" + chunked_body, true,
       "[10,20]"},
      {"blanks around chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: \tChunked \r\n\r\n" + chunked_body, true,
       "[10,20]"},
      {"name only ending in Transfer-Encoding",
       "HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\n\r\n" + chunked_body, true, "null"},
      {"chunked with a trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n[1]\r\n0\r\nX-A: b\r\n\r\n",
       true, "[1]"},
      {"status line not consulted for chunking",
       "HTTP/1.1 200 Transfer-Encoding: chunked\r\n\r\n3\r\n[1]\r\n0\r\n\r\n", true, "null"},
      // A Content-Length is the body's length exactly.
      {"Content-Length of the body", "HTTP/1.1 200 OK\r\ncontent-length:  5 \r\n\r\n[1,2]", true, "[1,2]"},
      {"Content-Length shorter than the body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[1,2]", false,
       "The Telvar agent sent a malformed answer."},
      {"Content-Length longer than the body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n[1,2]", false,
       "The Telvar agent sent a malformed answer."},
      {"two Content-Lengths that disagree",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n[1,2]", false,
       "The Telvar agent sent a malformed answer."},
      {"Content-Length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n[1,2]", false,
       "The Telvar agent sent a malformed answer."},
      {"Content-Length beside chunks",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n[1]\r\n0\r\n\r\n", false,
       "The Telvar agent sent a malformed answer."},
      {"Content-Length on an error", "HTTP/1.1 503 Busy\r\nContent-Length: 99\r\n\r\n{\"error\":\"x\"}", false,
       "The Telvar agent sent a malformed answer."},
      {"white space around the value", "HTTP/1.1 200 OK\r\n\r\n \r\n\t[1] \n", true, "[1]"},
      {"text after the value", "HTTP/1.1 200 OK\r\n\r\n[1] x", true, "null"},
      {"not JSON", "HTTP/1.1 200 OK\r\n\r\nhello", true, "null"},
      // The whole body is read: a NUL byte does not end it.
      {"NUL after the value", std::string("HTTP/1.1 200 OK\r\n\r\n[1]\0[2]", 26), true, "null"},
      {"NUL inside a string", std::string("HTTP/1.1 200 OK\r\n\r\n[\"a\0b\"]", 26), true, "null"},
      {"number too large for a double", "HTTP/1.1 200 OK\r\n\r\n[1" + std::string(400, '0') + "e-1]", true,
       "null"},
      // Nesting is limited to 127 levels; deeper answers read as null.
      {"127 levels", "HTTP/1.1 200 OK\r\n\r\n" + nested(127), true, nested(127)},
      {"128 levels", "HTTP/1.1 200 OK\r\n\r\n" + nested(128), true, "null"},
      {"100000 levels", "HTTP/1.1 200 OK\r\n\r\n" + nested(100000), true, "null"},
      {"100000 levels, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", 200000) + nested(100000) + "\r\n0\r\n\r\n", true, "null"},
      {"no separator", "HTTP/1.1 200 OK\r\n", false, "The Telvar agent sent a malformed answer."},
      {"under four bytes", "\r\n\r", false, "The Telvar agent sent a malformed answer."},
      {"nothing at all", "", false, "The Telvar agent sent a malformed answer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = vault::state::agent_read_answer(c.raw);
    // Built anew for each row and destroyed at the end of the pass, which frees AGENT_SOCKET for
    // the next row's agent.
    auto agent = ScriptedAgent::answering(c.raw);
    auto called = vault::state::agent_call("GET", "/api/vault/servers", nullptr, 5);
    for (const bool over_socket : {false, true}) {
      const auto& r = over_socket ? called : parsed;
      // Has to be an ASSERT: the lines below take the value or the error according to c.ok, and
      // taking the wrong one would be undefined. The message picks whichever side r really holds.
      ASSERT_EQ(r.has_value(), c.ok) << (r ? r->dump() : r.error().text);
      // An agent that closes without a word may have done what was asked.
      const std::string expected =
          over_socket && c.raw.empty() ? "The Telvar agent did not answer: it closed the connection." : c.expected;
      if (c.ok) {
        EXPECT_EQ(r->dump(), expected);
      } else {
        EXPECT_EQ(r.error().text, expected);
      }
    }
  }
}

// Feeds agent_read_answer answers with one framing fault each and checks which of two texts comes
// back, then cuts a good chunked answer at each place in its body.
TEST(AgentLink, AnswerFramingIsStrict) {
  const std::string malformed = "The Telvar agent sent a malformed answer.";
  const std::string bad_status = "The Telvar agent sent a malformed status line.";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A first line that breaks the form "HTTP/1.x", one space, three digits in range gets
  // bad_status; faults in later lines or in the body get malformed. Chunk sizes are judged by form
  // as well as value: 17 digits are refused though they only mean 3. With size 2 for "[1]", the
  // "]" stands where the CRLF should be.
  const std::vector<AnswerCase> cases = {
      {"plus sign status", "HTTP/1.1 +200 OK\r\n\r\n{}", false, bad_status},
      {"two spaces", "HTTP/1.1  200 OK\r\n\r\n{}", false, bad_status},
      {"tab", "HTTP/1.1\t200 OK\r\n\r\n{}", false, bad_status},
      {"other version", "HTTP/2 200 OK\r\n\r\n{}", false, bad_status},
      {"four digits", "HTTP/1.1 2000 OK\r\n\r\n{}", false, bad_status},
      {"code out of range", "HTTP/1.1 099 OK\r\n\r\n{}", false, bad_status},
      {"bare LF between status lines", "HTTP/1.1 200 OK\nHTTP/1.1 500 No\r\n\r\n{}", false, malformed},
      {"second status line", "HTTP/1.1 200 OK\r\nHTTP/1.1 500 No\r\n\r\n{}", false, malformed},
      {"header without a colon", "HTTP/1.1 200 OK\r\nnothing\r\n\r\n{}", false, malformed},
      {"header name with a space", "HTTP/1.1 200 OK\r\nX Y: z\r\n\r\n{}", false, malformed},
      {"bare CR in a header", "HTTP/1.1 200 OK\r\nX-A: b\rc\r\n\r\n{}", false, malformed},
      {"no last chunk", chunked + "4;x\r\n[10,\r\n3\r\n20]\r\n", false, malformed},
      {"size not hexadecimal", chunked + "3\r\n[1]\r\nzz\r\n[2]\r\n0\r\n\r\n", false, malformed},
      {"size with a plus", chunked + "+3\r\n[1]\r\n0\r\n\r\n", false, malformed},
      {"size with a blank", chunked + " 3\r\n[1]\r\n0\r\n\r\n", false, malformed},
      {"size of 17 digits", chunked + "00000000000000003\r\n[1]\r\n0\r\n\r\n", false, malformed},
      {"cut-off chunk", chunked + "3\r\n[1]\r\n9\r\n[2]\r\n", false, malformed},
      {"data longer than its size", chunked + "2\r\n[1]\r\n0\r\n\r\n", false, malformed},
      {"no empty line after the last chunk", chunked + "3\r\n[1]\r\n0\r\n", false, malformed},
      {"bytes after the body", chunked + "3\r\n[1]\r\n0\r\n\r\n[2]", false, malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = vault::state::agent_read_answer(c.raw);
    // The dump is evaluated only when the assertion fails, which is when parsed does hold a value.
    ASSERT_FALSE(parsed) << parsed->dump();
    EXPECT_EQ(parsed.error().text, c.expected);
  }
  // Every cut of a well-framed chunked answer is refused, never half read.
  const std::string whole = chunked + "4\r\n[10,\r\n3\r\n20]\r\n0\r\n\r\n";
  // The uncut answer has to read first; otherwise the refusals below would prove nothing about the
  // cuts.
  ASSERT_EQ(vault::state::agent_read_answer(whole).value().dump(), "[10,20]");
  // Starts right after the head, with an empty body, and ends one byte short of the whole, where
  // just the final LF is absent.
  for (std::size_t n = whole.find("\r\n\r\n") + 4; n < whole.size(); ++n) {
    EXPECT_FALSE(vault::state::agent_read_answer(whole.substr(0, n))) << n;
  }
}

// Checks the order in which the path is found: AGENT_SOCKET if it is not empty, then a fixed path
// under HOME, then the same path relative to the current directory.
TEST(AgentLink, SocketPath) {
  const char* old_home = std::getenv("HOME");
  // Copied at once, because a later setenv may invalidate the text that getenv pointed to. From
  // here on old_home is only tested for null.
  std::string saved = old_home ? old_home : "";
  ::setenv("AGENT_SOCKET", "", 1);
  ::setenv("HOME", "/home/someone", 1);
  // An empty AGENT_SOCKET counts as unset.
  EXPECT_EQ(vault::state::agent_socket_path(), "/home/someone/.telvar/run/agent.sock");
  ::setenv("AGENT_SOCKET", " ~/x.sock", 1);
  // A set value is used exactly as it stands: the leading blank is kept and the tilde is not
  // expanded.
  EXPECT_EQ(vault::state::agent_socket_path(), " ~/x.sock");
  ::unsetenv("AGENT_SOCKET");
  ::unsetenv("HOME");
  EXPECT_EQ(vault::state::agent_socket_path(), ".telvar/run/agent.sock");
  ::setenv("HOME", "", 1);
  // An empty HOME acts like an unset one. Joining it blindly would give a path starting at the
  // root directory.
  EXPECT_EQ(vault::state::agent_socket_path(), ".telvar/run/agent.sock");
  if (old_home) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// Checks that a failure to connect names both the path and the system's reason, first for a
// directory that does not exist and then for a path that is too long.
TEST(AgentLink, UnreachableSocket) {
  ::setenv("AGENT_SOCKET", "/nonexistent-dir/agent.sock", 1);
  auto r = vault::state::agent_call("GET", "/api/vault/servers", nullptr, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "The Telvar agent on this computer is not reachable (/nonexistent-dir/agent.sock: No such file or "
            "directory (os error 2)). Make sure Telvar is running in the menu bar.");

  // "/tmp/" and 99 letters. Linux has 108 bytes for a socket path, so this one would fit there,
  // yet it must be refused; macOS has 104, which leaves no room for the closing NUL.
  std::string long_path = "/tmp/" + std::string(99, 'a');  // 104 bytes
  ::setenv("AGENT_SOCKET", long_path.c_str(), 1);
  r = vault::state::agent_call("GET", "/api/vault/servers", nullptr, 10);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("not reachable (" + long_path + ": File name too long (os error 36))"),
            std::string::npos)
      << r.error();
  ::unsetenv("AGENT_SOCKET");
}

// The agent takes the request and then stays silent for longer than the client's limit of 1 s.
TEST(AgentLink, ReadTimeOut) {
  ScriptedAgent agent([](int, const std::string&) { std::this_thread::sleep_for(1500ms); });
  auto start = std::chrono::steady_clock::now();
  auto r = vault::state::agent_call("GET", "/api/vault/servers", nullptr, 1);
  ASSERT_FALSE(r);
  // Error 11 is EAGAIN on Linux, the result of a socket read that reached its receive time-out.
  EXPECT_EQ(r.error().text, "The Telvar agent did not answer: Resource temporarily unavailable (os error 11)");
  // The handler returns after 1500 ms and closes the connection, so an end before 1400 ms shows
  // that the client's own time-out fired and not that close.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
}

TEST(AgentLink, OverallDeadline) {
  // Keeps sending a byte now and then, so no single read times out.
  std::atomic<bool> done{false};
  // Captures done by reference. That works because done is declared before agent, so the agent's
  // destructor has joined the thread before done goes away.
  ScriptedAgent agent([&](int fd, const std::string&) {
    write_all(fd, "HTTP/1.1 200 OK\r\n\r\n");
    // At most 40 steps of 250 ms, about 10 s, so the handler ends by itself even if done were not
    // set.
    for (int i = 0; i < 40 && !done; ++i) {
      std::this_thread::sleep_for(250ms);
      // Blanks are allowed before a JSON value, so nothing in the bytes themselves gives the
      // client a reason to stop early.
      write_all(fd, " ");
    }
  });
  auto start = std::chrono::steady_clock::now();
  auto r = vault::state::agent_call("GET", "/api/vault/servers", nullptr, 1);
  auto took = std::chrono::steady_clock::now() - start;
  // Set before the first ASSERT, which may return from the test: the agent's destructor waits for
  // the handler, and this lets it leave at its next step.
  done = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "The Telvar agent did not answer: Resource temporarily unavailable (os error 11)");
  // Compared with agent_call_deadline(1) rather than a fixed number. The call may end up to 100 ms
  // before that deadline and less than 1 s after it.
  EXPECT_GE(took, std::chrono::seconds(vault::state::agent_call_deadline(1)) - 100ms);
  EXPECT_LT(took, std::chrono::seconds(vault::state::agent_call_deadline(1)) + 1s);
}

// Passes a limit of 4 MiB to agent_call_within, so the edge can be tested without sending the 1
// GiB that agent_call allows.
TEST(AgentLink, OversizedAnswer) {
  // The full state of a long-lived account fits with room to spare.
  EXPECT_EQ(vault::state::kAgentAnswerLimit, std::size_t{1} << 30);
  // An answer of exactly the limit is read; one byte more is refused.
  constexpr std::size_t kLimit = std::size_t{4} << 20;
  for (const std::size_t size : {kLimit, kLimit + 1}) {
    ScriptedAgent agent([size](int fd, const std::string&) {
      const std::string head = "HTTP/1.1 200 OK\r\n\r\n\"";
      // head is 20 bytes with its opening quote. With size - 21 letters and the closing quote the
      // answer is exactly size bytes, so the limit covers the head as well as the body.
      write_all(fd, head + std::string(size - head.size() - 1, 'a') + "\"");
    });
    auto r = vault::state::agent_call_within("GET", "/api/vault/servers", nullptr, 10, kLimit);
    if (size == kLimit) {
      ASSERT_TRUE(r) << r.error();
      // What is left of the limit after 19 bytes of status line and blank line and the two quotes.
      EXPECT_EQ(r->get_ref<const std::string&>().size(), kLimit - 21);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "The Telvar agent sent an answer larger than 4 MiB.");
    }
  }
}

TEST(AgentLink, AClaimedLengthReservesNoMoreThanACap) {
  // A short answer claiming a length near the limit, on every poll.
  ScriptedAgent agent([](int fd, const std::string&) {
    // The claimed 1,000,000,000 is below the limit of 1,073,741,824, so the size limit does not
    // refuse it. The body has just 14 bytes, so the answer must fail for not matching its length.
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n{\"servers\":[]}");
  });
  // ru_maxrss is the highest resident size the process has had so far. The difference between the
  // two readings is therefore how far this call raised the peak, not what is in use now.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto r = vault::state::agent_call("GET", "/api/vault/servers", nullptr, 10);
  EXPECT_FALSE(r);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is in KiB: the peak grew by far less than the claimed length.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "peak grew by " << (after.ru_maxrss - before.ru_maxrss) << " KiB";
}

// Runs a listening peer under user 65534 in a child process and expects the client, running as
// root, to turn it down before taking its answer.
TEST(AgentLink, RefusesPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  char tmpl[] = "/tmp/agent-peer-XXXXXX";
  // mkdtemp creates the directory with mode 0700. It is opened to everyone next, since the child
  // could not create its socket there after giving up root.
  std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0777);
  std::string path = dir + "/agent.sock";
  // The child writes one byte here once it is listening. Without that signal the parent could try
  // to connect before the socket exists and get a different error.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path, so the copied test program does not run its exit
  // handlers or go on to further tests.
  if (child == 0) {
    // The group goes first: after setuid the process is no longer root and may not change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(2);
    (void)!::write(ready[1], "x", 1);
    int c = ::accept(fd, nullptr, nullptr);
    // A well-formed 200 answer, so a client that did not look at who is on the other end would
    // succeed and fail the test.
    const char answer[] = "HTTP/1.1 200 OK\r\n\r\n{\"stolen\":true}";
    (void)!::write(c, answer, sizeof answer - 1);
    ::_exit(0);
  }
  char x;
  // Blocks until the child is listening.
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  ::setenv("AGENT_SOCKET", path.c_str(), 1);
  auto r = vault::state::agent_call("GET", "/api/vault/servers", nullptr, 5);
  ::unsetenv("AGENT_SOCKET");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  std::filesystem::remove_all(dir);
  // Checked only after the child is reaped and the directory removed, because a failing ASSERT
  // returns at once and would leave both behind.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "The Telvar agent on this computer is not reachable (" + path +
                           ": Permission denied (os error 13)). Make sure Telvar is running in the menu bar.");
}

// Only an object whose type is exactly the string "vault_assist" gets 80. A longer name, a capital
// letter, a number, an object without a type and an array all fall back to 30.
TEST(AgentEndpoints, ServerRequestTimeOut) {
  EXPECT_EQ(vault::state::server_request_timeout({{"type", "vault_assist"}}), 80u);
  for (const Json& frame : {Json{{"type", "vault_assistant"}}, Json{{"type", "Vault_assist"}},
                            Json{{"type", "vault_vault_put"}}, Json{{"type", 7}}, Json::object(),
                            Json::array({"vault_assist"})}) {
    EXPECT_EQ(vault::state::server_request_timeout(frame), 30u) << frame.dump();
  }
}

TEST(AgentEndpoints, RequestBodiesOnTheWire) {
  // One answer serves every wrapper here: "ok" satisfies those that check for it, and "enabled"
  // satisfies agent_state.
  auto agent = ScriptedAgent::answering("HTTP/1.1 200 OK\r\n\r\n{\"ok\":true,\"enabled\":true}");
  // Reads the latest request, so it must be called after the wrapper has returned and before the
  // next one runs.
  auto body = [&] { return body_of(agent.last_request()); };

  ASSERT_TRUE(vault::chat::agent_browser_op("rt1", {{"op", "inspect"}, {"chat", "c"}}));
  EXPECT_EQ(body(), R"({"op":{"chat":"c","op":"inspect"},"runtimeId":"rt1"})");
  ASSERT_TRUE(vault::chat::agent_fill_result("r1", true, {{"n", 1}}, ""));
  // An empty error is still sent as a member beside the result.
  EXPECT_EQ(body(), R"({"error":"","ok":true,"requestId":"r1","result":{"n":1}})");
  ASSERT_TRUE(vault::chat::agent_capture_done("cap"));
  EXPECT_EQ(body(), R"({"id":"cap"})");
  ASSERT_TRUE(vault::state::agent_server_request("s1", {{"type", "vault_leave"}, {"vault", "v"}}));
  EXPECT_EQ(body(), R"({"frame":{"type":"vault_leave","vault":"v"},"serverId":"s1"})");
  ASSERT_TRUE(vault::state::agent_server_send("s1", {{"type", "vault_leave"}, {"vault", "v"}}));
  ASSERT_TRUE(vault::sync::agent_push("local", {Json{{"wik", "w"}, {"counter", 1}}}));
  EXPECT_EQ(body(), R"({"revisions":[{"counter":1,"wik":"w"}],"serverId":"local"})");
  ASSERT_TRUE(vault::chat::agent_quiet({"a", "b"}, 1700000000000ULL));
  EXPECT_EQ(body(), R"({"chats":["a","b"],"until":1700000000000})");
  // The largest 64-bit unsigned value has to go out digit for digit; passing through a double
  // would round it. read() waits for the answer, so the request has surely been stored when body()
  // looks at it.
  ASSERT_TRUE(vault::state::agent_state("s1", {18446744073709551615ULL, false}).read(vault::state::kStateValues));
  EXPECT_EQ(body(), R"({"serverId":"s1","sinceSeq":18446744073709551615,"sync":false})");
  ASSERT_TRUE(vault::extension::agent_ext_next("locked"));
  // The caller passes only the state; the wrapper adds the "max" of 8.
  EXPECT_EQ(body(), R"({"max":8,"state":"locked"})");
  ASSERT_TRUE(vault::extension::agent_ext_reply("q", false, nullptr, "No."));
  // A null result is written out as null, not left off.
  EXPECT_EQ(body(), R"({"error":"No.","ok":false,"requestId":"q","result":null})");
  ASSERT_TRUE(vault::extension::agent_ext_state("unlocked"));
  EXPECT_EQ(body(), R"({"state":"unlocked"})");
  ASSERT_TRUE(vault::items::agent_page_done("p"));
  EXPECT_EQ(body(), R"({"id":"p"})");
  EXPECT_TRUE(agent.last_request().starts_with("POST /api/vault/page-done HTTP/1.1\r\n"));
}

// Runs `call` against an agent answering `status` with `body`.
template <class F>
auto with_answer(int status, const std::string& body, F call) {
  // No Content-Length is sent, so the body ends when the agent closes the connection.
  auto agent = ScriptedAgent::answering("HTTP/1.1 " + std::to_string(status) + " X\r\n\r\n" + body);
  // The result is complete before agent is destroyed. A call must therefore return something
  // already read, not a request still waiting for its answer.
  return call();
}

// Runs `call` against an agent answering `raw`.
template <class F>
auto with_answer_raw(const std::string& raw, F call) {
  auto agent = ScriptedAgent::answering(raw);
  return call();
}

// Each failure carries the code made where it happened; whether a request may
// have been carried out, and whether the server is too old, are read from it.
TEST(AgentEndpoints, FailuresCarryTheirCode) {
  using vault::state::ErrorCode;
  // The shared request for all rows but the time-out one. It offers no time-out of its own to set,
  // which is why that row calls agent_call directly.
  const auto request = [] { return vault::state::agent_server_request("s", {{"type", "vault_link"}}); };
  struct Case {
    const char* name;
    ScriptedAgent::Handler agent;
    ErrorCode code;
    bool unknown;
    bool too_old;
  };
  const auto answer = [](std::string raw) { return [raw](int fd, const std::string&) { write_all(fd, raw); }; };
  // The outcome is unknown for the three codes where the agent may have acted: AgentTimeout,
  // AgentConnection and AgentMalformed. The too_old flag goes with ServerOnlySetup and
  // ServerNoAnswer, which the agent reports in its error text. An ordinary refusal by the server
  // is Plain, with both flags false.
  const Case cases[] = {
      {"no answer in time", [](int, const std::string&) { std::this_thread::sleep_for(1500ms); },
       ErrorCode::AgentTimeout, true, false},
      {"closed without answering", [](int, const std::string&) {}, ErrorCode::AgentConnection, true, false},
      {"head never ends", answer("HTTP/1.1 200 OK\r\n"), ErrorCode::AgentMalformed, true, false},
      {"two lengths", answer("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n{}"),
       ErrorCode::AgentMalformed, true, false},
      {"status line that does not read", answer("HTTP/9 nonsense\r\n\r\n{}"), ErrorCode::Plain, false, false},
      {"server keeps only the set-up",
       answer("HTTP/1.1 200 OK\r\n\r\n{\"ok\":false,\"error\":\"This server keeps only account setup.\"}"),
       ErrorCode::ServerOnlySetup, false, true},
      {"server never answered",
       answer("HTTP/1.1 504 X\r\n\r\n{\"error\":\"The server did not answer in time.\"}"),
       ErrorCode::ServerNoAnswer, false, true},
      {"server out of reach",
       answer("HTTP/1.1 502 X\r\n\r\n{\"error\":\"The Telvar server s is not reachable right now.\"}"),
       ErrorCode::ServerUnreachable, false, false},
      {"server's own refusal", answer("HTTP/1.1 200 OK\r\n\r\n{\"ok\":false,\"error\":\"Stale.\"}"),
       ErrorCode::Plain, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each row's agent is gone before the next one claims
    // AGENT_SOCKET.
    ScriptedAgent agent(c.agent);
    // The time-out row waits 1 s; the others answer at once.
    auto r = std::string_view(c.name) == "no answer in time"
                 ? vault::state::agent_call("POST", "/api/vault/request", nullptr, 1)
                 : request();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code) << r.error();
    EXPECT_EQ(vault::sync::outcome_unknown(r.error()), c.unknown);
    EXPECT_EQ(vault::state::server_too_old(r.error()), c.too_old);
  }
  // No agent at all: nothing was sent.
  ::setenv("AGENT_SOCKET", "/nonexistent-dir/agent.sock", 1);
  auto gone = request();
  ::unsetenv("AGENT_SOCKET");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ErrorCode::AgentUnreachable);
  // The connection failed before a byte went out, so the caller may repeat the request without
  // doing it twice.
  EXPECT_FALSE(vault::sync::outcome_unknown(gone.error()));
}

// Goes through the wrappers one by one and checks what each takes as success and which text it
// reports otherwise, with with_answer supplying the status and body.
TEST(AgentEndpoints, AnswerRules) {
  auto server = [] { return vault::state::agent_server_request("s", {{"type", "vault_link"}}); };
  // "ok" has to be the boolean true; the string "true" is a refusal, and the answer's own error
  // text is reported.
  auto r = with_answer(200, R"({"ok":"true","error":"Nope."})", server);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Nope.");
  r = with_answer(200, R"({"ok":"true"})", server);
  ASSERT_FALSE(r);
  // The fixed text used when a refusal brings no error of its own.
  EXPECT_EQ(r.error().text, "The Telvar server refused the request.");
  r = with_answer(200, R"({"ok":true,"people":[]})", server);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"ok":true,"people":[]})");
  // A null body has no "ok", so it is a refusal even with status 200.
  auto sent = with_answer(200, "null", [] { return vault::state::agent_server_send("s", {{"type", "x"}}); });
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "The Telvar server refused the request.");

  auto browser = [] { return vault::chat::agent_browser_op("rt", {{"op", "read"}}); };
  r = with_answer(200, "{}", browser);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Telvar for Chrome refused it.");
  // An error that is present but empty is passed on as it is; the fixed text above is only for an
  // answer without one.
  r = with_answer(200, R"({"ok":false,"error":""})", browser);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "");
  // Success without a "result" member gives null, and with one gives that member alone, not the
  // whole answer.
  r = with_answer(200, R"({"ok":true})", browser);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  r = with_answer(200, R"({"ok":true,"result":{"filled":2}})", browser);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"filled":2})");

  auto state = [] { return vault::state::agent_state("s", {0, true}).read(vault::state::kStateValues); };
  auto whole = with_answer(200, R"({"enabled":true})", state);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->rest.dump(), R"({"enabled":true})");
  // With status 200 the answer must be an object whose "enabled" is the boolean true. Everything
  // else gives the same fixed text, and the "off" in the first body is not shown.
  for (const char* body : {R"({"enabled":false,"error":"off"})", R"({"enabled":"true"})", "null"}) {
    whole = with_answer(200, body, state);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().text, "Vault is not turned on in this computer's Telvar agent.");
  }
  // Another status is judged first, so its error text wins over the rule about "enabled".
  whole = with_answer(503, R"({"error":"busy"})", state);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().text, "busy");

  // The streamed state answer keeps the same rules.
  auto reply = [] { return vault::state::agent_state("s", {0, true}).read(); };
  // The streamed reader gives that same text for a byte order mark before the object and for an
  // object that never closes.
  for (const char* body : {R"({"enabled":false,"revisions":[]})", R"({"enabled":"true"})", "null", "\xEF\xBB\xBF{}", "{"}) {
    auto got = with_answer(200, body, reply);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().text, "Vault is not turned on in this computer's Telvar agent.");
  }
  auto busy = with_answer(503, R"({"error":"busy"})", reply);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text, "busy");
  auto got = with_answer(200, R"({"enabled":true,"seq":4,"revisions":[{"seq":1}]})", reply);
  ASSERT_TRUE(got);
  // The lists are taken out of rest, which keeps the other members.
  EXPECT_EQ(got->rest.dump(), R"({"enabled":true,"seq":4})");
  // The one revision sent is not an envelope, so it is dropped without failing the answer.
  EXPECT_TRUE(got->revisions.empty());

  // Members beside the revisions are measured before they are read: a list of
  // three million empty devices is refused, not built.
  std::string devices = R"({"enabled":true,"devices":[)";
  // Two bytes for each object and a comma between them make just under 9 MB, so it is the number
  // of values that is too great. big_name is the opposite case: one string, but 17 MiB long.
  for (int i = 0; i < 3'000'000; ++i) devices += i ? ",{}" : "{}";
  devices += "]}";
  const std::string big_name = R"({"enabled":true,"names":[")" + std::string(17u << 20, 'a') + R"("]})";
  // Both ways of reading must refuse both bodies, so asking for plain values is no way around the
  // limits.
  for (const std::string& body : {devices, big_name}) {
    auto refused = with_answer(200, body, reply);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, vault::records::kStateTooLarge);
    auto whole = with_answer(200, body, state);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().text, vault::records::kStateTooLarge);
  }

  // An answer that is no object, or whose "requests" is absent or not an array, counts as an empty
  // list and not as an error.
  for (const char* body : {"null", R"({"requests":{}})", "{}", "[1]"}) {
    auto next = with_answer(200, body, [] { return vault::extension::agent_ext_next("locked"); });
    ASSERT_TRUE(next) << body;
    EXPECT_TRUE(next->empty());
  }
  auto next = with_answer(200, R"({"requests":[{"requestId":"a"},7]})", [] { return vault::extension::agent_ext_next("x"); });
  ASSERT_TRUE(next);
  ASSERT_EQ(next->size(), 2u);
  ASSERT_TRUE((*next)[1].value);
  // An entry that is not an object is handed on as it came; judging it is left to the caller.
  EXPECT_EQ(*(*next)[1].value, 7);

  auto push = [] { return vault::sync::agent_push("s", {}); };
  // The status alone decides for a push: a 200 succeeds even when its body is not JSON.
  EXPECT_TRUE(with_answer(200, "garbage", push));
  auto pushed = with_answer(409, R"({"error":"Stale."})", push);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().text, "Stale.");
}

TEST(AgentEndpoints, GetReaders) {
  // The first entry is dropped because its id is a number. The second stays with empty url and
  // label, and counts as not connected because "yes" is not the boolean true.
  auto servers = with_answer(200, R"({"enabled":true,"servers":[{"id":7},{"id":"a","connected":"yes"},
      {"id":"b","url":"https://b.test","label":"B","connected":true}]})",
                             [] { return vault::sync::agent_servers(); });
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0], (vault::sync::ServerInfo{"a", "", "", false}));
  EXPECT_EQ(servers[1], (vault::sync::ServerInfo{"b", "https://b.test", "B", true}));
  // This reader returns a plain list, so a failed call shows up as an empty one.
  EXPECT_TRUE(with_answer(500, "{}", [] { return vault::sync::agent_servers(); }).empty());

  EXPECT_EQ(with_answer(200, R"({"fills":[{"requestId":"r"},1]})", [] { return vault::chat::agent_fill_values(); }).size(),
            2u);
  EXPECT_TRUE(with_answer(200, R"({"captures":{}})", [] { return vault::chat::agent_capture_values(); }).empty());
  EXPECT_TRUE(with_answer(404, "{}", [] { return vault::items::agent_page_values(); }).empty());
  // Unlike the plain lists above, this call can return an error, and the agent's text comes
  // through.
  auto browsers = with_answer(418, R"({"error":"No browsers."})", [] { return app::commands::agent_ext_browsers(); });
  ASSERT_FALSE(browsers);
  EXPECT_EQ(browsers.error().text, "No browsers.");
}

// `n` copies of `element`, comma-separated.
std::string repeated(const std::string& element, std::size_t n) {
  std::string out;
  // Room for each element and a comma, so the text is not regrown while up to 300,000 pieces are
  // added.
  out.reserve(n * (element.size() + 1));
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += element;
  }
  return out;
}

// The request lists (read every few seconds by the window) are read one entry
// at a time, within the state answer's limits, whatever else the answer holds.
TEST(AgentEndpoints, ListsAreReadWithinLimits) {
  const std::string too_many = "The Telvar agent sent a list too large to read: more than 200,000 entries, or more "
                               "than 16 MiB or 200,000 values in all.";
  auto fills = [] { return vault::chat::agent_fill_values(); };
  auto next = [] { return vault::extension::agent_ext_next("unlocked"); };

  // Exactly 200,000 entries are still read; the next line sends one more and gets an empty list,
  // since this reader has no way to report an error.
  EXPECT_EQ(with_answer(200, "{\"fills\":[" + repeated("{}", 200'000) + "]}", fills).size(), 200'000u);
  EXPECT_TRUE(with_answer(200, "{\"fills\":[" + repeated("{}", 200'001) + "]}", fills).empty());
  auto many = with_answer(200, "{\"requests\":[" + repeated("3", 200'001) + "]}", next);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text, too_many);
  // Values inside the entries count too.
  auto deep = with_answer(200, "{\"requests\":[" + repeated("[" + repeated("1", 999) + "]", 201) + "]}", next);
  // Only 201 entries, but each holds 999 numbers: 201 x 999 is 200,799 values, already past
  // 200,000 without counting the arrays.
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text, too_many);

  // The letters alone fill 1 MiB, so with its name and braces this entry is over the size allowed
  // for one.
  const std::string big = "{\"requestId\":\"" + std::string(std::size_t{1} << 20, 'a') + "\"}";
  // For captures one oversized entry empties the whole list, the good {} before it included.
  EXPECT_TRUE(with_answer(200, "{\"captures\":[{},"  + big + "]}", [] { return vault::chat::agent_capture_values(); }).empty());
  // A request too large or too deeply nested to read is passed over with its
  // id, and the others are read.
  const std::string nested = "{\"requestId\":\"deep\",\"args\":" + std::string(200, '[') + std::string(200, ']') + "}";
  // The id stands after the oversized member, so the reader has to go on past it to learn which
  // request it is passing over.
  const std::string huge = "{\"op\":\"x\",\"args\":\"" + std::string(std::size_t{1} << 20, 'a') + "\",\"requestId\":\"big\"}";
  auto mixed = with_answer(200, "{\"requests\":[{\"requestId\":\"a\"}," + huge + "," + nested + ",3," + big + "]}", next);
  ASSERT_TRUE(mixed) << mixed.error();
  // Entries that could not be read keep their place, so the results line up with the order sent:
  // a, huge, nested, 3, big.
  ASSERT_EQ(mixed->size(), 5u);
  EXPECT_EQ((*mixed)[0].value, (Json{{"requestId", "a"}}));
  EXPECT_FALSE((*mixed)[1].value);
  EXPECT_EQ((*mixed)[1].id, "big");
  EXPECT_EQ((*mixed)[1].error, vault::records::kEntryTooLarge);
  EXPECT_FALSE((*mixed)[2].value);
  EXPECT_EQ((*mixed)[2].id, "deep");
  EXPECT_TRUE((*mixed)[2].error.starts_with("recursion limit exceeded")) << (*mixed)[2].error;
  EXPECT_EQ((*mixed)[3].value, Json(3));
  EXPECT_FALSE((*mixed)[4].value);
  // The id is given back whole even when it is itself what made the entry too large.
  EXPECT_EQ((*mixed)[4].id.size(), std::size_t{1} << 20);
  // A broken text is still no list at all.
  EXPECT_TRUE(with_answer(200, "{\"requests\":[{\"requestId\":\"a\"}," + std::string(200, '[') + "]}", next)->empty());

  // Other members are skipped unread, and a repeated list replaces the earlier one.
  auto pages = with_answer(200, "{\"junk\":[" + repeated("{}", 300'000) + "],\"pages\":[1,2],\"pages\":[{\"id\":\"p\"}]}",
                           [] { return vault::items::agent_page_values(); });
  // The 300,000 entries of "junk" are over the limit for a list but do not count, since that
  // member is not the one asked for.
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], (Json{{"id", "p"}}));
  auto servers = with_answer(200, "{\"servers\":[" + repeated("{\"id\":\"s\"}", 200'001) + "]}",
                             [] { return vault::sync::agent_servers(); });
  // Past the limit the servers read as an empty list, just as after a failed call.
  EXPECT_TRUE(servers.empty());
}

// Every element of the state answer's lists counts against their limit,
// envelope or not, and one element has a size limit of its own.
TEST(AgentEndpoints, StateListsCountEveryElement) {
  const std::string too_many(vault::records::kStateTooLarge);
  const std::string too_long = "The Telvar agent sent an answer with one entry larger than 1 MiB.";
  // The two readers below differ only in form: reply sorts the lists into envelopes as they
  // arrive, while whole gives plain values. The limit for a single entry has to hold in both.
  auto reply = [] { return vault::state::agent_state("s", {0, true}).read(); };
  auto whole = [] { return vault::state::agent_state("s", {0, true}).read(vault::state::kStateValues); };
  for (const char* list : {"revisions", "outbox"}) {
    SCOPED_TRACE(list);
    const std::string head = std::string("{\"enabled\":true,\"") + list + "\":[";
    // The number 3 is no envelope, so 200,000 of them use up the limit while both result lists
    // stay empty.
    auto at_limit = with_answer(200, head + repeated("3", 200'000) + "]}", reply);
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_TRUE(at_limit->revisions.empty() && at_limit->outbox.empty());
    auto past = with_answer(200, head + repeated("3", 200'001) + "]}", reply);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().text, too_many);
    const std::string big = "{\"env\":\"" + std::string(std::size_t{1} << 20, 'a') + "\"}";
    // The small entry in front shows that the limit is applied to each entry as it is met, not
    // just to the first.
    auto one = with_answer(200, head + "{}," + big + "]}", reply);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().text, too_long);
    auto one_whole = with_answer(200, head + big + "]}", whole);
    ASSERT_FALSE(one_whole);
    EXPECT_EQ(one_whole.error().text, too_long);
  }
}

// A state asked ahead and read as it comes, with the revisions the session
// knows cut on the way, gives what the whole answer read at once gives.
TEST(AgentEndpoints, AStateAskedAheadReadsAsTheWholeAnswer) {
  // Builds one entry as JSON text. Doubled braces are how fmt writes a single one, and extra is
  // placed inside the envelope after its last member.
  const auto env = [](std::string_view rev, std::string_view extra = "") {
    return fmt::format(
        R"({{"env":{{"v":1,"vault":"v1","item":"i1","rev":"{}","device":"d1","counter":3,"epoch":2,"wik":"AAE=","ct":"AgM=","sig":"BA=="{}}}}})",
        rev, extra);
  };
  std::string revisions;
  // Each fifth revision, from number 2 on, is named "new..." and so is unknown to the session. For
  // 0 to 599 that makes 120 unknown and 480 known ones.
  for (int i = 0; i < 600; ++i) revisions += (i ? "," : "") + env(i % 5 == 2 ? "new" + std::to_string(i) : std::to_string(i));
  const std::string body = R"({"enabled":true,"seq":7,"revisions":[)" + revisions + R"(],"outbox":[]})";
  const auto head = [](std::string_view extra) { return "HTTP/1.1 200 OK\r\n" + std::string(extra) + "\r\n"; };
  const auto length = [&](std::size_t n) { return head(fmt::format("Content-Length: {}\r\n", n)); };
  std::string chunked;
  // Pieces of 1000 bytes with their size in hexadecimal, 3e8 for a full one. The cuts fall without
  // regard to the JSON, so entries are split between chunks.
  for (std::size_t at = 0; at < body.size(); at += 1000) {
    const auto part = body.substr(at, 1000);
    chunked += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  chunked += "0\r\n\r\n";
  // A valid envelope but for a padding of 1 MiB, which puts the entry over its size limit.
  const std::string big = env("1", R"(,"pad":")" + std::string(std::size_t{1} << 20, 'a') + "\"");
  // Good and broken answers side by side. The fifth puts "Content-Length: 3" after the blank line,
  // so it belongs to the body and makes it longer than claimed. The seventh loses its last 5
  // bytes, the closing zero chunk. The eleventh has no blank line, so its head never ends.
  const std::vector<std::string> answers = {
      length(body.size()) + body,
      head("") + body,
      length(body.size() + 1) + body,
      length(body.size() - 1) + body,
      length(body.size()) + "Content-Length: 3\r\n" + body,
      head("Transfer-Encoding: chunked\r\n") + chunked,
      head("Transfer-Encoding: chunked\r\n") + chunked.substr(0, chunked.size() - 5),
      head("Transfer-Encoding: gzip\r\n") + body,
      head("Content-Length: 2\r\nTransfer-Encoding: chunked\r\n") + chunked,
      "HTTP/1.1 503 Busy\r\n\r\n" + body.substr(0, body.size() - 1) + R"(,"error":"busy"})",
      "HTTP/1.1 200 OK\r\n" + body,
      "HTTP/1.1 2000 OK\r\n\r\n" + body,
      head("") + R"({"enabled":false,"revisions":[)" + revisions + "]}",
      head("") + R"({"enabled":true,"revisions":[)" + revisions + "," + big + "]}",
      head("") + body.substr(0, body.size() / 2),
      head("") + "\xEF\xBB\xBF" + body,
      "",
  };
  const auto known = [](std::string_view vault, std::string_view rev) { return vault == "v1" && !rev.starts_with("new"); };
  for (const auto& raw : answers) {
    SCOPED_TRACE(raw.substr(0, 100));
    // The whole answer read at once, as values, nothing cut.
    auto whole = with_answer_raw(raw, [&] { return vault::state::agent_state("s").read(vault::state::kStateValues); });
    // Carries the test for known revisions into the read and collects their ids in skip.ids. It is
    // passed by pointer, so it has to stay alive until read returns.
    vault::records::KnownRevisions skip{known, {}};
    // Must be listening before agent_state is called on the next line; the agent used for whole is
    // already gone by then.
    auto agent = ScriptedAgent::answering(raw);
    auto asked = vault::state::agent_state("s");
    // Reading uses the request up, hence the move: one request gives one answer.
    auto read = std::move(asked).read({.skip = &skip});
    // Both readers must agree on success before their contents are compared. If they differ, the
    // message shows the text of the one that failed.
    ASSERT_EQ(bool(read), bool(whole)) << (whole ? read.error().text : whole.error().text);
    if (!whole) {
      EXPECT_EQ(read.error().text, whole.error().text);
      continue;
    }
    std::vector<vault_core::Envelope> unknown;
    std::vector<std::string> known_ids;
    // Repeats on the complete list what the streamed read did on the way: known revisions leave
    // their id, the others are kept whole, and both stay in the order sent.
    for (auto& e : vault::records::revision_envelopes(whole->rest)) {
      if (known(e.vault, e.rev)) {
        known_ids.push_back(e.rev);
      } else {
        unknown.push_back(std::move(e));
      }
    }
    EXPECT_EQ(read->revisions, unknown);
    EXPECT_EQ(skip.ids, known_ids);
    EXPECT_EQ(read->outbox, vault::records::outbox_envelopes(whole->rest));
    // A copy without the two lists, because the streamed read returns those separately and not in
    // rest.
    Json rest = whole->rest;
    rest.erase("revisions");
    rest.erase("outbox");
    EXPECT_EQ(read->rest, rest);
    // One in five of the 600. The fixed number makes sure the comparisons above did not merely
    // match two empty lists.
    EXPECT_EQ(read->revisions.size(), 120u);
  }
  // No agent: the request fails when it is read, with the agent's text and code.
  ::setenv("AGENT_SOCKET", "/nonexistent/agent.sock", 1);
  auto unreachable = vault::state::agent_state("s").read();
  ::unsetenv("AGENT_SOCKET");
  ASSERT_FALSE(unreachable);
  // agent_state itself reports nothing here; the failure to connect comes out of read, with its
  // code intact.
  EXPECT_EQ(unreachable.error().code, vault::state::ErrorCode::AgentUnreachable);
}

}  // namespace

}  // namespace agent_link_test
