/*
 * Listens on a unix socket and answers one JSON request line per connection with one JSON reply
 * line. SocketServer accepts on its own thread, asks the classifier for the peer's role, enforces
 * a connection limit per role and hands each client to a detached thread. There
 * RequestHandler::serve() reads the line, parses it, lets handle() carry it out according to the
 * role, then writes the reply and closes the descriptor. Work on the user interface is posted to
 * the platform's loop. The counters are shared under lock_, and stop() waits on them for a limited
 * time.
 */
#include "computer_use/server.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <filesystem>

#include "computer_use/errors.hpp"
#include "computer_use/text.hpp"

namespace computer_use {

namespace fs = std::filesystem;

std::string SocketFailure::text() const {
  switch (kind) {
    case Kind::socket: return fmt::format("socket({})", error);
    case Kind::bind: return fmt::format("bind({})", error);
    case Kind::listen: return fmt::format("listen({})", error);
    case Kind::path_too_long: return "pathTooLong";
  }
  return "";
}

SocketServer::SocketServer(std::string path, Classify classify, OnClient on_client,
                           size_t max_agent, size_t max_tray)
    : path_(std::move(path)),
      classify_(std::move(classify)),
      on_client_(std::move(on_client)),
      max_agent_(max_agent),
      max_tray_(max_tray) {}

SocketServer::~SocketServer() { stop(); }

namespace {

// Creates missing folders of `dir` with mode 0700; failures are left to bind.
void make_folders(const fs::path& dir) {
  // Ends the recursion for a relative path, whose topmost parent is empty.
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::exists(dir, ec)) return;
  // Parents come first, since mkdir creates only the last folder of a path.
  make_folders(dir.parent_path());
  ::mkdir(dir.c_str(), 0700);
}

}  // namespace

std::optional<SocketFailure> SocketServer::start() {
  make_folders(fs::path(path_).parent_path());
  // Without this check the copy into sun_path below could cut the path short and bind a different
  // one.
  if (path_.size() > 103) return SocketFailure{SocketFailure::Kind::path_too_long};

  // Replace a stale socket of an earlier run, but nothing else: any other file
  // at the path stays and makes bind fail.
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SocketFailure{SocketFailure::Kind::socket, errno};

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), std::min(path_.size(), sizeof(addr.sun_path) - 1));
  // The mask makes the socket 0600 from the moment bind creates it, not only after the chmod. It
  // applies to the whole process, so it is put back right after bind.
  mode_t old_mask = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // Saved at once, because the calls that follow may overwrite errno.
  int bind_errno = errno;
  ::umask(old_mask);
  if (rc != 0) {
    ::close(fd);
    return SocketFailure{SocketFailure::Kind::bind, bind_errno};
  }
  ::chmod(path_.c_str(), 0600);
  if (::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return SocketFailure{SocketFailure::Kind::listen, e};
  }
  // Remembers which file was created, so that stop() can tell it from one that has since replaced
  // it at the same path.
  if (::lstat(path_.c_str(), &st) == 0) {
    inode_ = st.st_ino;
    device_ = st.st_dev;
  }
  // Must be set before the thread starts, since accept_loop() reads it.
  fd_ = fd;
  accept_thread_ = std::thread([this] { accept_loop(); });
  return std::nullopt;
}

// Runs until accept4 fails with something other than EINTR, which is how the shutdown() in stop()
// ends it.
void SocketServer::accept_loop() {
  pthread_setname_np(pthread_self(), "cu accept");
  while (true) {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::optional<PeerRole> role = classify_(client);
    if (!role) {
      ::close(client);
      continue;
    }
    {
      std::lock_guard g(lock_);
      // Each role has its own count and limit, so agent connections cannot use up the places of
      // the tray.
      size_t& mine = *role == PeerRole::tray ? active_tray_ : active_agent_;
      if (mine >= (*role == PeerRole::tray ? max_tray_ : max_agent_)) {
        // A short answer that fits any socket buffer, never waited for.
        static constexpr std::string_view kFull =
            "{\"error\":\"busy: too many connections at once. Wait for a reply, then try "
            "again.\",\"ok\":false}\n";
        [[maybe_unused]] ssize_t n =
            ::send(client, kFull.data(), kFull.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // Closed at once, a peer that writes its request only now gets
        // EPIPE and never reads the answer: what it sends is read and
        // dropped until its line ends (2 s at most), a few at a time.
        if (draining_ >= kMaxDraining) {
          ::close(client);
          continue;
        }
        // A draining client counts in active_, so stop() waits for it, but not towards the limit
        // of its role.
        ++draining_;
        ++active_;
        std::thread([this, client] {
          drain(client);
          ::close(client);
          std::lock_guard g(lock_);
          --draining_;
          --active_;
          idle_.notify_all();
        }).detach();
        continue;
      }
      // Counted before the thread exists, so stop() cannot see zero while a client is about to be
      // served.
      ++mine;
      ++active_;
    }
    std::thread([this, client, r = *role] {
      // The callback owns the descriptor and has to close it, as serve() does; nothing here closes
      // it afterwards.
      on_client_(client, r);
      std::lock_guard g(lock_);
      --(r == PeerRole::tray ? active_tray_ : active_agent_);
      --active_;
      idle_.notify_all();
    }).detach();
  }
}

// Discards input until a newline, the end of the stream, kMaxDrained or the end of kDrainWait. The
// time left is computed anew each round, so a peer sending byte by byte cannot extend it.
void SocketServer::drain(int client) {
  auto end = std::chrono::steady_clock::now() + kDrainWait;
  char buf[4096];
  size_t read_in = 0;
  while (read_in < kMaxDrained) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    read_in += static_cast<size_t>(n);
    if (std::memchr(buf, '\n', static_cast<size_t>(n))) return;
  }
}

// Does nothing when the server never started or has already stopped, so the destructor may call it
// again. The order matters: shutdown wakes the accept thread, and the join comes before close so
// that the thread never uses a closed or reused descriptor number.
void SocketServer::stop() {
  if (fd_ < 0) return;
  struct stat st{};
  // Removes the path only while it is still the socket that start() created, not one a newer
  // process has bound there.
  if (inode_ != 0 && ::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_ &&
      st.st_dev == device_)
    ::unlink(path_.c_str());
  ::shutdown(fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(fd_);
  fd_ = -1;
  std::unique_lock g(lock_);
  // The wait is bounded, so client threads may still be running when this returns.
  idle_.wait_for(g, kStopWait, [this] { return active_ == 0; });
}

RequestHandler::RequestHandler(HelperState& state, Platform& platform, Actions& actions,
                               std::function<void()> terminate)
    : state_(state), platform_(platform), actions_(actions), terminate_(std::move(terminate)) {}

// Gives nullopt if nothing arrived, an empty string if the size limit was reached without a
// newline, and otherwise the text before the first newline. Text without a newline is also
// returned when the peer closes or the wait ends.
std::optional<std::string> RequestHandler::read_line(
    int fd, std::chrono::steady_clock::time_point deadline) {
  // Never more than kMaxRequest bytes are read; a line that has not ended by
  // then is no request. The whole line must arrive before the deadline.
  std::string buf;
  char chunk[4096];
  bool ended = false;
  while (buf.size() < kMaxRequest) {
    // Rounded up, so that a remaining fraction of a millisecond still polls for 1 ms instead of
    // counting as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                             std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int wait = static_cast<int>(std::clamp<long long>(left.count(), 0, INT32_MAX));
    int ready = wait > 0 ? ::poll(&p, 1, wait) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ended = true;
      break;
    }
    ssize_t n = ::read(fd, chunk, std::min(sizeof(chunk), kMaxRequest - buf.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    buf.append(chunk, static_cast<size_t>(n));
    if (std::memchr(chunk, '\n', static_cast<size_t>(n))) break;
  }
  if (buf.empty()) return std::nullopt;
  size_t nl = buf.find('\n');
  // Anything after the first newline is dropped; a connection carries one request.
  if (nl != std::string::npos) buf.resize(nl);
  else if (!ended) return std::string();  // too long: no request
  return text::repair_utf8(buf);
}

std::optional<Json> RequestHandler::parse_request(const std::string& line) {
  // Deep nesting is refused before parsing: copying or printing such a value
  // recurses once per level.
  size_t depth = 0;
  // Brackets inside strings must not count: {"a":"[[["} has depth 1. The escape flag keeps \" from
  // ending a string early.
  bool in_string = false, escaped = false;
  for (char ch : line) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > kMaxNesting) return std::nullopt;
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
  }
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so is
  // refused below.
  Json request = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) return std::nullopt;
  return request;
}

Json RequestHandler::state_json() const {
  Json s;
  s["localLevel"] = std::string(raw(state_.cap()));
  s["stopped"] = state_.stopped();
  s["screenGranted"] = platform_.screen_granted();
  s["accessibilityGranted"] = platform_.accessibility_granted();
  return s;
}

namespace {
Json failure(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }
}  // namespace

// Dispatches on "op"; a missing or non-string op ends in the unknown op failure. Both roles may
// ask for the state, only the tray may change the level, open the setup window or quit, and only
// the agent may act.
Json RequestHandler::handle(const Json& request, PeerRole role,
                           const Actions::PeerGone& peer_gone) {
  std::string op;
  if (auto it = request.find("op"); it != request.end() && it->is_string())
    op = it->get<std::string>();

  if (op == "state") return {{"ok", true}, {"result", state_json()}};

  if (op == "set_level") {
    if (role != PeerRole::tray) return failure("only the Telvar app on this Mac can set the level");
    // A missing or unknown level counts as off, the most restrictive choice.
    Level requested = Level::off;
    if (auto it = request.find("level"); it != request.end() && it->is_string()) {
      std::string l = it->get<std::string>();
      if (l == "control") requested = Level::control;
      else if (l == "see") requested = Level::see;
    }
    bool ask = false;
    if (auto it = request.find("ask"); it != request.end() && it->is_boolean())
      ask = it->get<bool>();
    auto [old, stored] = state_.set_cap(requested);
    Platform& p = platform_;
    // Posted because this runs on a connection's thread. The values are copied, as the lambda may
    // run after handle() has returned.
    p.post(std::chrono::milliseconds(0), [&p, old = old, stored = stored, ask] {
      if (stored != Level::control) p.hide_pill();
      // Asks only on the change to control: going from see to control may prompt, while control to
      // control does not.
      if (ask && stored == Level::control && old != Level::control &&
          !p.accessibility_granted()) {
        if (permissions::prompts_allowed()) p.prompt_accessibility();
        p.show_setup(false);
      }
    });
    return {{"ok", true}, {"result", state_json()}};
  }

  if (op == "show_setup") {
    if (role != PeerRole::tray)
      return failure("only the Telvar app on this Mac can open this window");
    Platform& p = platform_;
    p.post(std::chrono::milliseconds(0), [&p] { p.show_setup(true); });
    return {{"ok", true}};
  }

  if (op == "quit") {
    if (role != PeerRole::tray) return failure("only the Telvar app on this Mac can quit the helper");
    // The delay lets serve() send the reply before the shutdown begins.
    platform_.post(std::chrono::milliseconds(200), terminate_);
    return {{"ok", true}};
  }

  if (op == "act") {
    if (role != PeerRole::agent) return failure("only the Telvar agent can act");
    // Exceptions must become replies here, since one that escaped the detached thread would end
    // the whole process.
    try {
      Json result = actions_.perform(request, peer_gone);
      // The string key below can only be set on an object, so any other result is replaced by an
      // empty one.
      if (!result.is_object()) result = Json::object();
      result["helper"] = 2;
      return {{"ok", true}, {"result", std::move(result)}};
    } catch (const ActionError& e) {
      return failure(e.message());
    } catch (const std::exception& e) {
      return failure(e.what());
    }
  }

  return failure("unknown op " + op);
}

void RequestHandler::serve(int fd, PeerRole role) {
  // One deadline covers the whole request; the receive timeout set below limits only a single
  // read.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReadTimeoutSeconds);
  timeval tv{kReadTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  timeval wtv{kWriteTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof(wtv));
  Json reply;
  std::optional<std::string> line = read_line(fd, deadline);
  std::optional<Json> request = line ? parse_request(*line) : std::nullopt;
  if (!request)
    reply = failure("bad request");
  else
    reply = handle(*request, role, [fd] {
      // Hung up: the peer can no longer read a reply (a peer that only shut
      // down its sending side still can).
      pollfd p{fd, 0, 0};
      // No events are requested, because poll reports a hang-up or an error anyway. The zero
      // timeout makes this a check that never blocks.
      return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
    });

  std::string out;
  try {
    // Text from other programs that is not UTF-8 is replaced, never a reason
    // to close without an answer.
    out = reply.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    ::close(fd);
    return;
  }
  out.push_back('\n');
  size_t done = 0;
  while (done < out.size()) {
    // send may take only part of the data, so the loop goes on from done. MSG_NOSIGNAL turns a
    // vanished peer into an error instead of SIGPIPE, and an expired write timeout ends the loop
    // as well.
    ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace computer_use
