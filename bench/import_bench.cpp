// CSV import of a 10,000-row export.
#include <benchmark/benchmark.h>

#include <string>

#include "vault_core/import.hpp"

using namespace vault_core;

namespace {

// Builds a CSV text once and times parsing it into drafts. The rows mix plain fields with quoted
// ones, so the parser's slower paths are exercised as well.
const std::string& export_text() {
  static const std::string text = [] {
    // Starts with a UTF-8 byte order mark, which must not end up in the first column's name.
    std::string t = "\xEF\xBB\xBFname,url,username,password,note\r\n";
    for (int i = 0; i < 10'000; ++i) {
      // A doubled quote inside a quoted field stands for one: row 1 reads as pw-7919"q.
      t += "Site " + std::to_string(i) + ",https://site" + std::to_string(i) + ".example.com/login,user" +
           std::to_string(i) + "@example.com,\"pw-" + std::to_string(i * 7919) + "\"\"q\",";
      // Every fourth note holds a comma and a line break inside quotes. Splitting there would
      // break the expected count of 10,000 drafts.
      t += i % 4 == 0 ? "\"first line\r\nsecond, line\"\r\n" : "\r\n";
    }
    return t;
  }();
  return text;
}

void BM_ImportCsv10k(benchmark::State& state) {
  const std::string& text = export_text();
  for (auto _ : state) {
    auto r = import::csv(text);
    if (!r || r->drafts.size() != 10'000) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ImportCsv10k)->Unit(benchmark::kMillisecond);

}  // namespace
