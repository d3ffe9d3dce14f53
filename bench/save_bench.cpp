// Saving one login into a vault of 10,000 items through the one save path,
// next to the cost of the one push it makes (a loopback agent that answers
// every request at once).
#include <benchmark/benchmark.h>

#include <string>

#include "bench_account.hpp"
#include "quick_agent.hpp"
#include "vault/records/sync.hpp"
#include "vault/sync/save.hpp"
#include "vault/state/state.hpp"
#include "vault/sync/servers.hpp"
#include "vault/sync/sync_agent.hpp"
#include "vault_core/vault_key.hpp"

namespace {

using namespace vault;

constexpr std::size_t kItems = 10000;

sync::ItemChange login(std::size_t i) {
  sync::ItemChange c;
  c.vault = "a1";
  c.kind = vault_core::item::Kind::Login;
  c.fields.emplace("title", std::pair{vault_core::SecureString("Site " + std::to_string(i)), std::nullopt});
  c.fields.emplace("username", std::pair{vault_core::SecureString("user" + std::to_string(i)), std::nullopt});
  c.fields.emplace("password", std::pair{vault_core::SecureString("pw-" + std::to_string(i * 7919)), std::nullopt});
  return c;
}

state::UnlockedVault& big_vault() {
  static bench_support::QuickAgent agent("/tmp/save-bench-XXXXXX");
  static state::UnlockedVault* v = [] {
    auto key = *vault_core::SoftwareDeviceKey::generate("de-1");
    const vault_core::Bytes pub = key.public_key();
    auto* out = new state::UnlockedVault(bench_support::one_vault_account(state::OpenedDeviceKey(std::move(key)), pub));
    for (std::size_t i = 0; i < kItems; ++i) {
      auto saved = out->seal(login(i), out->reserve_counter("a1"), 1765000000000 + i);
      if (!saved) std::abort();
    }
    return out;
  }();
  return *v;
}

void BM_SaveOneLogin(benchmark::State& state) {
  auto& v = big_vault();
  std::size_t i = kItems;
  for (auto _ : state) {
    auto ids = sync::save_items(v, {login(++i)});
    if (!ids) state.SkipWithError(ids.error().c_str());
  }
}
BENCHMARK(BM_SaveOneLogin)->Unit(benchmark::kMillisecond);

// The same without writing device.json.
void BM_SaveChangesOneLogin(benchmark::State& state) {
  auto& v = big_vault();
  std::size_t i = 2 * kItems;
  for (auto _ : state) {
    auto ids = sync::save_changes(v, {login(++i)});
    if (!ids) state.SkipWithError(ids.error().c_str());
  }
}
BENCHMARK(BM_SaveChangesOneLogin)->Unit(benchmark::kMillisecond);

// The one push each save makes: the server list and one push request.
void BM_OnePush(benchmark::State& state) {
  auto& v = big_vault();
  const Json env = records::envelope_to_value(v.session().envelopes("a1").front());
  for (auto _ : state) {
    benchmark::DoNotOptimize(sync::agent_servers());
    auto pushed = sync::agent_push("local", {env});
    if (!pushed) state.SkipWithError(pushed.error().text.c_str());
  }
}
BENCHMARK(BM_OnePush)->Unit(benchmark::kMillisecond);

}  // namespace
