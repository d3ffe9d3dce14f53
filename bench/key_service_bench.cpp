// Owner unlock through the key service (swtpm behind it, the real polkitd on
// a private system bus, activated as it is on a desktop) next to the plain
// file key store: the key store's part of one owner unlock (the owner key
// looked up, the unlock key opened after the owner check). The device key no
// longer touches the TPM: signatures and imports cost the same with and
// without one (tpm_bench's software rows). Needs root (polkitd, activation).
// Argument 1: the key service; 0: the file key store.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "../vault-native/tests/spawned.hpp"
#include "../vault-native/tests/swtpm.hpp"
#include "owner_key.hpp"
#include "vault_native/backends.hpp"
#include "vault_native/enclave.hpp"

namespace {

namespace fs = std::filesystem;
namespace native = vault_native;
using vault_core::Bytes;

constexpr std::string_view kOwnerName = "com.telvar.vault.bench.owner";

struct Setup {
  std::unique_ptr<native::test_support::Swtpm> tpm;
  std::unique_ptr<native::test_support::Spawned> bus;
  std::string error;
  std::shared_ptr<native::EnclaveBackend> service;
  std::shared_ptr<native::EnclaveBackend> files;
  fs::path dir;
};

Setup& setup() {
  static Setup s = [] {
    Setup out;
    char tmpl[] = "/tmp/key-service-bench-XXXXXX";
    out.dir = ::mkdtemp(tmpl);
    out.files = native::backends::software_key_store(out.dir / "file-keys");
    if (getuid() != 0) {
      out.error = "needs root";
      return out;
    }
    out.tpm = native::test_support::Swtpm::start(out.error);
    if (!out.tpm) return out;
    out.bus = native::test_support::Spawned::start(
        {"bash", std::string(VAULT_SOURCE_DIR) + "/vault-native/tests/polkit_bus.sh", KEY_SERVICE, out.tpm->tcti()},
        out.error, false);
    if (!out.bus || !out.bus->wait_for("READY")) {
      out.error = "no private bus: " + (out.bus ? out.bus->seen : out.error);
      return out;
    }
    out.service = native::backends::key_service_store(out.bus->var("POLKIT_TEST_BUS"));
    return out;
  }();
  return s;
}

void BM_OwnerUnlockKeyStore(benchmark::State& state) {
  auto& s = setup();
  auto store = state.range(0) == 1 ? s.service : s.files;
  if (!store) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  auto made = store->generate(kOwnerName, native::EnclaveAccess::UserPresence, true);
  if (!made || !store->adopt(**made, kOwnerName)) {
    state.SkipWithError("could not make the owner key");
    return;
  }
  const Bytes auk(32, 7);
  auto sealed = (*made)->encrypt(auk);
  if (!sealed) std::abort();
  // The file store asks the owner verifier itself; a confirmed context stands in for it.
  native::LAContext context;
  context.mark_authenticated();
  for (auto _ : state) {
    if (auto failed = bench_support::open_with_owner_key(*store, kOwnerName, context, *sealed); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
  }
}
BENCHMARK(BM_OwnerUnlockKeyStore)->ArgName("service")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
