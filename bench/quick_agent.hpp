/*
 * Lets code that talks to the agent over a Unix socket run in one process without a real agent.
 * The constructor makes the folder, listens on a socket in it, points the environment there and
 * starts a detached thread that serves one connection after another. Construct it before running
 * code that reads those variables, since they change for the whole process.
 */
#pragma once
// A loopback agent that answers every request on its socket at once with
// 200 {"ok": true}; AGENT_SOCKET and HOME point into its temporary folder.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace bench_support {

class QuickAgent {
 public:
  // `tmpl` is a mkdtemp template ("/tmp/name-XXXXXX").
  explicit QuickAgent(std::string tmpl) {
    dir_ = ::mkdtemp(tmpl.data());
    const std::string path = (dir_ / "agent.sock").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    ::setenv("AGENT_SOCKET", path.c_str(), 1);
    ::setenv("HOME", dir_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    // The thread copies the descriptor instead of capturing `this`, so it uses no member of the
    // object.
    std::thread([fd = fd_] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char buf[65536];
        for (;;) {
          auto end = req.find("\r\n\r\n");
          if (end != std::string::npos) {
            std::size_t len = 0;
            auto cl = req.find("Content-Length: ");
            if (cl != std::string::npos && cl < end) len = std::stoul(req.substr(cl + 16));
            // A request is complete once the blank line and the whole body are in: with `end` at
            // 100 and a length of 20, that takes 124 bytes.
            if (req.size() >= end + 4 + len) break;
          }
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        // Content-Length 11 is the exact size of the body and must change with it.
        static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
                                          "Connection: close\r\n\r\n{\"ok\":true}";
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    }).detach();
  }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  int fd_ = -1;
};

}  // namespace bench_support
