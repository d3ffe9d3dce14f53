#include "vault_core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vault_core::parallel {

void run(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& work) {
  constexpr std::size_t kStep = 4;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failure_lock;
  std::exception_ptr failure;
  const auto worker = [&] {
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        const std::size_t begin = next.fetch_add(kStep, std::memory_order_relaxed);
        if (begin >= n) return;
        for (std::size_t i = begin; i < std::min(n, begin + kStep); ++i) work(i);
      }
    } catch (...) {
      const std::lock_guard lock(failure_lock);
      if (!failure) failure = std::current_exception();
      stop = true;
    }
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    try {
      for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    } catch (const std::system_error&) {
      // Fewer threads than asked for: the ones started share the work.
    }
    worker();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vault_core::parallel
