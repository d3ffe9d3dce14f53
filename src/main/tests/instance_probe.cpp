// Test program for single-instance launch:
//   instance_probe FOLDER NAME WAIT_MS ARGS...
// Running: prints "running", then one JSON line per later launch, until its
// standard input closes. Later launch: exits 0 after the hand-off, or prints
// the error and exits 101.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "main/single_instance.hpp"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  app::Handover self;
  self.args.assign(argv + 4, argv + argc);
  char cwd[4096];
  self.cwd = getcwd(cwd, sizeof cwd) ? cwd : "";
  std::mutex out;
  auto started = app::SingleInstance::start(
      argv[1], argv[2], self,
      [&](app::Handover h) {
        std::lock_guard lock(out);
        std::cout << nlohmann::json{{"args", h.args}, {"cwd", h.cwd}}.dump() << std::endl;
      },
      std::chrono::milliseconds(std::atoi(argv[3])));
  if (!started) {
    std::cerr << started.error() << std::endl;
    return 101;
  }
  if (started->first == app::SingleInstance::Outcome::handed_over) return 0;
  {
    std::lock_guard lock(out);
    std::cout << "running" << std::endl;
  }
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
