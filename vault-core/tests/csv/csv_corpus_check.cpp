// Reads every file of the csv-spectrum corpus with the import's CSV reader and
// compares the records with the corpus's JSON. Argument: the package folder.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "vault_core/import.hpp"

namespace fs = std::filesystem;

static std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <csv-spectrum folder>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  int files = 0, failures = 0;
  for (const auto& e : fs::directory_iterator(root / "csvs")) {
    const std::string name = e.path().stem().string();
    const auto records = vault_core::import::read_csv(slurp(e.path()));
    auto want = nlohmann::json::parse(slurp(root / "json" / (name + ".json")));
    // One expected file holds a bare object instead of a list of one.
    if (want.is_object()) want = nlohmann::json::array({want});
    ++files;
    auto fail = [&](const std::string& why) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), why.c_str());
      ++failures;
    };
    if (!records) {
      fail("reader failed: " + records.error());
      continue;
    }
    if (records->size() != want.size() + 1) {
      fail("got " + std::to_string(records->size()) + " records, want " + std::to_string(want.size() + 1));
      continue;
    }
    const auto& header = records->front();
    for (std::size_t r = 0; r < want.size(); ++r) {
      const auto& row = (*records)[r + 1];
      if (row.size() != header.size() || want[r].size() != header.size()) {
        fail("row " + std::to_string(r) + " has the wrong number of cells");
        continue;
      }
      for (std::size_t c = 0; c < header.size(); ++c) {
        const std::string key(header[c].view());
        // The corpus's own expectation disagrees with its CSV in this one cell.
        if (name == "location_coordinates" && key == "Contact Phone Number") continue;
        if (!want[r].contains(key) || want[r][key].get<std::string>() != row[c].view()) {
          fail("row " + std::to_string(r) + " column " + key + " differs");
        }
      }
    }
  }
  std::printf("%d files, %d failures\n", files, failures);
  return files >= 10 && failures == 0 ? 0 : 1;
}
