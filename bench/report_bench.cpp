// Security report and duplicate groups over 10,000 logins.
#include <benchmark/benchmark.h>

#include <deque>
#include <string>
#include <vector>

#include "vault_core/report.hpp"

using namespace vault_core;

namespace {

// Each entry points at an item in `items`. A deque keeps its elements in place when one is added
// at the end, so the pointers hold; a vector could reallocate and leave them dangling. A copied
// Vault would have entries that still point into the source.
struct Vault {
  std::deque<Item> items;
  std::vector<report::Entry> entries;
};

// 10,000 logins over 50 sites in 3 vaults; every 10th password reused, every
// 7th user name repeated on its site.
const Vault& vault() {
  static const Vault v = [] {
    Vault out;
    const std::uint64_t now = 1'800'000'000'000;
    for (int i = 0; i < 10'000; ++i) {
      Item it;
      it.kind = item::Kind::Login;
      // Stamps go back one hour per login, so the oldest, i = 9,999, lies about 416 days before
      // `now`.
      const Stamp s{now - static_cast<std::uint64_t>(i) * 3'600'000, 0, "device"};
      it.set("title", "Site " + std::to_string(i), std::nullopt, s);
      // Logins 0, 350 and 700 all get user0 and site 0 and, as multiples of 10, the shared
      // password too.
      it.set("username", "user" + std::to_string(i % 7 == 0 ? 0 : i) + "@example.com", std::nullopt, s);
      it.set("password", i % 10 == 0 ? std::string("shared-Password-1") : "pw-" + std::to_string(i * 7919) + "-Xq!z",
             std::nullopt, s);
      it.set("urls", "https://www.site" + std::to_string(i % 50) + ".example.com/login\nhost app.site" +
                         std::to_string(i % 50) + ".example.org",
             std::nullopt, s);
      if (i % 3 == 0) it.set("totp", "JBSWY3DPEHPK3PXP", std::nullopt, s);
      out.items.push_back(std::move(it));
      // The address is that of the stored item, so the push has to come first.
      out.entries.push_back({s.ms, "vault-" + std::to_string(i % 3), "item-" + std::to_string(i), &out.items.back(),
                             i % 97 == 0});
    }
    return out;
  }();
  return v;
}

void BM_Security10k(benchmark::State& state) {
  const auto& v = vault();
  for (auto _ : state) {
    // The time is the same constant as `now` in vault(), so the result does not depend on the
    // clock; change both together.
    auto findings = report::security(v.entries, 1'800'000'000'000, 730, true);
    benchmark::DoNotOptimize(findings);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(v.entries.size()));
}
BENCHMARK(BM_Security10k)->Unit(benchmark::kMillisecond);

void BM_Duplicates10k(benchmark::State& state) {
  const auto& v = vault();
  for (auto _ : state) {
    auto groups = report::duplicates(v.entries);
    benchmark::DoNotOptimize(groups);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(v.entries.size()));
}
BENCHMARK(BM_Duplicates10k)->Unit(benchmark::kMillisecond);

}  // namespace
