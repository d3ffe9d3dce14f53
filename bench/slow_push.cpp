// The window's reads while a push or a refresh poll waits on a slow place. An
// audit record of a shared vault is pushed to server "s1", whose push answer
// the development agent holds back 10 s; or the refresh poll reads the copy
// kept at server "s2", whose state answer it holds back 10 s. Meanwhile
// `vault_list` and `vault_status` go through the dispatcher. Reported in ms:
// each read's answer time and the audit's or the refresh's.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
  const auto keyset = v.keys().keyset();
  const auto& me = v.device().account;
  using vault_core::membership::Member;
  using vault_core::membership::Role;
  auto list = vault_core::Membership::sign(
      "5e", 1, 1, me.accountId,
      {Member{me.accountId, Role::Owner, me.signPub, me.kemPub, "Me", {}},
       Member{"acct-2", Role::Editor, other.sign_pub(), other.kem_pub(), "Bo", {}}},
      {}, false, keyset);
  if (!list) die(list.error().text());
  if (!v.set_membership(*list, me.signPub)) die("membership");
  if (auto sent = vault::state::agent_server_send("s1", test_support::account_put_frame(v)); !sent) die(sent.error().text);
  vault::state::install_unlocked_vault(std::move(v));
}

// Both reads at once, as the window's poll and a person's click, while a
// slow place is waited on; the iteration time is the slower read.
void time_reads(benchmark::State& state, double& list_ms, double& status_ms) {
  std::pair<bool, std::string> status;
  std::thread status_read([&] {
    const auto start = Clock::now();
    status = app::invoke("vault_status", "{}");
    status_ms = ms_since(start);
  });
  const auto start = Clock::now();
  const auto list = app::invoke("vault_list", "{}");
  list_ms = ms_since(start);
  status_read.join();
  if (!list.first) die("vault_list: " + list.second);
  if (!status.first) die("vault_status: " + status.second);
  state.SetIterationTime(std::max(list_ms, status_ms) / 1000.0);
}

// Times the window's reads while `command` waits on the slow place `fault`
// makes; the counters are each read's time and the command's, as `waited`.
void reads_while(benchmark::State& state, const char* dir, void (*install)(bench_support::BenchWorld&),
                 const Json& fault, const char* command, const Json& args, const char* waited) {
  bench_support::BenchWorld agent{dir};
  ::setenv("HOME", agent.dir.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  agent.serve();
  install(agent);
  double list_ms = 0;
  double status_ms = 0;
  double command_ms = 0;
  for (auto _ : state) {
    agent.world->control(fault);
    const auto start = Clock::now();
    std::thread aside([&] {
      auto [ok, text] = app::invoke(command, args.dump());
      if (!ok) die(std::string(command) + ": " + text);
      command_ms = ms_since(start);
    });
    // The slow request is on its way and waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    time_reads(state, list_ms, status_ms);
    aside.join();
  }
  state.counters["list_ms"] = list_ms;
  state.counters["status_ms"] = status_ms;
  state.counters[waited] = command_ms;
  vault::state::reset_vault_state_for_tests();
}

void BM_ReadsDuringSlowPush(benchmark::State& state) {
  reads_while(state, "/tmp/slow-push-bench-XXXXXX", install_shared_vault,
              {{"op", "fault_add"}, {"path", "/api/vault/push"}, {"kind", "slow"}, {"delayMs", kPushDelayMs}, {"times", 1}},
              "vault_audit", {{"vault", "5e"}, {"item", "it-1"}, {"action", "copy"}, {"field", "password"}}, "audit_ms");
}
BENCHMARK(BM_ReadsDuringSlowPush)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Server "s1" keeps the account, "s2" a copy of vault "a1" beside it.
void install_vault_at_two_places(bench_support::BenchWorld& agent) {
  agent.world->control({{"op", "server_put"}, {"id", "s1"}, {"url", "https://one.test"}, {"label", "One"},
                        {"connected", true}});
  agent.world->control({{"op", "server_put"}, {"id", "s2"}, {"url", "https://two.test"}, {"label", "Two"},
                        {"connected", true}});
  auto v = test_support::make_vault("s1");
  test_support::add_vault(v, "a1", "Personal", std::vector<std::string>{"https://one.test", "https://two.test"});
  for (const char* server : {"s1", "s2"}) {
    if (auto sent = vault::state::agent_server_send(server, test_support::account_put_frame(v)); !sent) die(sent.error().text);
  }
  vault::state::install_unlocked_vault(std::move(v));
}

void BM_ReadsDuringSlowRefresh(benchmark::State& state) {
  // The poll's first state read is the home server's, the second the copy at s2.
  reads_while(state, "/tmp/slow-refresh-bench-XXXXXX", install_vault_at_two_places,
              {{"op", "fault_add"}, {"path", "/api/vault/state"}, {"kind", "slow"}, {"delayMs", kPushDelayMs},
               {"skip", 1}, {"times", 1}},
              "vault_refresh", Json::object(), "refresh_ms");
}
BENCHMARK(BM_ReadsDuringSlowRefresh)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
