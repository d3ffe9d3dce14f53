#include <grp.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "computer_use/fake_platform.hpp"
#include "computer_use/log.hpp"
#include "computer_use/peer_trust.hpp"
#include "computer_use/server.hpp"
#include "peer_support.hpp"

namespace peer_trust_test {

using namespace computer_use;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

class PeerTrustTest : public ::testing::Test {
 protected:
  PeerTrustTest() {
    char tmpl[] = "/tmp/cu-trust-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::permissions(dir, fs::perms(0755));
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms(0755));
    fs::create_directories(dir / "other");
    fs::permissions(dir / "other", fs::perms(0755));
    peer_support::copy_exe(TEST_PEER_PATH, dir / "agent");
    peer_support::copy_exe(TEST_PEER_PATH, dir / "tray");
    peer_support::copy_exe(TEST_PEER_PATH, dir / "copy");
    fs::create_symlink(dir / "agent", dir / "agent-link");
    // An untrusted program reached through a link named like the agent.
    fs::create_symlink(dir / "copy", dir / "other/agent");
    socket = (dir / "run/computer-use.sock").string();
    p.set_permissions(true, true);
  }
  ~PeerTrustTest() override {
    if (server) server->stop();
    fs::remove_all(dir);
  }

  void serve(const PeerTrust& trust) {
    server = std::make_unique<SocketServer>(
        socket, [&trust](int fd) { return trust.role(fd); },
        [this](int fd, PeerRole role) { handler.serve(fd, role); });
    ASSERT_FALSE(server->start());
    fs::permissions(socket, fs::perms(0666));  // lets another user's peer connect
  }

  // The role the helper gave the peer, judged by a tray-only operation.
  std::string role_of(const fs::path& exe, std::optional<uid_t> uid = std::nullopt) {
    peer_support::Outcome o =
        peer_support::run(exe.string(), {socket, R"({"op":"show_setup"})"}, uid);
    if (o.status == 3) return "refused";
    if (o.status != 0) return "status " + std::to_string(o.status);
    if (o.out == "{\"ok\":true}\n") return "tray";
    if (o.out.find("only the Telvar app") != std::string::npos) return "agent";
    return o.out;
  }

  fs::path dir;
  std::string socket;
  FakePlatform p;
  HelperState state;
  Actions actions{state, p};
  RequestHandler handler{state, p, actions, [] {}};
  std::unique_ptr<SocketServer> server;
};

}  // namespace

TEST_F(PeerTrustTest, ExecutablePathDecidesTheRole) {
  PeerTrust trust((dir / "agent").string(), (dir / "tray").string());
  serve(trust);
  EXPECT_EQ(role_of(dir / "agent"), "agent");
  EXPECT_EQ(role_of(dir / "tray"), "tray");
  // Started through a link to the trusted file: it is that file.
  EXPECT_EQ(role_of(dir / "agent-link"), "agent");
  // The same bytes at another path, or another program behind a link with
  // the agent's name, are strangers.
  EXPECT_EQ(role_of(dir / "copy"), "refused");
  EXPECT_EQ(role_of(dir / "other/agent"), "refused");
  // So is the test program itself.
  EXPECT_EQ(role_of(TEST_PEER_PATH), "refused");
}

// The trusted program started with libraries put in before its own is not
// that program any more.
TEST_F(PeerTrustTest, PreloadedLibrariesAreRefused) {
  PeerTrust trust((dir / "agent").string(), (dir / "tray").string());
  serve(trust);
  for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT"}) {
    ::setenv(name, name == std::string("LD_LIBRARY_PATH") ? dir.c_str() : "libm.so.6", 1);
    EXPECT_EQ(role_of(dir / "tray"), "refused") << name;
    ::unsetenv(name);
  }
  ::setenv("LD_PRELOAD", "", 1);  // set but empty: nothing put in
  EXPECT_EQ(role_of(dir / "tray"), "tray");
  ::unsetenv("LD_PRELOAD");
}

TEST_F(PeerTrustTest, ConfiguredPathsAreResolved) {
  PeerTrust trust((dir / "agent-link").string(), (dir / "run/../tray").string());
  EXPECT_EQ(trust.trusted_agent(), (dir / "agent").string());
  EXPECT_EQ(trust.trusted_tray(), (dir / "tray").string());
  PeerTrust missing((dir / "gone").string(), std::nullopt);
  EXPECT_EQ(missing.trusted_agent(), (dir / "gone").string());  // kept unchanged
  serve(trust);
  EXPECT_EQ(role_of(dir / "agent"), "agent");
  EXPECT_EQ(role_of(dir / "tray"), "tray");
}

TEST_F(PeerTrustTest, OnePathForBothRolesIsTheAgent) {
  PeerTrust trust((dir / "agent").string(), (dir / "agent").string());
  serve(trust);
  EXPECT_EQ(role_of(dir / "agent"), "agent");
}

TEST_F(PeerTrustTest, NoPathsTrustsNobodyAndSaysSo) {
  std::vector<std::string> lines;
  log::set_sink([&](const std::string& l) { lines.push_back(l); });
  PeerTrust trust(std::nullopt, std::nullopt);
  log::set_sink(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "[computer-use] unsigned build: trusting peers by path only (agent -, tray -)"});
  serve(trust);
  EXPECT_EQ(role_of(dir / "agent"), "refused");
}

// A peer running as another user is refused even from the trusted path. As
// root the peer really runs as nobody; otherwise the helper is told it runs as
// a user id other than ours.
TEST_F(PeerTrustTest, WrongUserIsRefused) {
  if (geteuid() == 0) {
    PeerTrust trust((dir / "agent").string(), (dir / "tray").string());
    serve(trust);
    EXPECT_EQ(role_of(dir / "tray", kNobody), "refused");
    EXPECT_EQ(role_of(dir / "agent", kNobody), "refused");
    EXPECT_EQ(role_of(dir / "tray"), "tray");
  } else {
    PeerTrust trust((dir / "agent").string(), (dir / "tray").string(), geteuid() + 1);
    serve(trust);
    EXPECT_EQ(role_of(dir / "tray"), "refused");
  }
}

}  // namespace peer_trust_test
