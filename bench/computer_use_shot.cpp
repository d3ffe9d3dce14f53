// A screenshot of a 1920x1080 screen with 10 windows, one of them the
// vault's, as the agent asks for it, and its parts: building the masked
// image, then scaling and PNG encoding. Needs an X display of that size with
// a window manager:
//   CU_XVFB_SCREENS="-screen 0 1920x1080x24" sh computer-use/tests/x11/run_under_x.sh
//     build/bench/bench_computer_use_shot
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "computer_use/frames.hpp"
#include "computer_use/x11_platform.hpp"

namespace {

using namespace computer_use;
namespace fs = std::filesystem;

Platform& platform() {
  static std::unique_ptr<Platform> p = make_x11_platform();
  return *p;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The ten windows, started once for the whole program.
class Windows {
 public:
  Windows() {
    struct Spec {
      const char* cls;
      const char* colour;
      int x, y, w, h;
    };
    const Spec specs[] = {
        {"editor", "3366cc", 40, 40, 900, 700},     {"browser", "cc6633", 300, 120, 1200, 800},
        {"terminal", "333333", 1000, 60, 800, 500}, {"files", "999966", 120, 500, 700, 500},
        {"mail", "669999", 700, 300, 800, 600},     {"telvar-vault", "00ff00", 600, 200, 700, 500},
        {"chat", "996699", 1300, 500, 600, 500},    {"music", "cc3366", 60, 700, 500, 340},
        {"notes", "cccc33", 1400, 80, 480, 380},    {"settings", "6666cc", 900, 650, 700, 400},
    };
    for (const Spec& s : specs) {
      fs::path log = fs::temp_directory_path() /
                     ("cu-bench-" + std::to_string(getpid()) + "-" + s.cls + ".log");
      fs::remove(log);
      pid_t pid = fork();
      if (pid == 0) {
        std::string geom = std::to_string(s.x) + "," + std::to_string(s.y) + "," +
                           std::to_string(s.w) + "," + std::to_string(s.h);
        execl(X11_CLIENT_PATH, X11_CLIENT_PATH, "--class", s.cls, "--color", s.colour, "--geom",
              geom.c_str(), "--title", s.cls, "--log", log.c_str(), nullptr);
        _exit(127);
      }
      pids_.push_back(pid);
      logs_.push_back(log);
    }
    for (const fs::path& log : logs_)
      for (int i = 0; i < 500 && !slurp(log).starts_with("ready "); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~Windows() {
    for (pid_t pid : pids_) kill(pid, SIGTERM);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    for (const fs::path& log : logs_) fs::remove(log);
  }

 private:
  std::vector<pid_t> pids_;
  std::vector<fs::path> logs_;
};

Windows& windows() {
  static Windows w;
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
    Json shot = platform().shoot(Json::object(), edge, true, ctx);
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
