/*
 * Checks the test process against itself: a Unix socket pair has this process at both ends, so the
 * check must accept its own executable path and refuse other paths. The remaining cases pass badly
 * written requirements and descriptors with no peer. Whole error texts are compared, because they
 * tell a parse error, a mismatch and an unidentifiable peer apart.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "vault_native/peer.hpp"

namespace peer_test {

using vault_native::platform::unix_peer_matches;

namespace {

struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    close(fds[0]);
    close(fds[1]);
  }
};

std::string own_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::string quoted(const std::string& path) { return "path \"" + path + "\""; }

}  // namespace

TEST(PeerCheck, OwnExecutableOverSocketPairPasses) {
  SocketPair pair;
  EXPECT_TRUE(unix_peer_matches(pair.fds[0], quoted(own_exe())));
  // Blanks around the requirement and a tab before the quoted path are accepted.
  EXPECT_TRUE(unix_peer_matches(pair.fds[1], "  path\t\"" + own_exe() + "\"\n"));
}

TEST(PeerCheck, OtherExecutableIsRefused) {
  SocketPair pair;
  // The path with an added "x" shows that sharing a prefix with the real path is not enough.
  for (const std::string& path : {std::string("/usr/bin/true"), own_exe() + "x", std::string("/")}) {
    auto r = unix_peer_matches(pair.fds[0], quoted(path));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text(), "the caller is not Telvar Vault's AutoFill extension");
  }
}

TEST(PeerCheck, MalformedRequirementIsNamed) {
  SocketPair pair;
  const std::pair<std::string, std::string> cases[] = {
      {"", "bad code requirement: the requirement is empty"},
      {"identifier \"com.telvar.vault\"", "bad code requirement: expected path \"/absolute/path\""},
      {"path/usr/bin/x", "bad code requirement: expected path \"/absolute/path\""},
      {"path \"/usr/bin/x", "bad code requirement: the path is not closed by a quotation mark"},
      {"path \"relative/x\"", "bad code requirement: the path must be absolute"},
      {"path \"/usr/bin/x\" or path \"/y\"", "bad code requirement: unexpected text after the path"},
      {"path \"/usr/\\n\"", "bad code requirement: unknown escape in the path"},
  };
  for (const auto& [text, message] : cases) {
    auto r = unix_peer_matches(pair.fds[0], text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), message) << text;
  }
}

TEST(PeerCheck, EscapedQuoteInPath) {
  // A path holding a quotation mark is written with \" and must match exactly.
  SocketPair pair;
  // After C++ has read its own escapes, the requirement is path "/tmp/a\"b". Getting the mismatch
  // text rather than a parse error shows that the escaped quotation mark did not end the path.
  auto r = unix_peer_matches(pair.fds[0], "path \"/tmp/a\\\"b\"");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the caller is not Telvar Vault's AutoFill extension");
}

TEST(PeerCheck, NotASocketCannotBeIdentified) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // A pipe end is open but is not a socket, and -1 is no descriptor at all; both must give the
  // same error.
  for (int fd : {pipe_fds[0], -1}) {
    auto r = unix_peer_matches(fd, quoted(own_exe()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "could not identify the program on the other end");
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace peer_test
