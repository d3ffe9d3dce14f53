// Backup encryption and decryption of 10,000 items. The JSON and age work is
// measured at work factor 1 (scrypt all but free); scrypt itself is measured
// on its own at the app's work factor.
#include <benchmark/benchmark.h>

#include <string>

#include "vault_core/backup.hpp"

using namespace vault_core;

namespace {

// Measures backup files from both ends: sealing and opening a large one with scrypt made cheap,
// and deriving the file key alone at full cost. The encrypt and decrypt benchmarks share one
// backup, built on first use and never changed afterwards, so its construction stays out of the
// timed loops.
constexpr const char* kPass = "benchmark passphrase";

const BackupFile& ten_thousand() {
  static const BackupFile f = [] {
    BackupFile out;
    out.accountId = "account";
    out.exportedAt = 1'800'000'000'000;
    for (int i = 0; i < 10'000; ++i) {
      BackupItem it;
      it.vault = "vault-" + std::to_string(i % 3);
      it.id = "item-" + std::to_string(i);
      it.kind = item::Kind::Login;
      it.fields["title"] = {SecureString("Site " + std::to_string(i)), item::FieldKind::Text};
      it.fields["username"] = {SecureString("user" + std::to_string(i) + "@example.com"), item::FieldKind::Text};
      // The multiplier spreads the digits while keeping every password different: item 2 gets
      // "pw-15838-Xq!z".
      it.fields["password"] = {SecureString("pw-" + std::to_string(i * 7919) + "-Xq!z"), item::FieldKind::Secret};
      it.fields["urls"] = {SecureString("https://site" + std::to_string(i) + ".example.com/"), item::FieldKind::Url};
      // Every fifth item has one old password, which makes 2,000 history entries in all.
      if (i % 5 == 0) it.history.push_back({"password", SecureString("old"), {1'700'000'000'000, 1, "device"}});
      out.items.push_back(std::move(it));
    }
    return out;
  }();
  return f;
}

void BM_BackupEncrypt10k(benchmark::State& state) {
  const auto& f = ten_thousand();
  std::size_t size = 0;
  for (auto _ : state) {
    auto sealed = backup::encrypt_with_work_factor(f, kPass, 1);
    if (!sealed) state.SkipWithError("encrypt failed");
    size = sealed->size();
    benchmark::DoNotOptimize(sealed);
  }
  state.counters["file_bytes"] = static_cast<double>(size);
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_BackupEncrypt10k)->Unit(benchmark::kMillisecond);

void BM_BackupDecrypt10k(benchmark::State& state) {
  // Sealed once before the loop, so only decryption is timed. decrypt is given no work factor, as
  // an age file carries it in its scrypt header.
  const auto sealed = backup::encrypt_with_work_factor(ten_thousand(), kPass, 1);
  for (auto _ : state) {
    auto f = backup::decrypt(*sealed, kPass);
    // The count is checked too, so a result with items lost does not pass as a fast one.
    if (!f || f->items.size() != 10'000) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_BackupDecrypt10k)->Unit(benchmark::kMillisecond);

// One scrypt unwrap at the app's work factor (18: 256 MiB).
void BM_ScryptUnwrapAppWorkFactor(benchmark::State& state) {
  // The body is a single byte and the header is parsed up front, which leaves the loop with
  // nothing but the key derivation and the unwrapping of the file key.
  const auto file = backup::age::encrypt(as_bytes("x"), kPass, backup::kWorkFactor);
  const auto header = backup::age::parse_header(*file);
  for (auto _ : state) {
    // The last argument is the highest work factor accepted, not the one used; that comes from the
    // header. With scrypt's block size of 8, 2^18 blocks of 1 KiB make the 256 MiB.
    auto key = backup::age::unwrap_scrypt(*header, kPass, backup::kMaxWorkFactor);
    if (!key) state.SkipWithError("unwrap failed");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_ScryptUnwrapAppWorkFactor)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
