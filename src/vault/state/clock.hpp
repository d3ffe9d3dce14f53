#pragma once
// Milliseconds on the monotonic clock (time asleep does not count).
#include <time.h>

#include <cstdint>

namespace vault {

inline std::uint64_t monotonic_ms() {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

}  // namespace vault
