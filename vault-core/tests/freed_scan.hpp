#pragma once
// Freed-block scan: replaces the global operator new and delete so that a test
// can count blocks given back while they still hold a secret. Include it in
// exactly one source file of a test program.
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>

// operator new and delete below are a matched malloc/free pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace freed_scan {

inline std::atomic<bool> g_watch{false};
inline std::atomic<int> g_hits{0};
inline std::array<std::string_view, 8> g_needles{};
inline std::size_t g_needle_count = 0;
inline std::uintptr_t g_range_lo = 0, g_range_hi = 0;

inline bool holds_secret(const void* p, std::size_t n) {
  const std::string_view block(static_cast<const char*>(p), n);
  for (std::size_t i = 0; i < g_needle_count; ++i) {
    if (block.find(g_needles[i]) != std::string_view::npos) return true;
  }
  if (g_range_lo != g_range_hi) {
    // Any word-aligned pointer into the watched range.
    for (std::size_t off = 0; off + sizeof(std::uintptr_t) <= n; off += sizeof(std::uintptr_t)) {
      std::uintptr_t v;
      std::memcpy(&v, block.data() + off, sizeof v);
      if (v >= g_range_lo && v < g_range_hi) return true;
    }
  }
  return false;
}

inline void check_and_free(void* p, std::size_t n) {
  if (p && g_watch.load() && holds_secret(p, n)) ++g_hits;
  std::free(p);
}

// Watches freed blocks for the needles (kept alive by the caller) from
// construction until hits() or destruction.
class Scan {
 public:
  explicit Scan(std::initializer_list<std::string_view> needles) {
    g_needle_count = std::min(needles.size(), g_needles.size());
    std::copy_n(needles.begin(), g_needle_count, g_needles.begin());
    g_range_lo = g_range_hi = 0;
    g_hits = 0;
    g_watch = true;
  }
  // Also counts blocks holding a pointer into [lo, hi).
  void pointers_into(const void* lo, const void* hi) {
    g_watch = false;
    g_range_lo = reinterpret_cast<std::uintptr_t>(lo);
    g_range_hi = reinterpret_cast<std::uintptr_t>(hi);
    g_watch = true;
  }
  // Stops watching; the number of freed blocks that held a needle.
  int hits() {
    g_watch = false;
    return g_hits.load();
  }
  ~Scan() {
    g_watch = false;
    g_needle_count = 0;
    g_range_lo = g_range_hi = 0;
  }
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;
};

}  // namespace freed_scan

// Every form goes through malloc and free, so no block allocated by the
// sanitizer's own operator new reaches the free below.
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void operator delete(void* p) noexcept { freed_scan::check_and_free(p, p ? malloc_usable_size(p) : 0); }
void operator delete(void* p, std::size_t n) noexcept { freed_scan::check_and_free(p, n); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t n) noexcept { ::operator delete(p, n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
