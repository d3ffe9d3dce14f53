#include "main/policy.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace app {

std::string csp_with_hashes(std::span<const std::string_view> script_hashes) {
  std::string csp(kContentSecurityPolicy);
  std::string extra;
  for (auto h : script_hashes) {
    extra += ' ';
    extra += h;
  }
  constexpr std::string_view kScript = "script-src 'self'";
  auto at = csp.find(kScript);
  csp.insert(at + kScript.size(), extra);
  return csp;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::mutex launcher_mutex;
Launcher& launcher_slot() {
  static Launcher l = spawn_detached;
  return l;
}

}  // namespace

bool is_app_url(std::string_view url) {
  std::string prefix = std::string(kAppScheme) + ":";
  return lower(url.substr(0, prefix.size())) == prefix;
}

Navigation classify_navigation(std::string_view url) {
  if (is_app_url(url)) return Navigation::load;
  // about:blank is where WebKit starts; it runs nothing of ours.
  if (url == "about:blank") return Navigation::load;
  if (url.starts_with("https://") || url.starts_with("http://")) return Navigation::open_outside;
  return Navigation::refuse;
}

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected("nothing to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "SSLKEYLOGFILE=", 14) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);
  // A double fork, so the program is never left as a zombie of ours.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    return std::unexpected(std::strerror(e));
  }
  if (pid == 0) {
    close(fds[0]);
    setsid();
    pid_t inner;
    int rc = posix_spawn(&inner, args[0], nullptr, nullptr, args.data(), env.data());
    if (write(fds[1], &rc, sizeof rc) < 0) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  int rc = 0;
  ssize_t n;
  do {
    n = read(fds[0], &rc, sizeof rc);
  } while (n < 0 && errno == EINTR);
  close(fds[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != sizeof rc) return std::unexpected("could not start " + argv[0]);
  if (rc != 0) return std::unexpected(std::strerror(rc));
  return {};
}

Launcher set_launcher(Launcher launcher) {
  std::lock_guard lock(launcher_mutex);
  std::swap(launcher_slot(), launcher);
  return launcher;
}

std::expected<void, std::string> open_web_link(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return std::unexpected("only web links open");
  }
  Launcher l;
  {
    std::lock_guard lock(launcher_mutex);
    l = launcher_slot();
  }
  return l({"/usr/bin/xdg-open", std::string(url)});
}

}  // namespace app
