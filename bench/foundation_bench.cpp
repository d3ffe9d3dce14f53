// Password hashing with the recommended parameters, and sealing of 4 KiB.
#include <benchmark/benchmark.h>

#include "vault_core/aead.hpp"
#include "vault_core/kdf.hpp"

using namespace vault_core;

// Times the key derivation a password unlock pays for, then authenticated encryption and
// decryption of a small block. Inputs are fixed bytes prepared before each loop, so only the
// cryptographic call and the release of its result are timed.
static void BM_DeriveAukRecommended(benchmark::State& state) {
  auto params = KdfParams::recommended();
  if (!params) {
    state.SkipWithError("no random");
    return;
  }
  const Bytes secret_key(16, 7);
  for (auto _ : state) {
    // The span has a fixed extent of 16, so the buffer behind it must hold at least that many
    // bytes.
    auto auk = kdf::derive_auk("correct horse battery staple", std::span<const std::uint8_t, 16>(secret_key.data(), 16),
                               "3f2c1e0a-8b7d-4c6e-9f10-a1b2c3d4e5f6", *params);
    benchmark::DoNotOptimize(auk);
  }
}
// Wall time also covers work done on other threads, which the main thread's CPU time would miss.
BENCHMARK(BM_DeriveAukRecommended)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_AeadSeal4KiB(benchmark::State& state) {
  const Bytes key(32, 1), plain(4096, 2), ad(64, 3);
  for (auto _ : state) {
    auto sealed = aead::seal(key, plain, ad);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_AeadSeal4KiB);

static void BM_AeadOpen4KiB(benchmark::State& state) {
  const Bytes key(32, 1), plain(4096, 2), ad(64, 3);
  // Sealed once up front, so the loop times opening alone.
  const Bytes sealed = *aead::seal(key, plain, ad);
  for (auto _ : state) {
    auto opened = aead::open(key, sealed, ad);
    benchmark::DoNotOptimize(opened);
  }
  // Counts plaintext only; the additional data and the sealing overhead are left out.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_AeadOpen4KiB);
