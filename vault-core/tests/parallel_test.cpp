#include "vault_core/parallel.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

// A process forked while the threads wait for work has none of them; its
// calls still finish.
TEST(Parallel, AForkedChildRunsStepsOfItsOwn) {
  for (int round = 0; round < 20; ++round) {
    run(64, 8, [](std::size_t) {});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<int> n{0};
      run(1000, 8, [&](std::size_t) { ++n; });
      run(1000, 8, [&](std::size_t) { ++n; });
      ::_exit(n == 2000 ? 0 : 1);
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1000 && done == 0; ++i) {
      done = ::waitpid(child, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the child did not finish its steps";
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// A thread pinned to fewer processors than the machine has counts only those.
TEST(Parallel, UsableProcessorsAreThoseOfTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(vault_core::parallel::usable_processors(), static_cast<std::size_t>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t pinned = vault_core::parallel::usable_processors();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace parallel_test
