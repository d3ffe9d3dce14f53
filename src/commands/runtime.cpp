/*
 * Runs command tasks on a fixed set of workers and waiting work on detached threads that start on
 * demand and end when idle. The threads share one State through a shared_ptr, and its single mutex
 * guards both queues, the counters and the shut flag. Tasks, jobs and cancels run, and their
 * captures are destroyed, with that mutex released, because they may call back into the runtime.
 * Shutdown sets the flag once, empties the queues and waits for both kinds of thread.
 */
#include "commands/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace app::commands {

struct Runtime::State {
  Options options;

  std::mutex mutex;
  bool shut = false;

  // Workers.
  std::condition_variable work_cv;
  std::deque<std::move_only_function<void()>> tasks;
  std::vector<std::thread> workers;

  // Blocking threads (detached; `live` counts them).
  std::condition_variable blocking_cv;
  std::condition_variable blocking_done_cv;
  std::deque<Job> jobs;
  std::size_t live = 0;
  // Threads waiting on blocking_cv, including those already notified that have not yet retaken the
  // mutex.
  std::size_t idle = 0;
};

namespace {

void worker_loop(const std::shared_ptr<Runtime::State>& s) {
  std::unique_lock lock(s->mutex);
  while (true) {
    s->work_cv.wait(lock, [&] { return s->shut || !s->tasks.empty(); });
    if (s->shut) return;
    auto task = std::move(s->tasks.front());
    s->tasks.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Command tasks answer their own failures; nothing may end a worker.
    }
    // Destroys the captures before the mutex is taken again; a destructor that called spawn would
    // deadlock on it.
    task = nullptr;
    lock.lock();
  }
}

void blocking_loop(std::shared_ptr<Runtime::State> s) {
  std::unique_lock lock(s->mutex);
  while (true) {
    if (!s->jobs.empty()) {
      auto job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lock.unlock();
      try {
        if (job.run) job.run();
      } catch (...) {
      }
      job = Runtime::Job{};
      lock.lock();
      continue;
    }
    if (s->shut) break;
    ++s->idle;
    // False only when the idle time ran out with no job queued and no shutdown, so a job that
    // arrives at the deadline is still taken.
    const bool woken = s->blocking_cv.wait_for(lock, s->options.blocking_idle,
                                               [&] { return s->shut || !s->jobs.empty(); });
    --s->idle;
    if (!woken) break;
  }
  if (--s->live == 0) s->blocking_done_cv.notify_all();
}

}  // namespace

Runtime::Runtime(Options options) : state_(std::make_shared<State>()) {
  if (options.workers == 0) {
    // hardware_concurrency may return 0, which becomes 2; 16 cores give 8.
    options.workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
  }
  options.blocking_max = std::max<std::size_t>(options.blocking_max, 1);
  state_->options = options;
  for (std::size_t n = 0; n < options.workers; ++n) {
    state_->workers.emplace_back([s = state_] { worker_loop(s); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->shut) {
      state_->tasks.push_back(std::move(task));
      state_->work_cv.notify_one();
      return;
    }
  }
  task = nullptr;  // dropped unrun, outside the lock
}

void Runtime::spawn_blocking(Job job) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->shut) {
      state_->jobs.push_back(std::move(job));
      // The size includes the new job. With one idle thread, a first job wakes it; a second one
      // queued before it wakes makes 2 > 1 and starts a thread. At blocking_max the job waits
      // until a running thread returns to the queue.
      if (state_->jobs.size() <= state_->idle) {
        state_->blocking_cv.notify_one();
      } else if (state_->live < state_->options.blocking_max) {
        ++state_->live;
        std::thread([s = state_] { blocking_loop(s); }).detach();
      }
      return;
    }
  }
  if (job.cancel) job.cancel();
}

std::uint64_t Runtime::next_task_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

// Must not be called on a worker or blocking thread, which would then wait for itself. A second
// call returns at once, even while the first is still waiting.
void Runtime::shutdown() {
  std::deque<std::move_only_function<void()>> tasks;
  std::deque<Job> jobs;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->shut) return;
    state_->shut = true;
    tasks.swap(state_->tasks);
    jobs.swap(state_->jobs);
    workers.swap(state_->workers);
    state_->work_cv.notify_all();
    state_->blocking_cv.notify_all();
  }
  for (auto& job : jobs) {
    if (job.cancel) job.cancel();
  }
  jobs.clear();
  tasks.clear();
  for (auto& t : workers) t.join();
  std::unique_lock lock(state_->mutex);
  state_->blocking_done_cv.wait(lock, [&] { return state_->live == 0; });
}

Runtime& runtime() {
  static Runtime* rt = new Runtime();
  return *rt;
}

}  // namespace app::commands
