// The app's owner check and its key-service store run as a program of their
// own, so tests can run them as an ordinary user against a private polkit:
//   owner_check_client BUS TIMEOUT_MS REASON
//     BUS "system" takes the verifier's default address. Prints PID= and
//     READY, waits for a line on standard input, checks, and prints RESULT=ok
//     or RESULT=cancelled|<text> or RESULT=failed|<text>.
//   owner_check_client keys-make BUS NAME SECRET_HEX
//     makes an owner key NAME (access 2) through the key service and prints
//     RESULT=ok|<hex of SECRET sealed to it> (or an error as above).
//   owner_check_client keys-open BUS NAME SEALED_HEX
//     prints PID= and READY, waits for a line, finds and opens: RESULT=ok|<hex>.
//   owner_check_client keys-open-N BUS NAME SEALED_HEX
//     the same N times at once, each on a connection of its own: a line
//     DONE=<result> as each ends.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vault_native/auth.hpp"
#include "vault_core/bytes.hpp"
#include "vault_native/backends.hpp"
#include "vault_native/enclave.hpp"

namespace {

std::optional<vault_core::Bytes> from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  vault_core::Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

void print_error(const vault_native::Error& e) {
  const char* kind = e.kind() == vault_native::ErrorKind::Cancelled ? "cancelled" : "failed";
  std::cout << "RESULT=" << kind << "|" << e.text() << std::endl;
}

int keys(const std::string& mode, const std::string& bus, const std::string& name, const std::string& hex) {
  using namespace vault_native;
  set_enclave_backend(backends::key_service_store(bus));
  auto bytes = from_hex(hex);
  if (!bytes) return 2;
  if (mode == "keys-make") {
    auto made = EnclaveKey::create(name, EnclaveAccess::UserPresence);
    if (!made) return print_error(made.error()), 0;
    auto sealed = made->encrypt(*bytes);
    if (!sealed) return print_error(sealed.error()), 0;
    std::cout << "RESULT=ok|" << vault_core::to_hex(*sealed) << std::endl;
    return 0;
  }
  std::cout << "PID=" << getpid() << "\nREADY" << std::endl;
  std::string go;
  std::getline(std::cin, go);
  if (mode.starts_with("keys-open-")) {
    const int n = std::stoi(mode.substr(10));
    std::mutex out;
    std::vector<std::thread> runs;
    for (int i = 0; i < n; ++i) {
      runs.emplace_back([&] {
        auto found = EnclaveKey::load_with(name);
        std::string line = "none";
        if (!found) {
          line = "failed|" + found.error().text();
        } else if (*found) {
          auto opened = (*found)->decrypt(*bytes);
          line = opened ? "ok|" + vault_core::to_hex(opened->view())
                        : std::string(opened.error().kind() == ErrorKind::Cancelled ? "cancelled|" : "failed|") +
                              opened.error().text();
        }
        std::lock_guard lock(out);
        std::cout << "DONE=" << line << std::endl;
      });
    }
    for (auto& run : runs) run.join();
    return 0;
  }
  auto found = EnclaveKey::load_with(name);
  if (!found) return print_error(found.error()), 0;
  if (!*found) {
    std::cout << "RESULT=none" << std::endl;
    return 0;
  }
  auto opened = (*found)->decrypt(*bytes);
  if (!opened) return print_error(opened.error()), 0;
  std::cout << "RESULT=ok|" << vault_core::to_hex(opened->view()) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]).starts_with("keys-")) return keys(argv[1], argv[2], argv[3], argv[4]);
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
  auto checked = platform::verify_owner(argv[3]);
  if (checked) {
    std::cout << "RESULT=ok" << std::endl;
  } else {
    const char* kind = checked.error().kind() == ErrorKind::Cancelled ? "cancelled" : "failed";
    std::cout << "RESULT=" << kind << "|" << checked.error().text() << std::endl;
  }
  return 0;
}
