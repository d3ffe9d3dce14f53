// Device keys in a TPM (swtpm on loopback) next to the software path: the key
// operations of one owner unlock, one device signature, and the CSV import of
// 1,000 logins whose every revision the device key signs.
// Argument 1: the TPM; 0: the software path (the file key store for the owner
// unlock, the sealed software device key for signing and import).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <string>

#include "../vault-native/tests/swtpm.hpp"
#include "bench_account.hpp"
#include "owner_key.hpp"
#include "quick_agent.hpp"
#include "vault/state/data_dirs.hpp"
#include "vault/state/state.hpp"
#include "vault/sync/save.hpp"
#include "vault_core/import.hpp"
#include "vault_core/vault_key.hpp"
#include "vault_native/backends.hpp"
#include "vault_native/enclave.hpp"

namespace {

namespace fs = std::filesystem;
namespace native = vault_native;
using vault_core::Bytes;

constexpr std::string_view kSignName = "com.telvar.vault.bench.sign";
constexpr std::string_view kOwnerName = "com.telvar.vault.bench.owner";

struct Stores {
  std::unique_ptr<native::test_support::Swtpm> tpm;
  std::string error;
  std::shared_ptr<native::EnclaveBackend> in_tpm;
  std::shared_ptr<native::EnclaveBackend> in_files;
};

Stores& stores() {
  static Stores s = [] {
    static bench_support::QuickAgent agent("/tmp/tpm-bench-XXXXXX");
    ::setenv("TSS2_LOG", "all+none", 0);
    Stores out;
    out.tpm = native::test_support::Swtpm::start(out.error);
    auto write = [](const fs::path& path, vault_core::ByteView bytes) -> native::Result<void> {
      if (auto w = vault::state::write_file_atomic(path, vault_core::as_text(bytes)); !w) {
        return native::fail(native::Error::failed(w.error()));
      }
      return {};
    };
    fs::create_directories(agent.dir() / "tpm-keys");
    if (out.tpm) out.in_tpm = native::backends::tpm_key_store(out.tpm->tcti(), agent.dir() / "tpm-keys", write);
    out.in_files = native::backends::software_key_store(agent.dir() / "file-keys");
    return out;
  }();
  return s;
}

std::shared_ptr<native::EnclaveBackend> store_for(benchmark::State& state) {
  auto& s = stores();
  if (state.range(0) == 0) return s.in_files;
  if (!s.tpm) state.SkipWithError(("no swtpm: " + s.error).c_str());
  return s.in_tpm;
}

// A key made and adopted under `name` in `store`.
std::shared_ptr<native::EnclaveKeyRef> make_key(native::EnclaveBackend& store, std::string_view name,
                                                 native::EnclaveAccess access) {
  auto made = store.generate(name, access, true);
  if (!made || !store.adopt(**made, name)) std::abort();
  return *made;
}

// What an owner unlock asks of the key store after the owner check: the owner
// key looked up with the check's context, the unlock key decrypted, and the
// device signing key looked up.
void BM_OwnerUnlockKeyOps(benchmark::State& state) {
  auto store = store_for(state);
  if (!store) return;
  (void)make_key(*store, kSignName, native::EnclaveAccess::PrivateKeyUsage);
  auto owner = make_key(*store, kOwnerName, native::EnclaveAccess::UserPresence);
  const Bytes auk(32, 7);
  auto sealed = owner->encrypt(auk);
  if (!sealed) std::abort();
  for (auto _ : state) {
    native::LAContext context;
    context.mark_authenticated();
    if (auto failed = bench_support::open_with_owner_key(*store, kOwnerName, context, *sealed); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
    auto sign = store->find(kSignName, std::nullopt);
    if (!sign || !*sign) {
      state.SkipWithError("no signing key");
      break;
    }
  }
}
BENCHMARK(BM_OwnerUnlockKeyOps)->ArgName("tpm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The device key revisions are signed with, and its public key: a key in the
// TPM, or the software key.
std::optional<std::pair<vault::state::OpenedDeviceKey, Bytes>> device_key(benchmark::State& state) {
  if (state.range(0) == 0) {
    auto soft = *vault_core::SoftwareDeviceKey::generate("de-1");
    Bytes pub = soft.public_key();
    return std::pair{vault::state::OpenedDeviceKey(std::move(soft)), std::move(pub)};
  }
  auto store = store_for(state);
  if (!store) return std::nullopt;
  auto made = make_key(*store, kSignName, native::EnclaveAccess::PrivateKeyUsage);
  Bytes pub = *made->public_key_sec1();
  return std::pair{vault::state::OpenedDeviceKey(vault::state::OpenedDeviceKey::Platform{"de-1", native::EnclaveKey(made)}),
                   std::move(pub)};
}

void BM_DeviceSignature(benchmark::State& state) {
  auto made = device_key(state);
  if (!made) return;
  auto& key = made->first;
  const Bytes revision(600, 0x5a);  // about one sealed login's signed bytes
  for (auto _ : state) {
    auto signature = key.sign(revision);
    if (!signature) {
      state.SkipWithError(signature.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_DeviceSignature)->ArgName("tpm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string export_text(int round) {
  std::string t = "name,url,username,password,note\r\n";
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(round) + "-" + std::to_string(i);
    t += "Site " + n + ",https://site" + n + ".example.com/login,user" + n + "@example.com,pw-" + n + ",\r\n";
  }
  return t;
}

void BM_ImportCsv1000Logins(benchmark::State& state) {
  (void)stores();  // the agent the pushes go to
  auto made = device_key(state);
  if (!made) return;
  auto& [key, pub] = *made;
  vault::state::UnlockedVault v = bench_support::one_vault_account(std::move(key), pub);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string text = export_text(++round);
    state.ResumeTiming();
    auto read = vault_core::import::csv(text);
    if (!read) {
      state.SkipWithError(read.error().text().c_str());
      break;
    }
    auto imported = vault::sync::import_items(v, read->drafts);
    if (!imported || (*imported)["imported"] != 1000) {
      state.SkipWithError(imported ? imported->dump().c_str() : imported.error().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ImportCsv1000Logins)
    ->ArgName("tpm")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
