// The line-matching table is capped: texts whose table would exceed the cap
// conflict without the table being allocated.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "vault_core/diff3.hpp"

// operator new and delete below are a matched malloc/free pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::size_t> g_largest{0};
}  // namespace

namespace {
void* recorded_malloc(std::size_t size) noexcept {
  std::size_t seen = g_largest.load();
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
  return std::malloc(size ? size : 1);
}
}  // namespace

// Records the largest single allocation made through operator new. The
// nothrow form (which the test framework uses) is replaced too, so that every
// block our delete frees came from malloc.
void* operator new(std::size_t size) {
  if (void* p = recorded_malloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return recorded_malloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

using namespace vault_core;

namespace {

// n distinct lines joined with LF.
std::string lines(std::size_t n, char tag) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s.push_back('\n');
    s += tag + std::to_string(i);
  }
  return s;
}

std::size_t largest_during(auto&& fn) {
  g_largest = 0;
  fn();
  return g_largest.load();
}

}  // namespace

TEST(Diff3Cap, JustOverTheCapConflictsWithoutTheTable) {
  // 4096 x 4096 cells is exactly the cap; one more base line is over it.
  static_assert(diff3::kMaxMatchCells == 4096u * 4096u);
  const std::string base = lines(4096, 'b');  // 4096 lines: (4097) x (4097) > cap
  const std::string ours = lines(4096, 'o');
  std::optional<SecureString> r;
  const auto largest = largest_during([&] { r = diff3::merge_text(base, ours, base); });
  EXPECT_FALSE(r);
  EXPECT_LT(largest, std::size_t{1} << 20);
}

TEST(Diff3Cap, UnderTheCapStillMerges) {
  // 4095 lines each: 4096 x 4096 cells, the largest table allowed.
  const std::string base = lines(4095, 'b');
  std::string ours = base;
  ours.replace(0, 2, "X0");
  std::optional<SecureString> r;
  const auto largest = largest_during([&] { r = diff3::merge_text(base, ours, base); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->view(), ours);
  EXPECT_LE(largest, diff3::kMaxMatchCells * sizeof(std::uint32_t));
}

TEST(Diff3Cap, LargestValuesAnswerNoneQuickly) {
  // Two 65,536-byte notes of 32,768 lines each (the table would be 4 GiB).
  std::string base, ours;
  for (int i = 0; i < 32768; ++i) {
    base += i ? "\na" : "a";
    ours += i ? "\nb" : "b";
  }
  const auto start = std::chrono::steady_clock::now();
  std::optional<SecureString> r;
  const auto largest = largest_during([&] { r = diff3::merge_text(base, ours, base + "\nc"); });
  EXPECT_FALSE(r);
  EXPECT_LT(largest, std::size_t{16} << 20);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}
