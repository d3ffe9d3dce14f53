// The typing rate of the computer-use helper: "type" runs of 200 characters
// into a window that has the keyboard focus, with other windows on screen
// (one of them the vault's). Needs an X display with a window manager:
//   sh computer-use/tests/x11/run_under_x.sh build/bench/bench_computer_use_type
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// A few windows; the last one started takes the keyboard focus.
class Windows {
 public:
  Windows() {
    struct Spec {
      const char* cls;
      int x, y, w, h;
      bool focus;
    };
    const Spec specs[] = {{"browser", 300, 120, 800, 500, false},
                          {"telvar-vault", 600, 200, 500, 400, false},
                          {"terminal", 700, 60, 500, 400, false},
                          {"editor", 40, 40, 600, 500, true}};
    for (const Spec& s : specs) {
      fs::path log = fs::temp_directory_path() /
                     ("cu-bench-type-" + std::to_string(getpid()) + "-" + s.cls + ".log");
      fs::remove(log);
      pid_t pid = fork();
      if (pid == 0) {
        std::string geom = std::to_string(s.x) + "," + std::to_string(s.y) + "," +
                           std::to_string(s.w) + "," + std::to_string(s.h);
        if (s.focus)
          execl(X11_CLIENT_PATH, X11_CLIENT_PATH, "--class", s.cls, "--geom", geom.c_str(), "--log",
                log.c_str(), "--focus", nullptr);
        else
          execl(X11_CLIENT_PATH, X11_CLIENT_PATH, "--class", s.cls, "--geom", geom.c_str(), "--log",
                log.c_str(), nullptr);
        _exit(127);
      }
      pids_.push_back(pid);
      logs_.push_back(log);
      for (int i = 0; i < 500 && !slurp(log).starts_with("ready "); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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

void BM_Type(benchmark::State& state) {
  static Windows windows;
  InputContext ctx{[] {}, [] { return false; }, [] { return false; }, {}};
  const std::string text(200, 'x');
  size_t typed = 0;
  for (auto _ : state) typed += platform().type_text(text, ctx);
  state.counters["chars_per_s"] =
      benchmark::Counter(static_cast<double>(typed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Type)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
