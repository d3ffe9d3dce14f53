// merge::resolve over one item with 100 revisions in 4 concurrent branches.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "vault_core/merge.hpp"

using namespace vault_core;

namespace {

// Builds a fixed revision history that forks at its root and times resolving it to one state.
// Every branch starts from a copy of the root item and chains its own revisions. Some edits
// collide across branches and others do not, so the merge meets both cases. The history is built
// once, outside the timed loop.
std::vector<std::pair<std::string, Payload>> branching_history() {
  constexpr int kBranches = 4;
  constexpr int kPerBranch = 25;  // the root and 99 more: three branches of 25, one of 24
  std::vector<std::pair<std::string, Payload>> revs;

  Item root;
  root.kind = item::Kind::Login;
  std::string notes;
  for (int i = 0; i < 60; ++i) notes += "line " + std::to_string(i) + "\n";
  const Stamp s0{1'700'000'000'000, 1, "device-0"};
  root.set("title", "Example", std::nullopt, s0);
  root.set("username", "someone@example.com", std::nullopt, s0);
  root.set("password", "initial-password", std::nullopt, s0);
  root.set("urls", "example.com", std::nullopt, s0);
  root.set("notes", notes, std::nullopt, s0);
  for (int f = 0; f < 15; ++f) root.set("section:extra:f" + std::to_string(f), "value", std::nullopt, s0);
  revs.emplace_back("rev-root", Payload{1, {}, s0, false, root});

  for (int b = 0; b < kBranches; ++b) {
    // Kept across the inner loop, so each revision holds all earlier edits of its own branch and
    // none of the others'.
    Item cur = root;
    std::string parent = "rev-root";
    const std::string device = "device-" + std::to_string(b + 1);
    for (int k = 0; k < kPerBranch && revs.size() < 100; ++k) {
      // Time and counter depend on k alone: k = 0 gives one second after the root and counter 2 in
      // every branch. Revisions at the same depth therefore differ only in the device part of the
      // stamp.
      const Stamp s{1'700'000'000'000 + static_cast<std::uint64_t>(k + 1) * 1000, static_cast<std::uint32_t>(k + 2),
                    device};
      // Every branch changes the password, so this field is in conflict, while the extra field set
      // next belongs to one branch alone.
      cur.set("password", "pw-" + device + "-" + std::to_string(k), std::nullopt, s);
      cur.set("section:extra:f" + std::to_string(b), "v" + std::to_string(k), std::nullopt, s);
      // Each branch edits its own stretch of the notes.
      auto lines = std::string(cur.get("notes").value());
      const std::string needle = "line " + std::to_string(b * 15 + k % 15) + "\n";
      if (auto at = lines.find(needle); at != std::string::npos) lines.insert(at, "edit " + device + "\n");
      cur.set("notes", lines, std::nullopt, s);
      std::string id = "rev-" + std::to_string(b) + "-" + std::to_string(k);
      revs.emplace_back(id, Payload{1, {parent}, s, false, cur});
      // Moved only after the revision above has taken its copy of the id.
      parent = std::move(id);
    }
  }
  return revs;
}

void BM_ResolveFourBranches(benchmark::State& state) {
  const auto revs = branching_history();
  for (auto _ : state) {
    auto r = merge::resolve(revs);
    benchmark::DoNotOptimize(r);
  }
  state.counters["revisions"] = static_cast<double>(revs.size());
  // Resolved once more outside the loop, just for the counter. The last revision of each branch
  // has no child, which leaves four heads.
  state.counters["heads"] = static_cast<double>(merge::resolve(revs)->heads.size());
}
BENCHMARK(BM_ResolveFourBranches)->Unit(benchmark::kMicrosecond);

}  // namespace
