/*
 * Serves a World over a Unix socket with a small part of HTTP/1.1, one request per connection and
 * one thread per request. The accept loop passes connections to hand_off, which checks the peer's
 * user and starts a worker; serve then reads the request, applies a planned fault or asks the
 * World, and writes the answer. While the World says it is unreachable, the listener is closed and
 * its socket file removed. The stopping_ flag ends loops and waits, and threads_mu_ guards the
 * worker list.
 */
#include "server.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace agent_dev {
namespace {

// 1 MiB, tested while the end of the head has not been found.
constexpr std::size_t kHeadLimit = 1 << 20;
// 64 MiB, tested against the declared length before memory is reserved for it.
constexpr std::size_t kBodyLimit = std::size_t{64} << 20;

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Faults can ask for other status numbers, and the status line still gets a phrase.
    default: return "Status";
  }
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // send may take only part of the text, so the loop drops what went out and continues. The flag
    // makes a closed peer an error here instead of a SIGPIPE.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void answer_text(int fd, int status, std::string_view text, const TextBlocks* more = nullptr) {
  // The length must cover the text and all the extra pieces, because they are sent one by one
  // after it without being joined.
  write_all(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                            "Connection: close\r\n\r\n",
                            status, reason(status), text.size() + (more ? more->size() : 0)));
  write_all(fd, text);
  if (more) {
    for (auto piece : more->pieces()) write_all(fd, piece);
  }
}

void answer(int fd, int status, const Json& body) {
  // The replace handler swaps invalid UTF-8 for a replacement character, where the default would
  // throw.
  answer_text(fd, status, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

struct Request {
  std::string method;
  std::string path;
  Json body;
  // The body of a push, read in place by the world.
  std::string text;
};

bool is_push(const Request& req) { return req.method == "POST" && req.path == "/api/vault/push"; }

// Reads one request; false when the peer sent nothing usable.
bool read_request(int fd, Request& req, int& status) {
  std::string data;
  char buf[16384];
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      // Searches all data so far, so a blank line split across two reads is still found.
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = data.substr(0, head_end);
        auto sp1 = head.find(' ');
        auto sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
        if (sp2 == std::string::npos) return status = 400, false;
        req.method = head.substr(0, sp1);
        req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        // Header names ignore case, so the search runs on a lower-case copy, while method and path
        // come from the original.
        std::string lower;
        for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto cl = lower.find("\r\ncontent-length:");
        if (cl != std::string::npos) {
          try {
            // 17 is the length of the searched text, line break and colon included. A value of
            // "-1" wraps to a huge number and fails the limit below.
            length = std::stoul(lower.substr(cl + 17));
          } catch (...) {
            return status = 400, false;
          }
        }
        if (length > kBodyLimit) return status = 400, false;
        data.reserve(head_end + 4 + length);
      } else if (data.size() > kHeadLimit) {
        return status = 400, false;
      }
    }
    // A head ending at offset 100 with length 20 needs 124 bytes. Without a length header this is
    // true as soon as the head is complete.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Status 0 tells serve that the peer is gone and needs no answer; 400 means an error should be
    // sent.
    if (n <= 0) return status = 0, false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  const std::string_view body = std::string_view(data).substr(head_end + 4, length);
  if (body.empty()) {
    req.body = nullptr;
  } else if (is_push(req)) {
    // Cuts the buffer down to the body and moves it, so a large push is neither copied nor parsed
    // here. The body view must not be used after this.
    data.erase(0, head_end + 4);
    data.resize(length);
    req.text = std::move(data);
  } else {
    req.body = Json::parse(body, nullptr, false);
    if (req.body.is_discarded()) return status = 400, false;
  }
  return true;
}

}  // namespace

Server::Server(World& world, ServerOptions options) : world_(world), options_(std::move(options)) {}

Server::~Server() { stop(); }

void Server::listen_now() {
  const auto& path = options_.socket_path;
  sockaddr_un addr{};
  // An equal size is refused too, as the path needs room for its closing zero.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::filesystem::path p(path);
  // A folder the agent makes is its own; one that was there (/tmp) keeps its mode.
  if (p.has_parent_path() && std::filesystem::create_directories(p.parent_path())) {
    ::chmod(p.parent_path().c_str(), 0700);
  }
  // Bound and listening under a name of its own first, then renamed into
  // place: a client that finds the socket finds it listening, and only ours.
  const std::string bound = fmt::format("{}.{}.new", path, ::getpid());
  // The temporary name is longer than the final one, so it needs its own check: pid 1234 adds 9
  // characters.
  if (bound.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::error_code ec;
  // A leftover from an earlier process with the same pid would make bind fail.
  std::filesystem::remove(bound, ec);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(fmt::format("cannot make a socket: {}", std::strerror(errno)));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, bound.data(), bound.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(bound.c_str(), 0600) != 0 ||
      ::listen(fd, 64) != 0 || ::rename(bound.c_str(), path.c_str()) != 0) {
    // Saved at once, because the cleanup calls below may change errno.
    int e = errno;
    ::close(fd);
    std::filesystem::remove(bound, ec);
    throw std::runtime_error(fmt::format("cannot listen on {}: {}", path, std::strerror(e)));
  }
  // Set only when every step worked, so a negative value means there is no listener.
  listen_fd_ = fd;
}

void Server::close_listener() {
  if (listen_fd_ < 0) return;
  // Refuse new connections at once, but still answer those already queued:
  // a client then either gets its answer or finds no agent, never a reset.
  if (::shutdown(listen_fd_, SHUT_RD) == 0) {
    for (;;) {
      // A zero timeout takes only connections that are already waiting.
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      hand_off(fd);
    }
  }
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::error_code ec;
  std::filesystem::remove(options_.socket_path, ec);
}

void Server::start() {
  // Runs on the caller's thread, so a failure to listen reaches main as an exception. If the World
  // is unreachable, the accept loop opens the socket later.
  if (!world_.unreachable()) listen_now();
  acceptor_ = std::thread([this] { accept_loop(); });
}

void Server::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop.
  if (stopping_.exchange(true)) return;
  // The acceptor is joined first because it also uses listen_fd_. Closing may still hand off
  // queued connections, so the workers are joined last.
  if (acceptor_.joinable()) acceptor_.join();
  close_listener();
  reap(true);
}

void Server::reap(bool all) {
  std::lock_guard lock(threads_mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    // With all set, join waits for running workers; otherwise only those that have raised done are
    // joined, which hardly blocks.
    if (all || it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::sleep_for(std::chrono::milliseconds ms) {
  auto until = std::chrono::steady_clock::now() + ms;
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    // Sleeps in steps of at most 50 ms so that a stop is noticed soon: 120 ms becomes about 50, 50
    // and 20.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
  }
}

void Server::accept_loop() {
  int ticks = 0;
  while (!stopping_) {
    // Every few ticks, check whether the agent is to look unreachable.
    if (++ticks % 2 == 0) {
      bool gone = world_.unreachable();
      if (gone && listen_fd_ >= 0) close_listener();
      if (!gone && listen_fd_ < 0) {
        try {
          listen_now();
        } catch (const std::exception& e) {
          // A failed listen is printed and tried again at a later check, as listen_fd_ is still
          // negative.
          std::fprintf(stderr, "telvar-agent-dev: %s\n", e.what());
        }
      }
      reap(false);
    }
    if (listen_fd_ < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit lets the loop look at stopping_ and the World even when no client connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) hand_off(fd);
  }
}

void Server::hand_off(int fd) {
  // Serve only processes of our own user.
  ucred peer{};
  socklen_t len = sizeof peer;
  // The kernel supplies these credentials, not the client. If they cannot be read, the connection
  // is closed as well.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    ::close(fd);
    return;
  }
  // Shared between the worker and its list entry, so the flag stays valid for whichever of them
  // uses it last.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(threads_mu_);
  workers_.push_back({std::thread([this, fd, done] {
                        try {
                          serve(fd);
                        } catch (const std::exception& e) {
                          // An exception that left the thread function would end the whole
                          // process, so it becomes a 500 answer.
                          answer(fd, 500, {{"error", fmt::format("development agent: {}", e.what())}});
                        }
                        ::close(fd);
                        *done = true;
                      }),
                      done});
}

void Server::serve(int fd) {
  Request req;
  int status = 0;
  if (!read_request(fd, req, status)) {
    if (status) answer(fd, status, {{"error", "The request could not be read."}});
    return;
  }
  if (auto fault = world_.take_fault(req.path, req.body)) {
    // The delay comes before the kind is looked at, so a fault whose kind matches none below only
    // slows the normal answer.
    if (fault->delay_ms > 0) sleep_for(std::chrono::milliseconds(fault->delay_ms));
    if (fault->kind == "status") {
      Json body = Json::object();
      if (fault->error) body["error"] = *fault->error;
      return answer(fd, fault->status, body);
    }
    if (fault->kind == "disabled") return answer(fd, 200, {{"enabled", false}});
    if (fault->kind == "refuse") {
      Json body = {{"ok", false}};
      if (fault->error) body["error"] = *fault->error;
      return answer(fd, 200, body);
    }
    if (fault->kind == "raw") return write_all(fd, fault->raw);
  }
  Reply reply = world_.handle(req.method, req.path, req.body, true, req.text);
  // Ready-made text takes precedence over the JSON body and is sent as it is.
  if (!reply.text.empty()) return answer_text(fd, reply.status, reply.text, &reply.more);
  if (req.method == "POST" && req.path == "/api/vault/ext/next") {
    std::size_t max = 8;
    if (req.body.is_object() && req.body.contains("max") && req.body["max"].is_number_unsigned()) {
      // Limits the count to 1 through 64: 0 becomes 1 and 500 becomes 64. A missing, negative or
      // non-number max keeps the 8.
      max = std::clamp<std::size_t>(req.body["max"].get<std::size_t>(), 1, 64);
    }
    auto until = std::chrono::steady_clock::now() + options_.long_poll;
    // Asked once before waiting, so queued requests are answered at once. After that it asks about
    // every 100 ms until something comes, time runs out or the server stops; the list may then be
    // empty.
    Json requests = world_.take_ext_requests(max);
    while (requests.empty() && !stopping_ && std::chrono::steady_clock::now() < until) {
      sleep_for(std::chrono::milliseconds(100));
      requests = world_.take_ext_requests(max);
    }
    reply.body = {{"requests", requests}};
  }
  answer(fd, reply.status, reply.body);
}

}  // namespace agent_dev
