// The typing rate of the computer-use helper: "type" runs of 200 characters
// into a window that has the keyboard focus, with other windows on screen
// (one of them the vault's). Needs an X display with a window manager:
//   sh computer-use/tests/x11/run_under_x.sh build/bench/bench_computer_use_type
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "computer_use/x11_platform.hpp"
#include "x11_windows.hpp"

namespace {

using namespace computer_use;

void BM_Type(benchmark::State& state) {
  // A few windows; the last one started takes the keyboard focus.
  static bench_support::TestWindows windows({{"browser", 300, 120, 800, 500},
                                             {"telvar-vault", 600, 200, 500, 400},
                                             {"terminal", 700, 60, 500, 400},
                                             {"editor", 40, 40, 600, 500, nullptr, nullptr, true}},
                                            "cu-bench-type-", true);
  InputContext ctx{[] {}, [] { return false; }, [] { return false; }, {}};
  const std::string text(200, 'x');
  size_t typed = 0;
  for (auto _ : state) typed += bench_support::x11_platform().type_text(text, ctx);
  state.counters["chars_per_s"] =
      benchmark::Counter(static_cast<double>(typed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Type)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
