// Unlock to list: from the agent's state reply in hand (10,000 items, one
// revision each, 3 devices) to the item list answer written, the password hashing
// excluded (foundation_bench measures it). The peak resident memory of one
// such run is measured in a separate process that starts from the files, so
// building the account is not counted.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "unlock_world.hpp"

namespace {

using namespace unlock_bench;

const std::filesystem::path& world_dir() {
  static const std::filesystem::path dir = [] {
    const std::filesystem::path d = VAULT_BENCH_DIR;
    make_world(d);
    return d;
  }();
  return dir;
}

void machine_counters(benchmark::State& state, std::size_t threads) {
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["cores"] = std::thread::hardware_concurrency();
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}

std::size_t default_threads() {
  return std::min<std::size_t>(std::max(std::thread::hardware_concurrency(), 1u), session::kMaxIngestThreads);
}

// Argument: the most threads ingest may use (0: the default).
void BM_UnlockToList(benchmark::State& state) {
  const std::string reply = read_file(reply_path(world_dir()));
  Times sum;
  for (auto _ : state) {
    state.PauseTiming();
    Session s = opened_session(world_dir());
    s.set_ingest_threads({.max = static_cast<std::size_t>(state.range(0))});
    std::string text = reply;
    state.ResumeTiming();
    Times t;
    std::size_t rows = 0;
    auto list = unlock_to_list(s, std::move(text), rows, &t);
    if (rows != kItems) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(list);
    sum.parse += t.parse, sum.ingest += t.ingest, sum.list += t.list;
    state.PauseTiming();
    list = {};
    { Session gone = std::move(s); }
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["parse_ms"] = sum.parse / n;
  state.counters["ingest_ms"] = sum.ingest / n;
  state.counters["list_ms"] = sum.list / n;
  machine_counters(state, state.range(0) == 0 ? default_threads() : static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_UnlockToList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Arg(1)->Arg(2)->Arg(0);

// Peak resident memory of one unlock-to-list run in a process of its own, as
// the run reads it itself: a child started by vfork shares this process's
// memory until it runs the program, which its rusage would count. Also the
// resident memory the run keeps once its answer is gone (the open session).
void BM_UnlockPeakMemory(benchmark::State& state) {
  const std::string command = fmt::format("'{}' '{}'", VAULT_UNLOCK_RUN, world_dir().string());
  double peak_kib = 0, settled_kib = 0;
  for (auto _ : state) {
    FILE* run = ::popen(command.c_str(), "r");
    if (!run) {
      state.SkipWithError("could not start the run");
      return;
    }
    unsigned long kib = 0, settled = 0;
    const bool read = std::fscanf(run, "%lu %lu", &kib, &settled) == 2;
    const int status = ::pclose(run);
    if (!read || kib == 0 || status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the run failed");
      return;
    }
    peak_kib = std::max(peak_kib, static_cast<double>(kib));
    settled_kib = std::max(settled_kib, static_cast<double>(settled));
  }
  state.counters["peak_rss_mib"] = peak_kib / 1024;
  state.counters["settled_rss_mib"] = settled_kib / 1024;
  machine_counters(state, default_threads());
}
BENCHMARK(BM_UnlockPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
