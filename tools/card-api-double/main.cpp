// card-api-double: the card provider stand-in as a program, for trying the
// client by hand.
//   card-api-double CERT_PATH [PORT] [CLIENT_ID SECRET]...
// Prints the port once it listens; runs until stopped.
#include <csignal>
#include <iostream>
#include <map>
#include <string>

#include "card_api_double.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: card-api-double CERT_PATH [PORT] [CLIENT_ID SECRET]...\n";
    return 2;
  }
  std::map<std::string, std::string> clients;
  for (int i = 3; i + 1 < argc; i += 2) clients[argv[i]] = argv[i + 1];
  if (clients.empty()) clients["client"] = "secret";
  card_api_double::CardApiDouble server(clients);
  auto port = static_cast<std::uint16_t>(argc > 2 ? std::stoul(argv[2]) : 0);
  if (auto e = server.start(argv[1], port); !e.empty()) {
    std::cerr << e << "\n";
    return 1;
  }
  std::cout << server.port() << std::endl;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
