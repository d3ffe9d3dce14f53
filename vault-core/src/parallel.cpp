#include "vault_core/parallel.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vault_core::parallel {
namespace {

// One call's steps, shared with the helpers it asked for. A helper that starts
// after the call has closed leaves at once, so the call never waits for one
// that is still queued.
struct Job {
  std::size_t n = 0;
  const std::function<void(std::size_t)>* work = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::condition_variable idle;
  std::size_t active = 0;
  bool closed = false;
  std::exception_ptr failure;

  void steps() {
    constexpr std::size_t kStep = 4;
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        const std::size_t begin = next.fetch_add(kStep, std::memory_order_relaxed);
        if (begin >= n) return;
        for (std::size_t i = begin; i < std::min(n, begin + kStep); ++i) (*work)(i);
      }
    } catch (...) {
      const std::lock_guard held(lock);
      if (!failure) failure = std::current_exception();
      stop = true;
    }
  }

  void help() {
    {
      const std::lock_guard held(lock);
      if (closed) return;
      ++active;
    }
    steps();
    const std::lock_guard held(lock);
    if (--active == 0) idle.notify_all();
  }
};

// Threads kept for every call: starting threads for each batch costs more
// than the small batches they share.
class Pool {
 public:
  // Queues `count` helpers of `job`.
  void post(const std::shared_ptr<Job>& job, std::size_t count) {
    std::unique_lock held(lock_);
    while (threads_.size() < count && threads_.size() < kMaxThreads) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (const std::system_error&) {
        break;  // fewer threads: the ones there share the work
      }
    }
    for (std::size_t i = 0; i < count; ++i) queue_.push_back(job);
    held.unlock();
    ready_.notify_all();
  }

 private:
  static constexpr std::size_t kMaxThreads = 64;

  void serve() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock held(lock_);
        ready_.wait(held, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job->help();
    }
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::thread> threads_;
};

// Never destroyed: its threads wait for work until the process ends. A child
// made by fork() has none of them, and its copy of the pool's lock and
// condition may be held or awaited by threads that are gone: it starts a new
// pool of its own.
std::atomic<Pool*> the_pool{nullptr};

void new_pool_in_child() { the_pool.store(new Pool); }

Pool& pool() {
  static const bool registered = [] {
    the_pool.store(new Pool);
    ::pthread_atfork(nullptr, nullptr, new_pool_in_child);
    return true;
  }();
  (void)registered;
  return *the_pool.load();
}

}  // namespace

void run(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& work) {
  auto job = std::make_shared<Job>();
  job->n = n;
  job->work = &work;
  if (threads > 1 && n > 1) pool().post(job, std::min(threads, n) - 1);
  job->steps();
  {
    std::unique_lock held(job->lock);
    job->closed = true;
    job->idle.wait(held, [&] { return job->active == 0; });
  }
  if (job->failure) std::rethrow_exception(job->failure);
}

std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  return std::max(1u, std::thread::hardware_concurrency());
}

void whole_thread_heaps() {
  // A thread heap's largest size; the top pad also keeps as much at the main heap's top.
  constexpr int kThreadHeap = 64 << 20;
  (void)::mallopt(M_TOP_PAD, kThreadHeap);
}

}  // namespace vault_core::parallel
