/*
 * Finds the server value in two passes, the separate form before the joined one, and returns it
 * unchecked.
 */
#include "main/startup.hpp"

#include <cstdlib>

namespace app {

std::optional<std::string> server_arg(const std::vector<std::string>& args) {
  constexpr std::string_view kEq = "--server=";
  const std::string* candidate = nullptr;
  // Stopping one short passes over a final "--server" that has no value.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--server") {
      candidate = &args[i + 1];
      break;
    }
  }
  if (!candidate) {
    for (const auto& a : args) {
      if (a.size() > 8 && a.starts_with(kEq)) {
        candidate = &a;
        break;
      }
    }
  }
  if (!candidate) return std::nullopt;
  // Also strips a separate value: "--server --server=x" gives "x".
  if (candidate->starts_with(kEq)) return candidate->substr(kEq.size());
  return *candidate;
}

}  // namespace app
