#pragma once
// The unix-socket server and the one-request-per-connection protocol.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "computer_use/actions.hpp"
#include "computer_use/peer_trust.hpp"
#include "computer_use/platform.hpp"
#include "computer_use/state.hpp"

namespace computer_use {

struct SocketFailure {
  enum class Kind { socket, bind, listen, path_too_long } kind;
  int error = 0;
  // "socket(13)", "bind(98)", "listen(22)", "pathTooLong"
  std::string text() const;
};

class SocketServer {
 public:
  // Decides a connection's role on the accepting thread; none: closed at once.
  using Classify = std::function<std::optional<PeerRole>(int fd)>;
  // Runs one whole connection on its own thread and closes the descriptor.
  using OnClient = std::function<void(int fd, PeerRole role)>;

  // Connections served at once, counted per role, so agents holding every
  // agent slot never lock the tray out (it must always be able to switch
  // computer use off).
  static constexpr size_t kMaxAgentConnections = 32;
  static constexpr size_t kMaxTrayConnections = 8;
  // How long stop() waits for running connections before it gives up.
  static constexpr std::chrono::seconds kStopWait{3};
  // A connection over the cap: read until its line ends, this long at most,
  // this many at once, this much at most.
  static constexpr std::chrono::seconds kDrainWait{2};
  static constexpr size_t kMaxDraining = 8;
  static constexpr size_t kMaxDrained = 1 << 20;

  SocketServer(std::string path, Classify classify, OnClient on_client,
               size_t max_agent = kMaxAgentConnections, size_t max_tray = kMaxTrayConnections);
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  std::optional<SocketFailure> start();
  // Removes the socket file when it is still ours, stops accepting and waits
  // (at most kStopWait) for running connections to end.
  void stop();

  const std::string& path() const { return path_; }

 private:
  void accept_loop();
  void drain(int client);

  std::string path_;
  Classify classify_;
  OnClient on_client_;
  size_t max_agent_, max_tray_;
  int fd_ = -1;
  ino_t inode_ = 0;
  dev_t device_ = 0;
  std::thread accept_thread_;
  std::mutex lock_;
  std::condition_variable idle_;
  size_t active_ = 0;
  size_t active_agent_ = 0, active_tray_ = 0;
  size_t draining_ = 0;  // connections over the cap, read until their line ends
};

class RequestHandler {
 public:
  static constexpr size_t kMaxRequest = 1 << 20;
  // The whole request line must arrive within this time of the connection.
  static constexpr int kReadTimeoutSeconds = 5;
  // A peer that stops reading its reply holds a connection this long at most.
  static constexpr int kWriteTimeoutSeconds = 5;
  // Arrays and objects nested deeper than this make a request "bad request".
  static constexpr size_t kMaxNesting = 64;

  // `terminate` ends the helper (posted on the main loop for "quit").
  RequestHandler(HelperState& state, Platform& platform, Actions& actions,
                 std::function<void()> terminate);

  void serve(int fd, PeerRole role);
  // `peer_gone` ends a running action once the peer hung up.
  Json handle(const Json& request, PeerRole role, const Actions::PeerGone& peer_gone = {});
  Json state_json() const;

  // One request line: none when nothing was read; empty when the line is
  // longer than kMaxRequest bytes (no more than that is read). Reading ends
  // at `deadline` with what came so far.
  static std::optional<std::string> read_line(
      int fd, std::chrono::steady_clock::time_point deadline =
                  std::chrono::steady_clock::now() + std::chrono::seconds(kReadTimeoutSeconds));
  // The request object of a line; none when it is not a JSON object or nests
  // deeper than kMaxNesting.
  static std::optional<Json> parse_request(const std::string& line);

 private:
  HelperState& state_;
  Platform& platform_;
  Actions& actions_;
  std::function<void()> terminate_;
};

}  // namespace computer_use
