// One unlock-to-list run from the files in the folder given, for measuring
// the peak memory of the whole process: prints its peak resident size in KiB
// and exits 0 when every row was built.
#include <cstdio>

#include "unlock_world.hpp"

namespace {

// VmHWM of this process, in KiB; 0 when it cannot be read.
unsigned long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtoul(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace unlock_bench;
  if (argc != 2) return 2;
  const std::filesystem::path dir = argv[1];
  Session s = opened_session(dir);
  const auto rows = unlock_to_list(s, read_file(reply_path(dir)));
  std::printf("%lu\n", peak_kib());
  return rows.size() == kItems ? 0 : 1;
}
