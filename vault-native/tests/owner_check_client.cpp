// The app's owner check run as a program of its own, so tests can run it as
// an ordinary user against a private polkit:
//   owner_check_client BUS TIMEOUT_MS REASON
// BUS "system" takes the verifier's default address. Prints PID= and READY,
// waits for a line on standard input, checks, and prints RESULT=ok or
// RESULT=cancelled|<text> or RESULT=failed|<text>.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "vault_native/auth.hpp"
#include "vault_native/backends.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: owner_check_client BUS TIMEOUT_MS REASON\n", stderr);
    return 2;
  }
  using namespace vault_native;
  const std::string bus = argv[1];
  const std::chrono::milliseconds timeout(std::atol(argv[2]));
  set_owner_verifier(bus == "system" ? backends::polkit_bus_verifier(std::string(backends::kSystemBusAddress), timeout)
                                     : backends::polkit_bus_verifier(bus, timeout));
  std::cout << "PID=" << getpid() << "\nREADY" << std::endl;
  std::string go;
  std::getline(std::cin, go);
  auto checked = macos::verify_owner(argv[3]);
  if (checked) {
    std::cout << "RESULT=ok" << std::endl;
  } else {
    const char* kind = checked.error().kind() == ErrorKind::Cancelled ? "cancelled" : "failed";
    std::cout << "RESULT=" << kind << "|" << checked.error().text() << std::endl;
  }
  return 0;
}
