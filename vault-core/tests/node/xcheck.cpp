// Helper for the npm cross-checks: answers one request per input line.
//   base-domain: each line is a host; prints its base domain.
#include <iostream>
#include <string>
#include <string_view>

#include "vault_core/urls.hpp"

using namespace vault_core;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: xcheck base-domain\n";
    return 2;
  }
  const std::string_view mode = argv[1];
  std::string line;
  if (mode == "base-domain") {
    while (std::getline(std::cin, line)) std::cout << urls::base_domain(line) << '\n';
    return 0;
  }
  std::cerr << "unknown mode\n";
  return 2;
}
