#pragma once
// HTTP/1.1 over a unix socket for the development agent: one request per
// connection, answered and closed.
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "world.hpp"

namespace agent_dev {

struct ServerOptions {
  std::string socket_path;
  // How long /api/vault/ext/next waits for a request before answering none.
  std::chrono::milliseconds long_poll{25000};
};

class Server {
 public:
  Server(World& world, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the socket and starts serving on a thread of its own.
  void start();
  // Stops accepting, waits for running requests and removes the socket.
  void stop();

 private:
  void accept_loop();
  void listen_now();
  void close_listener();
  void hand_off(int fd);
  void serve(int fd);
  void sleep_for(std::chrono::milliseconds ms);
  void reap(bool all);

  World& world_;
  ServerOptions options_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex threads_mu_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers_;
};

}  // namespace agent_dev
