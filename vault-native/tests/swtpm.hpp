#pragma once
// A software TPM 2.0 (swtpm) for tests, on free loopback ports: the command
// port P and the control port P + 1 (where the swtpm TCTI expects it). Stopped
// and its state removed when the object goes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

extern char** environ;

namespace vault_native::test_support {

class Swtpm {
 public:
  // Null with `error` set when swtpm could not be started.
  static std::unique_ptr<Swtpm> start(std::string& error) {
    char tmpl[] = "/tmp/vault-swtpm-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      error = std::string("no state folder: ") + std::strerror(errno);
      return nullptr;
    }
    std::unique_ptr<Swtpm> tpm(new Swtpm(tmpl));
    // Another program may take a port between our check and swtpm's bind;
    // swtpm then ends, and the next pair is tried.
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int port = free_port_pair();
      if (port == 0) continue;
      if (!tpm->spawn(port, error)) return nullptr;
      if (tpm->wait_ready(port)) {
        tpm->tcti_ = "swtpm:host=127.0.0.1,port=" + std::to_string(port);
        return tpm;
      }
      tpm->stop();
    }
    error = "swtpm did not start: " + tpm->log();
    return nullptr;
  }

  ~Swtpm() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;

  // The TCTI configuration that reaches this TPM.
  const std::string& tcti() const { return tcti_; }
  // What swtpm wrote, for failure messages.
  std::string log() const {
    std::ifstream in(dir_ / "log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  explicit Swtpm(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // A port P where P and P + 1 are both free on the loopback address right now; 0 if not.
  static int free_port_pair() {
    int port = 0;
    const int first = bind_loopback(0, port);
    if (first < 0 || port >= 65535) {
      if (first >= 0) ::close(first);
      return 0;
    }
    int unused = 0;
    const int second = bind_loopback(port + 1, unused);
    ::close(first);
    if (second < 0) return 0;
    ::close(second);
    return port;
  }

  static int bind_loopback(int port, int& bound) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      return -1;
    }
    bound = ntohs(addr.sin_port);
    return fd;
  }

  bool spawn(int port, std::string& error) {
    const std::string server = "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(port);
    const std::string ctrl = "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(port + 1);
    const std::string state = "dir=" + dir_.string();
    const std::string log = (dir_ / "log").string();
    const char* argv[] = {"swtpm",   "socket",       "--tpm2",  "--server",
                          server.c_str(), "--ctrl",  ctrl.c_str(), "--flags",
                          "not-need-init,startup-clear", "--tpmstate", state.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawnp(&pid_, "swtpm", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      error = std::string("could not run swtpm: ") + std::strerror(rc);
      return false;
    }
    return true;
  }

  // True once the command port takes connections; false when swtpm ended
  // first or 30 seconds passed.
  bool wait_ready(int port) {
    for (int i = 0; i < 3000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return true;
      ::usleep(10000);
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string tcti_;
};

}  // namespace vault_native::test_support
