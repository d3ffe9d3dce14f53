// One unlock-to-list run from the folder given, for measuring the memory of
// the whole process. Prints its peak resident size and the resident size once
// the run's answer is gone and the allocator has given back what it can (what
// an open app keeps), both in KiB, and exits 0 when every row was built. With
// "--stages", also prints the resident and peak sizes after each stage to
// standard error.
#include <malloc.h>

#include <cstdio>
#include <cstring>

#include "unlock_world.hpp"

namespace {

// A line of /proc/self/status in KiB ("VmHWM:", "VmRSS:"); 0 when it cannot be read.
unsigned long status_kib(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name)) return std::strtoul(line.c_str() + name.size(), nullptr, 10);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace unlock_bench;
  if (argc < 2 || argc > 3) return 2;
  const bool stages = argc == 3 && std::strcmp(argv[2], "--stages") == 0;
  const std::filesystem::path dir = argv[1];
  const auto report = [&](const char* name) {
    if (!stages) return;
    const struct mallinfo2 m = ::mallinfo2();
    std::fprintf(stderr, "%-16s rss %7lu KiB  peak %7lu KiB  heap in use %7zu KiB\n", name, status_kib("VmRSS:"),
                 status_kib("VmHWM:"), m.uordblks / 1024);
  };
  report("start");
  Session s = opened_session(dir);
  report("opened");
  std::size_t rows = 0;
  std::string list = unlock_to_list(s, read_file(reply_path(dir)), rows, nullptr, report);
  const bool all = rows == kItems;
  std::string().swap(list);
  ::malloc_trim(0);
  report("settled");
  std::printf("%lu %lu\n", status_kib("VmHWM:"), status_kib("VmRSS:"));
  return all ? 0 : 1;
}
