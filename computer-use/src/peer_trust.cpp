#include "computer_use/peer_trust.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "computer_use/log.hpp"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace computer_use {
namespace {

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// True while the process behind the pid descriptor (or, without one, the pid)
// is still alive.
bool still_alive(int pidfd, pid_t pid) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
#endif
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The process was started with libraries put in before its own (its start-up
// environment sets LD_PRELOAD, LD_LIBRARY_PATH or LD_AUDIT), or another
// process traces it: the trusted program's path no longer says what runs.
// Unreadable counts as altered.
bool altered(pid_t pid) {
  std::ifstream env(fmt::format("/proc/{}/environ", pid), std::ios::binary);
  if (!env) return true;
  for (std::string var; std::getline(env, var, '\0');)
    for (const char* name : {"LD_PRELOAD=", "LD_LIBRARY_PATH=", "LD_AUDIT="})
      if (var.starts_with(name) && var.size() > std::strlen(name)) return true;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  if (!status) return true;
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("TracerPid:")) return std::atol(line.c_str() + 10) != 0;
  return true;
}

}  // namespace

PeerTrust::PeerTrust(const std::optional<std::string>& trusted_agent,
                     const std::optional<std::string>& trusted_tray, uid_t self_uid)
    : self_uid_(self_uid) {
  if (trusted_agent) agent_ = resolved(*trusted_agent);
  if (trusted_tray) tray_ = resolved(*trusted_tray);
  log::line(fmt::format("unsigned build: trusting peers by path only (agent {}, tray {})",
                        agent_.value_or("-"), tray_.value_or("-")));
}

std::optional<std::string> PeerTrust::path_of(pid_t pid) {
  char buf[4096] = {};
  std::string link = fmt::format("/proc/{}/exe", pid);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<PeerRole> PeerTrust::role(int fd) const {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
    return std::nullopt;
  if (cred.pid <= 0 || cred.uid != self_uid_) return std::nullopt;

  // A descriptor of the very process that connected, so a pid reused after it
  // exited cannot pass for it.
  int raw_pidfd = -1;
  len = sizeof(raw_pidfd);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &raw_pidfd, &len) != 0) raw_pidfd = -1;
  Fd pidfd(raw_pidfd);
  if (!still_alive(pidfd.get(), cred.pid)) return std::nullopt;

  std::optional<std::string> path = path_of(cred.pid);
  if (!path) return std::nullopt;
  if (!still_alive(pidfd.get(), cred.pid)) return std::nullopt;
  std::string exe = resolved(*path);
  std::optional<PeerRole> role;
  if (agent_ && *agent_ == exe) role = PeerRole::agent;
  else if (tray_ && *tray_ == exe) role = PeerRole::tray;
  if (!role) return std::nullopt;
  if (altered(cred.pid) || !still_alive(pidfd.get(), cred.pid)) {
    log::line(fmt::format("refused a peer running {}: started with preloaded libraries or traced", exe));
    return std::nullopt;
  }
  return role;
}

}  // namespace computer_use
