#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "computer_use/fake_platform.hpp"
#include "computer_use/server.hpp"

namespace server_test {

using namespace computer_use;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path temp_dir() {
  char tmpl[] = "/tmp/cu-XXXXXX";
  return fs::path(mkdtemp(tmpl));
}

int connect_to(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Sends raw bytes (optionally shutting down the sending side) and answers the reply.
std::string roundtrip(const std::string& path, const std::string& bytes, bool shut = true) {
  int fd = connect_to(path);
  if (fd < 0) return "<no connection>";
  std::thread writer([&] {
    send_all(fd, bytes);
    if (shut) shutdown(fd, SHUT_WR);
  });
  std::string reply = read_all(fd);
  writer.join();
  close(fd);
  return reply;
}

class Handler : public ::testing::Test {
 protected:
  Handler() { p.set_permissions(true, false); }
  ~Handler() override { permissions::set_prompts_allowed(true); }

  FakePlatform p;
  HelperState s;
  Actions a{s, p};
  int terminated = 0;
  RequestHandler h{s, p, a, [this] { ++terminated; }};
};

}  // namespace

TEST_F(Handler, OperationsAndRoles) {
  const auto agent = PeerRole::agent, tray = PeerRole::tray;
  struct Case {
    Json req;
    PeerRole role;
    Json want;
  } cases[] = {
      {{{"op", "set_level"}, {"level", "control"}}, agent,
       {{"ok", false}, {"error", "only the Telvar app on this Mac can set the level"}}},
      {{{"op", "show_setup"}}, agent,
       {{"ok", false}, {"error", "only the Telvar app on this Mac can open this window"}}},
      {{{"op", "quit"}}, agent,
       {{"ok", false}, {"error", "only the Telvar app on this Mac can quit the helper"}}},
      {{{"op", "act"}, {"action", "wait"}}, tray,
       {{"ok", false}, {"error", "only the Telvar agent can act"}}},
      {{{"op", "dance"}}, tray, {{"ok", false}, {"error", "unknown op dance"}}},
      {{{"op", "dance"}}, agent, {{"ok", false}, {"error", "unknown op dance"}}},
      {{{"op", 7}}, agent, {{"ok", false}, {"error", "unknown op "}}},
      {Json::object(), tray, {{"ok", false}, {"error", "unknown op "}}},
      {{{"op", "State"}}, tray, {{"ok", false}, {"error", "unknown op State"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.dump());
    EXPECT_EQ(h.handle(c.req, c.role), c.want);
  }
  EXPECT_EQ(s.cap(), Level::off);  // nothing changed

  Json state = {{"localLevel", "off"}, {"stopped", false}, {"screenGranted", true},
                {"accessibilityGranted", false}};
  EXPECT_EQ(h.handle({{"op", "state"}}, agent), (Json{{"ok", true}, {"result", state}}));
  EXPECT_EQ(h.handle({{"op", "state"}}, tray), (Json{{"ok", true}, {"result", state}}));

  EXPECT_EQ(h.handle({{"op", "show_setup"}}, tray), (Json{{"ok", true}}));
  EXPECT_EQ(h.handle({{"op", "quit"}}, tray), (Json{{"ok", true}}));
  EXPECT_EQ(terminated, 0);  // scheduled on the main loop, not run here
  p.run_pending();
  EXPECT_EQ(terminated, 1);
  EXPECT_EQ(p.setup_shows(), std::vector<bool>{true});
}

TEST_F(Handler, SetLevel) {
  auto level = [&](Json req) {
    req["op"] = "set_level";
    Json r = h.handle(req, PeerRole::tray);
    EXPECT_EQ(r["ok"], true);
    return std::make_pair(r["result"]["localLevel"].get<std::string>(),
                          r["result"]["stopped"].get<bool>());
  };
  EXPECT_EQ(level({{"level", "see"}}), std::make_pair(std::string("see"), false));
  EXPECT_EQ(level({{"level", "loud"}}), std::make_pair(std::string("off"), false));
  EXPECT_EQ(level({{"level", 2}}), std::make_pair(std::string("off"), false));
  p.run_pending();
  EXPECT_EQ(p.pill_hides(), 3);  // every level below control hides the pill

  // Asking: the level was not control and Accessibility is missing.
  EXPECT_EQ(level({{"level", "control"}, {"ask", true}}),
            std::make_pair(std::string("control"), false));
  EXPECT_EQ(p.accessibility_prompts(), 0);  // the reply comes first
  p.run_pending();
  EXPECT_EQ(p.accessibility_prompts(), 1);
  EXPECT_EQ(p.setup_shows(), std::vector<bool>{false});
  EXPECT_EQ(p.pill_hides(), 3);
  // Already at control: nothing is asked.
  level({{"level", "control"}, {"ask", true}});
  p.run_pending();
  EXPECT_EQ(p.accessibility_prompts(), 1);

  // After Stop, control is held at see until see or off ends the stop.
  s.stop();
  EXPECT_EQ(level({{"level", "control"}}), std::make_pair(std::string("see"), true));
  EXPECT_EQ(level({{"level", "see"}}), std::make_pair(std::string("see"), false));
  EXPECT_EQ(level({{"level", "control"}}), std::make_pair(std::string("control"), false));

  // With --no-prompt neither the prompt nor the window appears.
  permissions::set_prompts_allowed(false);
  level({{"level", "off"}});
  level({{"level", "control"}, {"ask", true}});
  p.run_pending();
  EXPECT_EQ(p.accessibility_prompts(), 1);
  EXPECT_EQ(p.setup_shows().size(), 1u);
}

TEST_F(Handler, ActReplies) {
  s.set_cap(Level::see);
  Json r = h.handle({{"op", "act"}, {"action", "wait"}, {"duration", 0}, {"level", "see"}},
                    PeerRole::agent);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["result"]["helper"], 2);
  EXPECT_EQ(r["result"]["waited"], 0);
  r = h.handle({{"op", "act"}, {"action", "left_click"}}, PeerRole::agent);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"],
            "This Mac is set to \"See the screen\" only, so left_click is refused. The person at "
            "the Mac can change it in the Telvar menu, Computer use.");
}

const std::string kFull =
    "{\"error\":\"busy: too many connections at once. Wait for a reply, then try again.\","
    "\"ok\":false}\n";

class Served : public Handler {
 protected:
  void start(size_t max_agent = SocketServer::kMaxAgentConnections,
             std::optional<PeerRole> role = PeerRole::tray,
             size_t max_tray = SocketServer::kMaxTrayConnections) {
    next_role = role;
    server = std::make_unique<SocketServer>(
        path, [this](int) { return next_role.load(); },
        [this](int fd, PeerRole r) { h.serve(fd, r); }, max_agent, max_tray);
    ASSERT_FALSE(server->start());
  }
  ~Served() override {
    if (server) server->stop();
    fs::remove_all(dir);
  }
  fs::path dir = temp_dir();
  std::string path = (dir / "run/computer-use.sock").string();
  std::unique_ptr<SocketServer> server;
  // The role the next accepted peer gets (peers connect one after another).
  std::atomic<std::optional<PeerRole>> next_role;
};

TEST_F(Served, RequestLines) {
  start();
  const std::string bad = "{\"error\":\"bad request\",\"ok\":false}\n";
  EXPECT_EQ(Json::parse(roundtrip(path, "{\"op\":\"state\"}\n"))["result"]["localLevel"], "off");
  // No final line feed, sending side shut down: a complete line.
  EXPECT_EQ(Json::parse(roundtrip(path, "{\"op\":\"dance\"}"))["error"], "unknown op dance");
  // Only the first of two lines is handled.
  EXPECT_EQ(Json::parse(roundtrip(path, "{\"op\":\"a\"}\n{\"op\":\"b\"}\n"))["error"],
            "unknown op a");
  // Bad bytes are replaced before parsing.
  EXPECT_EQ(Json::parse(roundtrip(path, "{\"op\":\"x\xff\"}\n"))["error"],
            "unknown op x\xEF\xBF\xBD");
  EXPECT_EQ(roundtrip(path, "{\"op\":\xff}\n"), bad);
  EXPECT_EQ(roundtrip(path, "[1,2]\n"), bad);
  EXPECT_EQ(roundtrip(path, "\"op\"\n"), bad);
  EXPECT_EQ(roundtrip(path, "not json\n"), bad);
  EXPECT_EQ(roundtrip(path, ""), bad);  // closed without sending
  // At most 1 MiB is read, line feed included: a line that has not ended by
  // then is refused, however little it runs over.
  auto padded = [](size_t total) {
    std::string head = "{\"op\":\"state\",\"pad\":\"", tail = "\"}\n";
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
  };
  EXPECT_EQ(Json::parse(roundtrip(path, padded(1 << 20)))["ok"], true);
  EXPECT_EQ(roundtrip(path, padded((1 << 20) + 1)), bad);
  EXPECT_EQ(roundtrip(path, padded((1 << 20) + 60)), bad);
  EXPECT_EQ(roundtrip(path, padded((1 << 20) + 4096)), bad);
  // Nesting deeper than the limit is refused before it is parsed, however
  // deep: copying or printing such a value would run out of stack.
  auto nested = [](size_t depth) {
    return "{\"op\":\"state\",\"screenshotAfter\":" + std::string(depth, '[') +
           std::string(depth, ']') + "}\n";
  };
  EXPECT_EQ(Json::parse(roundtrip(path, nested(RequestHandler::kMaxNesting - 1)))["ok"], true);
  EXPECT_EQ(roundtrip(path, nested(RequestHandler::kMaxNesting)), bad);
  EXPECT_EQ(roundtrip(path, nested(100000)), bad);
  // Brackets inside strings do not count.
  EXPECT_EQ(Json::parse(roundtrip(path, "{\"op\":\"state\",\"t\":\"" + std::string(200, '[') +
                                            "\\\"{\"}\n"))["ok"],
            true);
  // Every reply is one compact line.
  std::string r = roundtrip(path, "{\"op\":\"show_setup\"}\n");
  EXPECT_EQ(r, "{\"ok\":true}\n");
}

TEST_F(Served, SilentPeerGetsBadRequestAfterFiveSecondsAndConnectionsAreCapped) {
  start(/*max_agent=*/8, PeerRole::tray, /*max_tray=*/1);
  int silent = connect_to(path);
  ASSERT_GE(silent, 0);
  std::this_thread::sleep_for(200ms);
  // The only connection slot is taken: the next peer is told so and closed
  // at once.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(roundtrip(path, "{\"op\":\"state\"}\n"), kFull);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  std::string reply = read_all(silent);
  auto waited = std::chrono::steady_clock::now() - t0;
  close(silent);
  EXPECT_EQ(reply, "{\"error\":\"bad request\",\"ok\":false}\n");
  EXPECT_GT(waited, 4s);
  EXPECT_LT(waited, 8s);
  // The slot is free again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Json::parse(roundtrip(path, "{\"op\":\"state\"}\n"))["ok"], true);
}

// Peers that send one byte now and then never reach a read time-out: the
// time limit is for the whole request, so their slots come free.
TEST_F(Served, DrippingPeersAreCutOffAtTheRequestDeadline) {
  start(/*max_agent=*/2, PeerRole::agent, /*max_tray=*/1);
  std::vector<std::thread> drips;
  std::vector<std::string> replies(2);
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> ended(2);
  for (int i = 0; i < 2; ++i)
    drips.emplace_back([&, i] {
      int fd = connect_to(path);
      ASSERT_GE(fd, 0);
      std::string line = "{\"op\":\"state\",\"pad\":\"" + std::string(100, 'a');
      for (size_t k = 0; k < line.size() && std::chrono::steady_clock::now() - t0 < 10s; ++k) {
        if (::send(fd, &line[k], 1, MSG_NOSIGNAL) <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0) break;  // answered or closed
      }
      replies[i] = read_all(fd);
      ended[i] = std::chrono::steady_clock::now() - t0;
      close(fd);
    });
  for (auto& t : drips) t.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(replies[i], "{\"error\":\"bad request\",\"ok\":false}\n");
    EXPECT_GT(ended[i], 4s);
    EXPECT_LT(ended[i], 7s);
  }
  EXPECT_EQ(Json::parse(roundtrip(path, "{\"op\":\"state\"}\n"))["ok"], true);
}

TEST_F(Served, AgentsHoldingEverySlotDoNotLockTheTrayOut) {
  start(/*max_agent=*/2, PeerRole::agent, /*max_tray=*/1);
  int held[2];
  for (int& fd : held) {
    fd = connect_to(path);
    ASSERT_GE(fd, 0);
  }
  std::this_thread::sleep_for(200ms);
  // A third agent is told so and closed at once; the tray is still served.
  EXPECT_EQ(roundtrip(path, "{\"op\":\"state\"}\n"), kFull);
  // Also one that writes its request only once the answer is there: its
  // write goes through and it reads the answer.
  for (int i = 0; i < 3; ++i) {
    int fd = connect_to(path);
    ASSERT_GE(fd, 0);
    pollfd answered{fd, POLLIN, 0};
    ASSERT_EQ(poll(&answered, 1, 5000), 1);
    std::string request = "{\"op\":\"state\"}\n";
    EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()))
        << i << ": " << std::strerror(errno);
    EXPECT_EQ(read_all(fd), kFull) << i;
    close(fd);
  }
  next_role = PeerRole::tray;
  Json off = Json::parse(roundtrip(path, "{\"op\":\"set_level\",\"level\":\"off\"}\n"));
  EXPECT_EQ(off["result"]["localLevel"], "off");
  for (int fd : held) close(fd);
}

TEST_F(Served, APeerThatDoesNotReadItsReplyIsDroppedAfterFiveSeconds) {
  start(/*max_agent=*/8, PeerRole::tray, /*max_tray=*/1);
  // The reply repeats the unknown op, far more than a socket buffer holds.
  int fd = connect_to(path);
  ASSERT_GE(fd, 0);
  send_all(fd, "{\"op\":\"" + std::string(900000, 'x') + "\"}\n");
  shutdown(fd, SHUT_WR);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(roundtrip(path, "{\"op\":\"state\"}\n"), kFull);  // its slot is still held
  // Once the write times out the slot is free again.
  bool served = false;
  auto end = std::chrono::steady_clock::now() + 60s;  // a bound for loaded machines
  while (!served && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(250ms);
    served = roundtrip(path, "{\"op\":\"state\"}\n") != "";
  }
  EXPECT_TRUE(served);
  close(fd);
}

// Text from other programs that is not UTF-8 never costs the peer its reply.
TEST_F(Served, RepliesReplaceInvalidText) {
  p.set_windows({WindowInfo{11, 600, "Caf\xe9", "t\xff", {100, 100, 600, 400}, 0}});
  s.set_cap(Level::see);
  start(SocketServer::kMaxAgentConnections, PeerRole::agent);
  std::string reply =
      roundtrip(path, "{\"op\":\"act\",\"action\":\"list_windows\",\"level\":\"see\"}\n");
  Json r = Json::parse(reply);
  ASSERT_EQ(r["ok"], true) << reply;
  EXPECT_EQ(r["result"]["windows"][0]["app"], "Caf\xEF\xBF\xBD");
  EXPECT_EQ(r["result"]["windows"][0]["title"], "t\xEF\xBF\xBD");
}

TEST_F(Served, UntrustedPeerGetsNothing) {
  start(SocketServer::kMaxAgentConnections, std::nullopt);
  EXPECT_EQ(roundtrip(path, "{\"op\":\"state\"}\n"), "");
}

TEST_F(Served, SocketFileFolderAndModes) {
  start();
  struct stat st{};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  server->stop();
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(Served, StaleSocketIsReplacedAndOnlyOurOwnRemoved) {
  fs::create_directories(dir / "run");
  {
    // A socket file left by a crashed run (bound, never listening).
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);
  }
  start();
  EXPECT_EQ(Json::parse(roundtrip(path, "{\"op\":\"state\"}\n"))["ok"], true);

  // A newer instance replaced the file: stopping leaves the newer one.
  SocketServer newer(path, [](int) { return PeerRole::tray; },
                     [this](int fd, PeerRole r) { h.serve(fd, r); });
  ASSERT_FALSE(newer.start());
  server->stop();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(Json::parse(roundtrip(path, "{\"op\":\"state\"}\n"))["ok"], true);
  newer.stop();
  EXPECT_FALSE(fs::exists(path));
}

// Only a socket is unlinked at start; any other file at the path stays and the
// start fails as a bind failure.
TEST_F(Served, NonSocketAtThePathIsLeftAlone) {
  fs::create_directories(dir / "run");
  fs::path target = dir / "precious.txt";
  std::ofstream(target) << "keep me";
  struct Setup {
    const char* what;
    std::function<void()> make;
  } setups[] = {
      {"regular file", [&] { std::ofstream(path) << "keep me"; }},
      {"symlink", [&] { fs::create_symlink(target, path); }},
      {"folder", [&] { fs::create_directory(path); }},
  };
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.what);
    fs::remove_all(path);
    setup.make();
    SocketServer srv(path, [](int) { return PeerRole::tray; }, [](int fd, PeerRole) { close(fd); });
    std::optional<SocketFailure> f = srv.start();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, SocketFailure::Kind::bind);
    EXPECT_EQ(f->text(), "bind(" + std::to_string(EADDRINUSE) + ")");
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  }
  std::ifstream in(target);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
}

TEST_F(Served, PathLengthLimit) {
  std::string base = dir.string() + "/";
  std::string ok = base + std::string(103 - base.size(), 'a');
  std::string too_long = base + std::string(104 - base.size(), 'b');
  ASSERT_EQ(ok.size(), 103u);
  SocketServer a(ok, [](int) { return PeerRole::tray; }, [](int fd, PeerRole) { close(fd); });
  EXPECT_FALSE(a.start());
  SocketServer b(too_long, [](int) { return PeerRole::tray; }, [](int fd, PeerRole) { close(fd); });
  std::optional<SocketFailure> f = b.start();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text(), "pathTooLong");
  a.stop();
}

}  // namespace server_test
