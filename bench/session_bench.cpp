// Ingesting 10,000 revisions of 2,000 items written by 3 devices into a fresh
// session, and computing the current items, next to the floor every ingest
// pays on one thread: one P-256 verification and one XChaCha20-Poly1305 open
// per revision.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "bench_login.hpp"
#include "vault_core/aead.hpp"
#include "vault_core/p256.hpp"
#include "vault_core/random.hpp"
#include "vault_core/session.hpp"
#include "vault_core/vault_key.hpp"

using namespace vault_core;

namespace {

constexpr std::size_t kItems = 2000;
constexpr std::size_t kRevisions = 10000;
constexpr std::uint64_t kStart = 1765000000000;

// One data set for the benchmarks below. The constructor seals the envelopes in history order and
// fills `bodies`, `sigs`, `pubs`, `ads` and `item_keys` in step, so index n in each belongs to
// `envelopes[n]`; floor() depends on that.
struct World {
  Keyset keyset = *Keyset::generate();
  AccountPublic account;
  std::vector<SoftwareDeviceKey> keys;
  std::vector<DeviceRecord> records;
  SecureBytes vault_key = *vault_key::new_vault_key();
  vault_key::VaultKeyGrant grant;
  std::vector<Envelope> envelopes;
  // What the floor works on: the same bodies, signatures and sealed payloads.
  std::vector<Bytes> bodies;
  std::vector<p256::Signature> sigs;
  std::vector<p256::PublicKey> device_keys;
  // These point into `device_keys`, which must be complete before the first pointer is taken, as a
  // later push could reallocate it.
  std::vector<const p256::PublicKey*> pubs;
  std::vector<Bytes> ads;
  std::vector<SecureBytes> item_keys;

  World() {
    account.accountId = "acc1";
    account.signPub = keyset.sign_pub();
    account.kemPub = keyset.kem_pub();
    for (const char* id : {"d1", "d2", "d3"}) {
      keys.push_back(*SoftwareDeviceKey::generate(id));
      records.push_back(*DeviceRecord::certify(keyset, id, account.accountId, keys.back().public_key(), "Mac",
                                               "macos", 1));
    }
    for (const DeviceRecord& r : records) device_keys.push_back(*p256::PublicKey::parse(r.publicKey));
    grant = *vault_key::grant(vault_key.view(), "0a0a", 1, account.accountId, account.kemPub, account.accountId,
                              keyset);
    std::vector<std::string> last(kItems);
    std::vector<Item> state(kItems);
    std::vector<SecureBytes> ikeys;
    for (std::size_t i = 0; i < kItems; ++i) ikeys.push_back(*revision::new_item_key());
    std::vector<std::uint64_t> counters(keys.size(), 0);
    for (std::size_t n = 0; n < kRevisions; ++n) {
      const std::size_t i = n % kItems;
      // With three keys this comes to i % 3: n = 0 gives 0, and n = 2000 gives 14001 % 3 = 0
      // again. So neighbouring items come from different devices, while the revisions of one item
      // share a device.
      const std::size_t d = (n * 7 + n / kItems) % keys.size();
      const std::string device = keys[d].device_id();
      const Stamp stamp{kStart + n, 0, device};
      Item& it = state[i];
      bench_support::set_login_fields(it, i, fmt::format("{}-{}", i, n),
                                      fmt::format("Revision {} of this entry.\nSecond line.", n / kItems), stamp);
      // The first revision of an item has no parent and each later one names the one before, so a
      // history is a single chain: item 0 gets n = 0, 2000, 4000, 6000 and 8000.
      Payload p{1, last[i].empty() ? std::vector<std::string>{} : std::vector<std::string>{last[i]}, stamp, false, it};
      const std::string item_id = fmt::format("{:08x}-0000-4000-8000-000000000000", i);
      Envelope e = *revision::seal(
          {"0a0a", item_id, vault_key.view(), ikeys[i].view(), p, 1, ++counters[d]}, keys[d]);
      // This and the lines below read `e` before it is moved into `envelopes`; keep the move last.
      last[i] = e.rev;
      bodies.push_back(e.body());
      sigs.push_back(*p256::parse_der(e.sig));
      pubs.push_back(&device_keys[d]);
      // The associated data has to match what the ciphertext was sealed with, or the bare open in
      // floor() fails.
      ads.push_back(revision::rev_ct_ad(e.vault, e.item, e.device, e.counter, e.epoch));
      item_keys.push_back(ikeys[i]);
      envelopes.push_back(std::move(e));
    }
  }

  // Gives a session that has its devices and grant but no revisions, so each ingest starts from
  // the same point.
  Session fresh() const {
    Session s(account, Keyset::from_seeds(keyset.sign_seed(), keyset.kem_seed(), keyset.backup_seed()));
    s.set_devices(records);
    s.add_grants({grant});
    return s;
  }

  // The floor: bare verifications (keys parsed beforehand) and opens of the same sizes.
  bool floor() const {
    bool ok = true;
    for (std::size_t n = 0; n < envelopes.size(); ++n) {
      // `&=` does not short-circuit, so a revision pays for both steps even after a failure.
      ok &= pubs[n]->verify(bodies[n], sigs[n]);
      auto plain = aead::open(item_keys[n].view(), envelopes[n].ct, ads[n]);
      ok &= plain.has_value();
      benchmark::DoNotOptimize(plain);
    }
    return ok;
  }
};

const World& world() {
  static const World w;
  return w;
}

void BM_Floor(benchmark::State& state) {
  const World& w = world();
  for (auto _ : state)
    if (!w.floor()) state.SkipWithError("floor failed");
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// CPU time of the whole process (every thread), in ms.
double process_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Argument: the most threads ingest may use (0: the default). "all_cpu_ms"
// is the CPU time of every thread per ingest: on a loaded machine the wall
// time cannot show the spread, this shows what it costs.
void BM_SessionIngest(benchmark::State& state) {
  const World& w = world();
  double all_cpu = 0;
  for (auto _ : state) {
    // Building the session, copying the envelopes and destroying the session stay off the timer.
    // The copy is needed because ingest() is handed the vector by move and the next pass needs the
    // envelopes again.
    state.PauseTiming();
    Session s = w.fresh();
    s.set_ingest_threads({.max = static_cast<std::size_t>(state.range(0))});
    std::vector<Envelope> envelopes = w.envelopes;
    const double before = process_cpu_ms();
    state.ResumeTiming();
    if (!s.ingest(std::move(envelopes)).empty()) state.SkipWithError("refused");
    state.PauseTiming();
    // Taken before the session is destroyed, so the teardown does not count as ingest.
    all_cpu += process_cpu_ms() - before;
    { Session gone = std::move(s); }
    state.ResumeTiming();
  }
  state.counters["all_cpu_ms"] = all_cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SessionIngest)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0);

// Batches of a few to a few hundred envelopes, one thread against eight:
// where spreading starts to pay.
// Arguments: batch size, threads.
void BM_IngestBatch(benchmark::State& state) {
  const World& w = world();
  const auto size = static_cast<std::ptrdiff_t>(state.range(0));
  std::size_t offset = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Session s = w.fresh();
    s.set_ingest_threads({static_cast<std::size_t>(state.range(1)), 0});
    std::vector<Envelope> batch(w.envelopes.begin() + static_cast<std::ptrdiff_t>(offset),
                                      w.envelopes.begin() + static_cast<std::ptrdiff_t>(offset) + size);
    // The batch window slides on so that passes see different envelopes. The modulus 9,488 keeps
    // the offset at 9,487 or less, so even a batch of 512 ends within the 10,000; a larger batch
    // size needs a larger margin. With size 64, offset 9,472 wraps to 48.
    offset = (offset + static_cast<std::size_t>(size)) % (kRevisions - 512);
    state.ResumeTiming();
    if (!s.ingest(std::move(batch)).empty()) state.SkipWithError("refused");
    state.PauseTiming();
    { Session gone = std::move(s); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IngestBatch)->Unit(benchmark::kMicrosecond)->ArgsProduct({{4, 16, 64, 128, 256, 512}, {1, 8}});

void BM_SessionItems(benchmark::State& state) {
  const World& w = world();
  // One session ingests once, before the loop, so the passes ask an unchanged session again and
  // again. BM_IngestOverFloor instead asks each fresh session once.
  Session s = w.fresh();
  s.ingest(w.envelopes);
  for (auto _ : state) {
    auto items = s.items("0a0a");
    if (items.size() != kItems) state.SkipWithError("wrong item count");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_SessionItems)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Both measured back to back in each round; the counters give the ratio,
// the threads ingest used, the machine's hardware threads and its load.
void BM_IngestOverFloor(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  // Nothing is paused here, so the benchmark's own time also covers building the session and
  // copying the envelopes. The counters come from the clock readings and leave that out.
  const World& w = world();
  double floor_ms = 0, ingest_ms = 0, items_ms = 0;
  for (auto _ : state) {
    Session s = w.fresh();
    std::vector<Envelope> envelopes = w.envelopes;
    const auto t0 = clock::now();
    w.floor();
    const auto t1 = clock::now();
    s.ingest(std::move(envelopes));
    const auto t2 = clock::now();
    auto items = s.items("0a0a");
    const auto t3 = clock::now();
    benchmark::DoNotOptimize(items);
    floor_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    ingest_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    items_ms += std::chrono::duration<double, std::milli>(t3 - t2).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floor_ms / n;
  state.counters["ingest_ms"] = ingest_ms / n;
  state.counters["items_ms"] = items_ms / n;
  // A ratio of the sums, not a mean of the ratios of each round: 300 ms of ingest over 200 ms of
  // floor gives 1.5.
  state.counters["ingest_ratio"] = ingest_ms / floor_ms;
  state.counters["ingest_items_ratio"] = (ingest_ms + items_ms) / floor_ms;
  // Worked out from the hardware, not read back from the session. hardware_concurrency() may
  // return 0 when the count is unknown, hence the minimum of 1.
  state.counters["threads"] = static_cast<double>(
      std::min<std::size_t>(std::max(std::thread::hardware_concurrency(), 1u), session::kMaxIngestThreads));
  state.counters["cores"] = std::thread::hardware_concurrency();
  double load[1] = {0};
  // The counter is left out when the system gives no load average.
  if (getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}
BENCHMARK(BM_IngestOverFloor)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
