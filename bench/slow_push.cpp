// The window's reads while a push waits on a slow place: an audit record of a
// shared vault is pushed to server "s1", whose push answer the development
// agent holds back 10 s; meanwhile `vault_list` and `vault_status` go through
// the dispatcher. Reported in ms: each read's answer time and the audit's.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "bench_world.hpp"
#include "commands/dispatch.hpp"
#include "tests/vault_fixture.hpp"
#include "vault/state/agent.hpp"
#include "vault/state/state.hpp"
#include "vault_core/membership.hpp"

namespace {

using vault::Json;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kPushDelayMs = 10000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Server "s1" keeps the account; "5e" is a vault shared with one other person.
void install_shared_vault(bench_support::BenchWorld& agent) {
  agent.world->control({{"op", "server_put"}, {"id", "s1"}, {"url", "https://one.test"}, {"label", "One"},
                        {"connected", true}});
  auto v = test_support::make_vault("s1");
  test_support::add_vault(v, "a1", "Personal");
  test_support::add_vault(v, "5e", "Team");
  const auto other = test_support::test_keyset();
  const auto keyset = v.keys.keyset();
  const auto& me = v.device.account;
  using vault_core::membership::Member;
  using vault_core::membership::Role;
  auto list = vault_core::Membership::sign(
      "5e", 1, 1, me.accountId,
      {Member{me.accountId, Role::Owner, me.signPub, me.kemPub, "Me", {}},
       Member{"acct-2", Role::Editor, other.sign_pub(), other.kem_pub(), "Bo", {}}},
      {}, false, keyset);
  if (!list) die(list.error().text());
  if (!v.session.set_membership(*list, me.signPub)) die("membership");
  if (auto sent = vault::agent_server_send("s1", test_support::account_put_frame(v)); !sent) die(sent.error().text);
  vault::install_unlocked_vault(std::move(v));
}

void BM_ReadsDuringSlowPush(benchmark::State& state) {
  bench_support::BenchWorld agent{"/tmp/slow-push-bench-XXXXXX"};
  ::setenv("HOME", agent.dir.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  agent.serve();
  install_shared_vault(agent);
  double list_ms = 0;
  double status_ms = 0;
  double audit_ms = 0;
  for (auto _ : state) {
    agent.world->control({{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "slow"},
                          {"delayMs", kPushDelayMs}, {"times", 1}});
    const auto audit_start = Clock::now();
    std::thread audit([&] {
      const Json args{{"vault", "5e"}, {"item", "it-1"}, {"action", "copy"}, {"field", "password"}};
      auto [ok, text] = app::invoke("vault_audit", args.dump());
      if (!ok) die("vault_audit: " + text);
      audit_ms = ms_since(audit_start);
    });
    // The push is on its way and waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Both reads at once, as the window's poll and a person's click.
    std::pair<bool, std::string> list;
    std::pair<bool, std::string> status;
    std::thread status_read([&] {
      const auto start = Clock::now();
      status = app::invoke("vault_status", "{}");
      status_ms = ms_since(start);
    });
    const auto start = Clock::now();
    list = app::invoke("vault_list", "{}");
    list_ms = ms_since(start);
    status_read.join();
    audit.join();
    if (!list.first) die("vault_list: " + list.second);
    if (!status.first) die("vault_status: " + status.second);
    state.SetIterationTime(std::max(list_ms, status_ms) / 1000.0);
  }
  state.counters["list_ms"] = list_ms;
  state.counters["status_ms"] = status_ms;
  state.counters["audit_ms"] = audit_ms;
  vault::reset_vault_state_for_tests();
}
BENCHMARK(BM_ReadsDuringSlowPush)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
