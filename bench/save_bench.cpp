// Saving one login into a vault of 10,000 items through the one save path,
// next to the cost of the one push it makes (a loopback agent that answers
// every request at once).
#include <benchmark/benchmark.h>

#include <string>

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

ItemChange login(std::size_t i) {
  ItemChange c;
  c.vault = "a1";
  c.kind = vault_core::item::Kind::Login;
  c.fields.emplace("title", std::pair{vault_core::SecureString("Site " + std::to_string(i)), std::nullopt});
  c.fields.emplace("username", std::pair{vault_core::SecureString("user" + std::to_string(i)), std::nullopt});
  c.fields.emplace("password", std::pair{vault_core::SecureString("pw-" + std::to_string(i * 7919)), std::nullopt});
  return c;
}

UnlockedVault& big_vault() {
  static bench_support::QuickAgent agent("/tmp/save-bench-XXXXXX");
  static UnlockedVault* v = [] {
    auto keyset = *vault_core::account::Keyset::generate();
    vault_core::AccountPublic account;
    account.accountId = "acct-1";
    account.signPub = keyset.sign_pub();
    account.kemPub = keyset.kem_pub();
    auto key = *vault_core::SoftwareDeviceKey::generate("de-1");
    auto record = *vault_core::DeviceRecord::certify(keyset, "de-1", "acct-1", key.public_key(), "Bench", "linux", 1);
    records::DeviceFile file;
    file.account = account;
    file.deviceId = "de-1";
    file.record = record;
    vault_core::Session session(account, keyset);
    session.set_devices({record});
    auto vkey = *vault_core::vault_key::new_vault_key();
    auto grant = *vault_core::vault_key::grant(vkey.view(), "a1", 1, "acct-1", account.kemPub, "acct-1", keyset);
    session.add_grants({grant});
    file.grants.push_back(grant);
    vault_core::SecureBytes auk(32, 1);
    auto* out = new UnlockedVault(std::move(file), "local", std::move(session), OpenedDeviceKey(std::move(key)),
                                  UnlockedKeys::of(auk.view(), keyset), 1);
    for (std::size_t i = 0; i < kItems; ++i) {
      auto saved = out->session.save(login(i), out->signer, i + 1, 1765000000000 + i);
      if (!saved) std::abort();
    }
    out->device.counters["a1"] = kItems;
    return out;
  }();
  return *v;
}

void BM_SaveOneLogin(benchmark::State& state) {
  auto& v = big_vault();
  std::size_t i = kItems;
  for (auto _ : state) {
    auto ids = save_items(v, {login(++i)});
    if (!ids) state.SkipWithError(ids.error().c_str());
  }
}
BENCHMARK(BM_SaveOneLogin)->Unit(benchmark::kMillisecond);

// The same without writing device.json.
void BM_SaveChangesOneLogin(benchmark::State& state) {
  auto& v = big_vault();
  std::size_t i = 2 * kItems;
  for (auto _ : state) {
    auto ids = save_changes(v, {login(++i)});
    if (!ids) state.SkipWithError(ids.error().c_str());
  }
}
BENCHMARK(BM_SaveChangesOneLogin)->Unit(benchmark::kMillisecond);

// The one push each save makes: the server list and one push request.
void BM_OnePush(benchmark::State& state) {
  auto& v = big_vault();
  const Json env = records::envelope_to_value(v.session.envelopes("a1").front());
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent_servers());
    auto pushed = agent_push("local", {env});
    if (!pushed) state.SkipWithError(pushed.error().text.c_str());
  }
}
BENCHMARK(BM_OnePush)->Unit(benchmark::kMillisecond);

}  // namespace
