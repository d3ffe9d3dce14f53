#pragma once
// The command runtime: a fixed pool of worker threads for command tasks and a
// growing pool of blocking threads for the work that may wait (files, keychain,
// the agent's socket, owner prompts).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace app::commands {

class Runtime {
 public:
  struct Options {
    std::size_t workers = 0;          // 0: the number of cores, 2 to 8
    std::size_t blocking_max = 128;   // blocking threads at most
    std::chrono::milliseconds blocking_idle{10'000};  // an idle blocking thread ends after this
  };

  explicit Runtime(Options options);
  Runtime() : Runtime(Options{}) {}
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A task on a worker thread. After shutdown the task is dropped unrun.
  void spawn(std::move_only_function<void()> task);

  // A blocking job: `run` on a blocking thread, or, when the job is dropped
  // before it ran (shutdown), `cancel` on the thread that drops it. The job's
  // number is what "task {id}" texts name.
  struct Job {
    std::uint64_t id = 0;
    std::move_only_function<void()> run;
    std::move_only_function<void()> cancel;
  };
  void spawn_blocking(Job job);

  // Numbers for blocking jobs, unique in the process.
  static std::uint64_t next_task_id();

  // Stops taking work, drops the queued blocking jobs (their `cancel` runs),
  // lets running work end, and joins every thread.
  void shutdown();

 struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide runtime, made on first use and never torn down.
Runtime& runtime();

}  // namespace app::commands
