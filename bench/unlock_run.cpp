// One unlock-to-list run from the files in the folder given, for measuring
// the peak memory of the whole process. Exits 0 when every row was built.
#include "unlock_world.hpp"

int main(int argc, char** argv) {
  using namespace unlock_bench;
  if (argc != 2) return 2;
  const std::filesystem::path dir = argv[1];
  Session s = opened_session(dir);
  const auto rows = unlock_to_list(s, read_file(reply_path(dir)));
  return rows.size() == kItems ? 0 : 1;
}
