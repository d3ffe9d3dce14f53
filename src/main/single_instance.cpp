/*
 * Lets one process per lock file run and passes later launches to it. `start` competes for an
 * exclusive file lock: the winner binds a unix socket and starts a thread running `serve`, while a
 * loser connects to that socket, sends one line of JSON and waits for "ok". The lock alone decides
 * who runs, so a socket file found by the lock holder counts as a leftover. The destructor stops
 * the thread first and gives up the lock last.
 */
#include "main/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

namespace app {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has hung up into an error return; without it SIGPIPE could
    // end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first newline, waiting at most `timeout_ms` for each read.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string out;
  char buf[4096];
  // The limit of 1,048,576 bytes is tested before each read, so memory stays bounded when a sender
  // never ends its line. Bytes after the newline are dropped, and a stream that ends without one
  // gives no line.
  while (out.size() < kMaxMessage) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
  }
  return std::nullopt;
}

bool fill_address(sockaddr_un& addr, const fs::path& path) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // Refusing an equal length keeps room for the terminating zero, which the clearing above has
  // already put there: with Linux's 108-byte field, 107 characters fit and 108 do not.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

// Hands `self` over; true when the running instance confirmed it.
bool hand_over(const fs::path& socket_path, const Handover& self) {
  sockaddr_un addr;
  if (!fill_address(addr, socket_path)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    nlohmann::json msg{{"args", self.args}, {"cwd", self.cwd}};
    // JSON escapes newlines inside strings, so the one added here is the only one and marks the
    // end of the message. Arguments need not be UTF-8; `replace` substitutes bad bytes where the
    // default would throw.
    std::string text = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (write_all(fd, text)) {
      auto answer = read_line(fd, 5000);
      ok = answer && *answer == "ok";
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string instance_name(const std::string& data_folder) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data_folder.data()), data_folder.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "instance-";
  // Eight digest bytes give 16 hex digits (0xa7 becomes "a7"), so the name has a fixed 25
  // characters however long the data folder's path is, which helps the socket path fit its
  // address.
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::expected<std::pair<SingleInstance::Outcome, std::unique_ptr<SingleInstance>>, std::string>
SingleInstance::start(const fs::path& folder, const std::string& name, const Handover& self,
                      std::function<void(Handover)> on_second, std::chrono::milliseconds wait) {
  if (auto ok = prepare_socket_folder(folder); !ok) return std::unexpected(ok.error());
  fs::path lock_path = folder / (name + ".lock");
  fs::path socket_path = folder / (name + ".sock");
  // The lock belongs to the open file, so a child program inheriting the descriptor would keep it
  // held after this process ends; O_CLOEXEC prevents that.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    return std::unexpected("Could not open " + lock_path.string() + ": " + std::strerror(errno));
  }
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      // Saved because `close` may change errno before the message is built.
      int e = errno;
      ::close(lock_fd);
      return std::unexpected("Could not lock " + lock_path.string() + ": " + std::strerror(e));
    }
    // Another process holds the lock: hand over, or wait for it to listen
    // (or to end, when the lock comes free).
    if (hand_over(socket_path, self)) {
      ::close(lock_fd);
      return std::pair{Outcome::handed_over, std::unique_ptr<SingleInstance>()};
    }
    // Tested only after a failed hand-off, so even a zero `wait` makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(lock_fd);
      return std::unexpected(
          "Telvar Vault is already running but did not take this launch; close it and start it again.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // From here the object owns the lock, and every early return below releases it through the
  // destructor.
  std::unique_ptr<SingleInstance> si(new SingleInstance());
  si->lock_fd_ = lock_fd;
  si->socket_path_ = socket_path;
  si->on_second_ = std::move(on_second);
  // A socket left by an ended instance: removed only when it is ours.
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      return std::unexpected(socket_path.string() + " is in the way.");
    }
    ::unlink(socket_path.c_str());
  }
  sockaddr_un addr;
  if (!fill_address(addr, socket_path)) return std::unexpected("The socket path is too long.");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("Could not make a socket: ") + std::strerror(errno));
  // The mask leaves the new socket file open to its owner alone; the previous mask is put back at
  // once because it applies to the whole process.
  mode_t old_mask = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  if (rc != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected("Could not listen on " + socket_path.string() + ": " + std::strerror(e));
  }
  si->listen_fd_ = fd;
  if (::pipe2(si->wake_, O_CLOEXEC) != 0) return std::unexpected("Could not make a pipe.");
  // Started last, since `serve` reads the descriptors and callback set above. The raw pointer
  // stays good when the unique_ptr is moved, and the destructor joins the thread before the object
  // goes.
  si->thread_ = std::make_unique<std::thread>([p = si.get()] { p->serve(); });
  return std::pair{Outcome::running, std::move(si)};
}

// Takes connections one at a time, so calls of `on_second_` never overlap and a slow one delays
// the next launch's answer.
void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before accepting, so a shutdown wins over launches still waiting in the queue.
    if (fds[1].revents) return;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's user id. Another user's connection is closed unanswered,
    // which `hand_over` reports as a failure.
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid()) {
      if (auto line = read_line(c, 5000)) {
        // With exceptions off, bad JSON yields a discarded value, which is not an object and so
        // fails the next test.
        auto msg = nlohmann::json::parse(*line, nullptr, false);
        Handover h;
        bool ok = msg.is_object();
        if (ok) {
          auto args = msg.find("args");
          auto cwd = msg.find("cwd");
          ok = args != msg.end() && args->is_array() && cwd != msg.end() && cwd->is_string();
          if (ok) {
            for (const auto& a : *args) {
              if (a.is_string()) h.args.push_back(a.get<std::string>());
            }
            h.cwd = cwd->get<std::string>();
          }
        }
        if (ok) {
          // Answered before the callback runs, so the launching process can end without waiting
          // for the callback's work.
          write_all(c, "ok\n");
          if (on_second_) on_second_(std::move(h));
        }
      }
    }
    ::close(c);
  }
}

// Must not run inside `on_second_`: that is the listener thread, which cannot join itself. After a
// `start` that failed midway, the null thread and the descriptors still at -1 are skipped.
SingleInstance::~SingleInstance() {
  if (thread_) {
    char b = 0;
    if (::write(wake_[1], &b, 1) < 0) {
    }
    thread_->join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  // Released last: if the lock came free earlier, a new instance could bind its socket and have it
  // unlinked here.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace app
