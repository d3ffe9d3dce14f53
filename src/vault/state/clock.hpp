#pragma once
// Milliseconds on the monotonic clock (time asleep does not count), and a
// phase clock for the diagnostic lines of long steps.
#include <sys/resource.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vault::state {

inline std::uint64_t monotonic_ms() {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

// Wall time and processor time of this process (all threads) since it was
// made or last read.
class PhaseClock {
 public:
  // Whether the app logs the phases of its long steps: TELVAR_VAULT_PHASE_TIMES=1 (benchmarks).
  static bool logged() {
    static const bool on = [] {
      const char* v = std::getenv("TELVAR_VAULT_PHASE_TIMES");
      return v && std::string_view(v) == "1";
    }();
    return on;
  }
  PhaseClock() : wall_(wall_us()), cpu_(cpu_us()) {}
  // "{name} {wall} ms (cpu {cpu} ms)", and the clock starts again.
  std::string lap(std::string_view name) {
    const std::uint64_t wall = wall_us(), cpu = cpu_us();
    char figures[64];
    std::snprintf(figures, sizeof figures, " %.1f ms (cpu %.1f ms)", static_cast<double>(wall - wall_) / 1e3,
                  static_cast<double>(cpu - cpu_) / 1e3);
    std::string out = std::string(name) + figures;
    wall_ = wall;
    cpu_ = cpu;
    return out;
  }

 private:
  static std::uint64_t wall_us() {
    timespec ts{};
    if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
  }
  static std::uint64_t cpu_us() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    const auto us = [](const timeval& t) {
      return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(t.tv_usec);
    };
    return us(usage.ru_utime) + us(usage.ru_stime);
  }
  std::uint64_t wall_, cpu_;
};

}  // namespace vault::state
