// Test client windows for the computer-use benches, started once and ended
// with the program, and the X11 platform they are measured through.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "computer_use/x11_platform.hpp"

namespace bench_support {

inline computer_use::Platform& x11_platform() {
  static std::unique_ptr<computer_use::Platform> p = computer_use::make_x11_platform();
  return *p;
}

// One window of the test client (X11_CLIENT_PATH): its class and place, and
// where given its colour and title; `focus` to take the keyboard focus.
struct WindowSpec {
  const char* cls;
  int x, y, w, h;
  const char* colour = nullptr;
  const char* title = nullptr;
  bool focus = false;
};

class TestWindows {
 public:
  // `one_by_one` waits for each window before starting the next, so that the
  // last one started is the last to map (and keeps a focus it takes).
  TestWindows(const std::vector<WindowSpec>& specs, const std::string& log_prefix, bool one_by_one) {
    namespace fs = std::filesystem;
    for (const WindowSpec& s : specs) {
      fs::path log = fs::temp_directory_path() / (log_prefix + std::to_string(getpid()) + "-" + s.cls + ".log");
      fs::remove(log);
      pid_t pid = fork();
      if (pid == 0) {
        const std::string geom =
            std::to_string(s.x) + "," + std::to_string(s.y) + "," + std::to_string(s.w) + "," + std::to_string(s.h);
        std::vector<const char*> argv{X11_CLIENT_PATH, "--class", s.cls, "--geom", geom.c_str(), "--log", log.c_str()};
        if (s.colour) argv.insert(argv.end(), {"--color", s.colour});
        if (s.title) argv.insert(argv.end(), {"--title", s.title});
        if (s.focus) argv.push_back("--focus");
        argv.push_back(nullptr);
        execv(X11_CLIENT_PATH, const_cast<char* const*>(argv.data()));
        _exit(127);
      }
      pids_.push_back(pid);
      logs_.push_back(log);
      if (one_by_one) wait_ready(log);
    }
    if (!one_by_one)
      for (const fs::path& log : logs_) wait_ready(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~TestWindows() {
    for (pid_t pid : pids_) kill(pid, SIGTERM);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    for (const std::filesystem::path& log : logs_) std::filesystem::remove(log);
  }
  TestWindows(const TestWindows&) = delete;
  TestWindows& operator=(const TestWindows&) = delete;

 private:
  // Up to 5 s for the client to log that its window is up.
  static void wait_ready(const std::filesystem::path& log) {
    for (int i = 0; i < 500 && !slurp(log).starts_with("ready "); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::vector<pid_t> pids_;
  std::vector<std::filesystem::path> logs_;
};

}  // namespace bench_support
