// Unlock to list through the app: opening a vault of 10,000 items written by
// 3 devices, kept on a server of the development agent (its state pulled over
// the agent link, ingested, the other places read), then one item row per
// item. The password hashing is excluded: opening starts from the keys.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_login.hpp"
#include "bench_world.hpp"
#include "vault/state/device_key.hpp"
#include "vault/items/item_rows.hpp"
#include "vault/account/open.hpp"
#include "vault/records/sync.hpp"
#include "vault_core/revision.hpp"
#include "vault_core/vault_key.hpp"

namespace {

using namespace vault_core;

// Times opening a vault from its keys up to the finished list text. The setup plays the part of
// three devices: it certifies them, registers account, grant and devices with an agent world,
// pushes one sealed revision per item and then serves the world on a socket. The benchmark opens
// the account from the device file and keys the setup leaves behind, again in each iteration, and
// checks the number of rows at the end.
constexpr std::size_t kItems = 10000;
constexpr std::string_view kVault = "0a0a";
constexpr std::uint64_t kStart = 1765000000000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

struct Setup {
  bench_support::BenchWorld agent{"/tmp/open-vault-bench-XXXXXX"};
  Keyset keyset = *Keyset::generate();
  SecureBytes auk = SecureBytes(32, 7);
  vault::records::DeviceFile file;

  // HOME is redirected before the device key is made, so paths derived from it fall inside the
  // temporary folder, which BenchWorld deletes at the end.
  Setup() {
    ::setenv("HOME", agent.dir.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");

    const std::string account = "acc1";
    AccountPublic pub;
    pub.accountId = account;
    pub.signPub = keyset.sign_pub();
    pub.kemPub = keyset.kem_pub();

    // This computer's key ("d1", sealed in the device file) and two others.
    auto own = vault::state::create_device_key("d1", auk.view(), account);
    if (!own) die(own.error());
    std::vector<SoftwareDeviceKey> others;
    for (const char* id : {"d2", "d3"}) others.push_back(*SoftwareDeviceKey::generate(id));
    std::vector<DeviceRecord> records;
    records.push_back(*DeviceRecord::certify(keyset, "d1", account, own->publicKey, "Mac", "linux", 1));
    for (auto& k : others) records.push_back(*DeviceRecord::certify(keyset, k.device_id(), account, k.public_key(), "Mac", "linux", 1));

    const SecureBytes vault_key = *vault_key::new_vault_key();
    auto grant = vault_key::grant(vault_key.view(), std::string(kVault), 1, account, keyset.kem_pub(), account, keyset);
    // The account goes in first, together with the device at index 0. The loop below starts at 1
    // because only the other two are still to be added.
    request({{"type", "vault_account_put"},
             {"account", vault::records::account_public_to_value(pub)},
             {"device", vault::records::device_record_to_value(records[0])},
             {"grants", vault::Json::array({vault::records::vault_key_grant_to_value(*grant)})}});
    for (std::size_t d = 1; d < records.size(); ++d) {
      request({{"type", "vault_device_put"}, {"device", vault::records::device_record_to_value(records[d])}});
    }

    // Holds pointers into `own` and `others`, so `others` must not grow from here on; a
    // reallocation would leave them dangling.
    std::vector<DeviceSigner*> signers = {&own->key, &others[0], &others[1]};
    // Each device counts its own revisions. Item 4, for example, is signed by d2 (4 % 3 = 1) with
    // counter 2, after item 1 took counter 1.
    std::vector<std::uint64_t> counters(signers.size(), 0);
    std::vector<vault::Json> batch;
    for (std::size_t i = 0; i < kItems; ++i) {
      const std::size_t d = i % signers.size();
      const Stamp stamp{kStart + i, 0, signers[d]->device_id()};
      Item it;
      bench_support::set_login_fields(it, i, std::to_string(i), "Kept for the benchmark.\nSecond line.", stamp);
      // The parent list is empty because each item has just this one revision; nothing here needs
      // merging.
      const Payload p{1, {}, stamp, false, std::move(it)};
      const SecureBytes item_key = *revision::new_item_key();
      const std::string item_id = fmt::format("{:08x}-0000-4000-8000-000000000000", i);
      auto e = revision::seal({std::string(kVault), item_id, vault_key.view(), item_key.view(), p, 1, ++counters[d]},
                              *signers[d]);
      if (!e) die(e.error().text());
      batch.push_back(vault::records::envelope_to_value(*e));
      if (batch.size() == 1000) agent.flush("dev", batch);
    }
    // Sends a last batch of fewer than 1,000. With 10,000 items the batch is already empty and the
    // call returns at once.
    agent.flush("dev", batch);

    // The grant is not put into this file; the setup gave it only to the server, in the account
    // request.
    file.account = pub;
    file.deviceId = "d1";
    file.record = records[0];
    file.key = own->form;
    file.homeServer = "dev";

    // Served only once everything is stored, so the first opening already finds the whole vault.
    agent.serve();
  }
  void request(const vault::Json& frame) {
    const auto r = agent.world->handle("POST", "/api/vault/request", {{"serverId", "dev"}, {"frame", frame}});
    // A reply with status 200 can still carry an error in its body, so both are checked. The world
    // is called directly, which works before the socket exists.
    if (r.status != 200 || (r.body.is_object() && r.body.contains("error"))) die("request: " + r.body.dump());
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_OpenVaultToList(benchmark::State& state) {
  Setup& s = setup();
  std::size_t rows = 0;
  for (auto _ : state) {
    // Passes a fresh copy of the unlock key, so the one in the setup remains for the next
    // iteration.
    auto opened = vault::account::open_unlocked_vault(s.file, s.keyset, SecureBytes(s.auk.view()));
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      break;
    }
    std::string list = vault::items::item_list_text(opened->session(), &rows);
    benchmark::DoNotOptimize(list);
    // The opened account is moved into a scope of its own and destroyed while the clock is
    // stopped, so tearing down 10,000 items does not count as opening time.
    state.PauseTiming();
    { auto gone = std::move(*opened); }
    state.ResumeTiming();
  }
  // Every item must have become a row; otherwise a partly opened vault would show up as a good
  // time.
  if (rows != kItems) state.SkipWithError(fmt::format("{} rows", rows).c_str());
  state.counters["items"] = static_cast<double>(rows);
}
BENCHMARK(BM_OpenVaultToList)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
