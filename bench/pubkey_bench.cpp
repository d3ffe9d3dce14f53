// Public-key primitives next to the library operation they build on.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "vault_core/ed25519.hpp"
#include "vault_core/p256.hpp"
#include "vault_core/random.hpp"

using namespace vault_core;

namespace {

const Bytes kMessage(256, 0x5a);

void BM_Ed25519Verify(benchmark::State& state) {
  const SecureBytes seed = *random::bytes(32);
  const Bytes pub = ed25519::public_key(seed.view());
  const Bytes sig = ed25519::sign(seed.view(), kMessage);
  for (auto _ : state) benchmark::DoNotOptimize(ed25519::verify(pub, kMessage, sig));
}
BENCHMARK(BM_Ed25519Verify);

// Floor: libsodium directly.
void BM_Ed25519Verify_Sodium(benchmark::State& state) {
  const SecureBytes seed = *random::bytes(32);
  const Bytes pub = ed25519::public_key(seed.view());
  const Bytes sig = ed25519::sign(seed.view(), kMessage);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        crypto_sign_verify_detached(sig.data(), kMessage.data(), kMessage.size(), pub.data()));
}
BENCHMARK(BM_Ed25519Verify_Sodium);

void BM_P256Verify(benchmark::State& state) {
  const auto key = *p256::SigningKey::generate();
  const auto sig = key.sign(kMessage);
  for (auto _ : state) benchmark::DoNotOptimize(p256::verify(key.public_key(), kMessage, sig));
}
BENCHMARK(BM_P256Verify);

// Floor: OpenSSL verifying with a key object built once.
void BM_P256Verify_OpenSsl(benchmark::State& state) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  Bytes der(80);
  std::size_t len = der.size();
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey);
  EVP_DigestSign(md, der.data(), &len, kMessage.data(), kMessage.size());
  der.resize(len);
  for (auto _ : state) {
    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey);
    benchmark::DoNotOptimize(EVP_DigestVerify(md, der.data(), der.size(), kMessage.data(), kMessage.size()));
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_P256Verify_OpenSsl);

void BM_P256SignRfc6979(benchmark::State& state) {
  const auto key = *p256::SigningKey::generate();
  for (auto _ : state) benchmark::DoNotOptimize(key.sign(kMessage));
}
BENCHMARK(BM_P256SignRfc6979);

// Floor: OpenSSL signing with a random nonce.
void BM_P256Sign_OpenSsl(benchmark::State& state) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  Bytes der(80);
  for (auto _ : state) {
    std::size_t len = der.size();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey);
    benchmark::DoNotOptimize(EVP_DigestSign(md, der.data(), &len, kMessage.data(), kMessage.size()));
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_P256Sign_OpenSsl);

}  // namespace
