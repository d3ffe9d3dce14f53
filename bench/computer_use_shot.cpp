// A screenshot of a 1920x1080 screen with 10 windows, one of them the
// vault's, as the agent asks for it, and its parts: building the masked
// image, then scaling and PNG encoding. Needs an X display of that size with
// a window manager:
//   CU_XVFB_SCREENS="-screen 0 1920x1080x24" sh computer-use/tests/x11/run_under_x.sh
//     build/bench/bench_computer_use_shot
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstddef>
#include <string>
#include <vector>

#include "computer_use/frames.hpp"
#include "computer_use/x11_platform.hpp"
#include "x11_windows.hpp"

namespace {

using namespace computer_use;

// The ten windows, started once for the whole program.
bench_support::TestWindows& windows() {
  static bench_support::TestWindows w(
      {
          {"editor", 40, 40, 900, 700, "3366cc", "editor"},
          {"browser", 300, 120, 1200, 800, "cc6633", "browser"},
          {"terminal", 1000, 60, 800, 500, "333333", "terminal"},
          {"files", 120, 500, 700, 500, "999966", "files"},
          {"mail", 700, 300, 800, 600, "669999", "mail"},
          {"telvar-vault", 600, 200, 700, 500, "00ff00", "telvar-vault"},
          {"chat", 1300, 500, 600, 500, "996699", "chat"},
          {"music", 60, 700, 500, 340, "cc3366", "music"},
          {"notes", 1400, 80, 480, 380, "cccc33", "notes"},
          {"settings", 900, 650, 700, 400, "6666cc", "settings"},
      },
      "cu-bench-", false);
  return w;
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

const Rect kScreen{0, 0, 1920, 1080};

// The whole "screenshot" action: frame, image, pointer, scaling, PNG, base64.
void BM_Screenshot(benchmark::State& state) {
  windows();
  InputContext ctx{[] {}, [] { return false; }, [] { return false; }, {}};
  double edge = frames::edge(nullptr);
  size_t bytes = 0;
  for (auto _ : state) {
    Json shot = bench_support::x11_platform().shoot(Json::object(), edge, true, ctx);
    bytes = shot["imageBase64"].get_ref<const std::string&>().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["base64_KiB"] = static_cast<double>(bytes) / 1024.0;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_Screenshot)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Building the masked full-size image alone.
void BM_MaskedImage(benchmark::State& state) {
  windows();
  for (auto _ : state) {
    x11::Image img = x11::capture(kScreen, true);
    benchmark::DoNotOptimize(img.rgb.data());
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_MaskedImage)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The same rectangle read straight off the screen (no masking), for scale.
void BM_RawScreenRead(benchmark::State& state) {
  windows();
  for (auto _ : state) {
    x11::Image img = x11::capture(kScreen, false);
    benchmark::DoNotOptimize(img.rgb.data());
  }
}
BENCHMARK(BM_RawScreenRead)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Scaling to the agent's size and PNG encoding.
void BM_ScaleAndEncode(benchmark::State& state) {
  windows();
  x11::Image img = x11::capture(kScreen, true);
  frames::Space s = frames::space(1920, 1080, frames::edge(nullptr));
  for (auto _ : state) {
    std::vector<uint8_t> png =
        x11::encode_png(x11::scale(img, static_cast<int>(s.w), static_cast<int>(s.h)));
    benchmark::DoNotOptimize(png.data());
  }
}
BENCHMARK(BM_ScaleAndEncode)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
