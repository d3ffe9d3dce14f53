// A socket peer for the tests: connects, sends one line, prints the reply.
// Usage: peer_client SOCKET LINE [--raw | --hang-up]
//   --raw: send LINE without a line feed; --hang-up: close right after sending
// Exit status: 0 a reply was printed (or hung up), 3 closed without a reply,
// 2 no connection.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string line = argv[2];
  std::string flag = argc > 3 ? argv[3] : "";
  if (flag != "--raw") line += '\n';
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 2;
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (flag == "--hang-up") {
    close(fd);
    return 0;
  }
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  if (reply.empty()) return 3;
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  return 0;
}
