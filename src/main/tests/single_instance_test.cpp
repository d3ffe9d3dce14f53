// Single-instance launch with real processes: the second launch hands over
// its arguments and working folder and exits 0; a held lock without an
// answering instance ends the later launch with one line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "main/single_instance.hpp"

namespace single_instance_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Starts a separate probe program through fork and exec and checks how launches that share a
// folder and an instance name settle which one keeps running. The tests talk to a probe by pipes:
// line() reads what it prints, and wait() closes its input and returns its exit status. Waiting
// for the first probe's "running" before starting the next fixes which one holds the lock. The
// last test calls the folder and naming functions directly.
fs::path temp_dir() {
  char tmpl[] = "/tmp/shell-instance.XXXXXX";
  return fs::path(mkdtemp(tmpl));
}

// A probe process with its standard input and output on pipes.
struct Probe {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buffered;

  Probe(const fs::path& folder, const std::string& name, int wait_ms, std::vector<std::string> args,
        const fs::path& cwd = "/") {
    int to[2], from[2];
    // Close-on-exec keeps these pipe ends out of probes started later, where a stray copy of the
    // write end would hold back end of input. The dup2 copies on 0 and 1 don't carry the flag.
    EXPECT_EQ(pipe2(to, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(from, O_CLOEXEC), 0);
    pid = fork();
    if (pid == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      // Statuses 3 and 127 mark a failed chdir or exec, apart from the 0 and 101 the tests expect.
      if (chdir(cwd.c_str()) != 0) _exit(3);
      std::vector<std::string> all = {INSTANCE_PROBE_PATH, folder.string(), name, std::to_string(wait_ms)};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(to[0]);
    // While this copy of the write end stayed open, line() would not see end of file after the
    // probe exits.
    close(from[1]);
    in = to[1];
    out = from[0];
  }

  // Returns the next line without its newline, or nullopt at the deadline or end of output. Bytes
  // past the newline stay in buffered, so two lines arriving in one read come out of two calls.
  std::optional<std::string> line(int timeout_ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      if (auto nl = buffered.find('\n'); nl != std::string::npos) {
        std::string l = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return l;
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[1024];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The input is closed before waitpid, so a probe that reads until end of input can finish.
  // Returns -1 when a signal ended it; resetting pid keeps the destructor from signalling a
  // process already reaped.
  int wait() {
    if (in >= 0) close(in), in = -1;
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  ~Probe() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }
};

TEST(SingleInstance, SecondLaunchHandsOverAndExits) {
  auto dir = temp_dir();
  auto folder = dir / "run";
  Probe first(folder, "instance-a", 5000, {"telvar-vault"});
  ASSERT_EQ(first.line(), "running");
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  struct stat st {};
  ASSERT_EQ(lstat((folder / "instance-a.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  // Runs in dir, not the default /, so the cwd check below shows the sender's folder was passed
  // on.
  Probe second(folder, "instance-a", 5000, {"telvar-vault", "--server=x"}, dir);
  EXPECT_EQ(second.wait(), 0);
  auto got = first.line();
  ASSERT_TRUE(got);
  auto msg = json::parse(*got);
  EXPECT_EQ(msg["args"], json::array({"telvar-vault", "--server=x"}));
  EXPECT_EQ(msg["cwd"], dir.string());

  Probe third(folder, "instance-a", 5000, {"telvar-vault"});
  EXPECT_EQ(third.wait(), 0);
  ASSERT_TRUE(first.line());

  // Another data folder runs apart.
  Probe other(folder, "instance-b", 5000, {"telvar-vault"});
  EXPECT_EQ(other.line(), "running");
  EXPECT_EQ(other.wait(), 0);

  EXPECT_EQ(first.wait(), 0);
  EXPECT_FALSE(fs::exists(folder / "instance-a.sock"));
  // The lock is free again: the next launch runs and replaces a stale socket.
  ASSERT_EQ(mknod((folder / "instance-a.sock").c_str(), S_IFSOCK | 0600, 0), 0);
  Probe again(folder, "instance-a", 5000, {"telvar-vault"});
  EXPECT_EQ(again.line(), "running");
  EXPECT_EQ(again.wait(), 0);
  fs::remove_all(dir);
}

TEST(SingleInstance, HeldLockWithoutAnAnswerEndsTheLaterLaunch) {
  auto dir = temp_dir();
  auto folder = dir / "run";
  ASSERT_TRUE(app::prepare_socket_folder(folder));
  int fd = open((folder / "instance-a.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file, so a separate open of the same lock file in the probe
  // conflicts with this one until fd is closed.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  Probe later(folder, "instance-a", 300, {"telvar-vault"});
  EXPECT_EQ(later.line(1000), std::nullopt);
  EXPECT_EQ(later.wait(), 101);
  close(fd);
  fs::remove_all(dir);
}

TEST(SingleInstance, FolderRules) {
  auto dir = temp_dir();
  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", fs::perms::all);
  EXPECT_TRUE(app::prepare_socket_folder(dir / "open"));
  EXPECT_EQ(fs::status(dir / "open").permissions() & fs::perms::all, fs::perms::owner_all);
  // The link's target was accepted just above, so the refusal comes from the link itself.
  fs::create_symlink(dir / "open", dir / "link");
  EXPECT_FALSE(app::prepare_socket_folder(dir / "link"));
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(app::prepare_socket_folder(dir / "file"));

  setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(app::socket_folder().value(), fs::path("/run/user/1000/telvar-vault"));
  // A relative XDG_RUNTIME_DIR is passed over in favour of HOME.
  setenv("XDG_RUNTIME_DIR", "relative", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(app::socket_folder().value(), fs::path("/home/someone/.telvar/run"));
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("HOME");
  EXPECT_FALSE(app::socket_folder());
  EXPECT_NE(app::instance_name("/a"), app::instance_name("/b"));
  EXPECT_EQ(app::instance_name("/a"), app::instance_name("/a"));
  fs::remove_all(dir);
}

}  // namespace

}  // namespace single_instance_test
