#include "vault_core/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace parallel_test {
namespace {

using vault_core::parallel::run;

TEST(Parallel, EveryStepRunsOnceWhateverTheThreads) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{1000}}) {
    for (const std::size_t threads : {std::size_t{1}, std::size_t{3}, std::size_t{16}}) {
      std::vector<std::atomic<int>> seen(n);
      run(n, threads, [&](std::size_t i) { ++seen[i]; });
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], 1) << n << " steps on " << threads << " threads, step " << i;
    }
  }
}

TEST(Parallel, AFailureIsRethrownToTheCaller) {
  for (int round = 0; round < 20; ++round) {
    EXPECT_THROW(run(10000, 8,
                     [&](std::size_t i) {
                       if (i == 3 || i == 9000) throw std::runtime_error("step");
                     }),
                 std::runtime_error);
  }
  // The threads are still there for the next call.
  std::atomic<int> after{0};
  run(100, 8, [&](std::size_t) { ++after; });
  EXPECT_EQ(after, 100);
}

// Steps that run steps of their own, and callers on several threads at once,
// all finish: a call never waits for helpers that have not started.
TEST(Parallel, NestedCallsAndManyCallersFinish) {
  std::atomic<int> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 6; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        run(8, 8, [&](std::size_t) { run(16, 4, [&](std::size_t) { ++total; }); });
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(total, 6 * 20 * 8 * 16);
}

}  // namespace
}  // namespace parallel_test
