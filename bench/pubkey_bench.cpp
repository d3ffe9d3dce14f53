// Public-key primitives next to the library operation they build on.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "vault_core/ed25519.hpp"
#include "vault_core/mlkem.hpp"
#include "vault_core/p256.hpp"
#include "vault_core/random.hpp"
#include "vault_core/xwing.hpp"

using namespace vault_core;

namespace {

// Shared by the signature benches, so their figures compare at one message length. SHA-256 over
// these 256 bytes takes five compressions: four 64-byte blocks of message and one of padding.
const Bytes kMessage(256, 0x5a);

// Key and signature are made before the loop, so only the verification is timed. DoNotOptimize
// keeps the compiler from dropping a call whose result goes unused.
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
  // The inputs come from the same vault_core calls as in the bench above, so the two figures
  // differ by what ed25519::verify adds around the library call.
  for (auto _ : state)
    benchmark::DoNotOptimize(
        crypto_sign_verify_detached(sig.data(), kMessage.data(), kMessage.size(), pub.data()));
}
BENCHMARK(BM_Ed25519Verify_Sodium);

void BM_P256Verify(benchmark::State& state) {
  const auto key = *p256::SigningKey::generate();
  const auto sig = key.sign(kMessage);
  // The key is passed in its encoded form, and key.public_key() is called inside the loop, so both
  // count towards the figure. The parsed-key bench below leaves them out.
  for (auto _ : state) benchmark::DoNotOptimize(p256::verify(key.public_key(), kMessage, sig));
}
BENCHMARK(BM_P256Verify);

// With the key parsed once, as an unlock checks revisions: one thread, and
// several at once on one key (the ingest's threads).
void BM_P256VerifyParsedKey(benchmark::State& state) {
  // Each benchmark thread runs this function. Function-local statics are initialised once, with
  // the other threads waiting, so all six verify against the same parsed object and share its
  // memory.
  static const auto key = *p256::SigningKey::generate();
  static const auto sig = key.sign(kMessage);
  static const auto parsed = *p256::PublicKey::parse(key.public_key());
  for (auto _ : state) benchmark::DoNotOptimize(parsed.verify(kMessage, sig));
}
// Wall time instead of processor time, so that any waiting of the threads on each other shows in
// the figure.
BENCHMARK(BM_P256VerifyParsedKey)->Threads(1)->Threads(6)->UseRealTime();

// Floor: OpenSSL verifying with a key object built once.
void BM_P256Verify_OpenSsl(benchmark::State& state) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Room for the longest DER signature on P-256: two integers of up to 33 bytes with 2-byte
  // headers, inside a 2-byte sequence header, make 72.
  Bytes der(80);
  std::size_t len = der.size();
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey);
  EVP_DigestSign(md, der.data(), &len, kMessage.data(), kMessage.size());
  // EVP_DigestSign has set len to the length actually written. The verification needs exactly
  // those bytes, without the unused tail.
  der.resize(len);
  for (auto _ : state) {
    // Each pass starts a new operation on the same context, so this set-up is timed, while
    // building the key object is not.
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
    // len goes in as the room available and comes back as the signature's length, so it is set
    // again for each pass. Left at, say, 70, it would offer too little room for a 72-byte
    // signature.
    std::size_t len = der.size();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey);
    benchmark::DoNotOptimize(EVP_DigestSign(md, der.data(), &len, kMessage.data(), kMessage.size()));
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_P256Sign_OpenSsl);

// ---- ML-KEM-768 and X-Wing; neither library here has them, so the floor is
// X25519, the classical half of X-Wing.

void BM_MlKem768KeyGen(benchmark::State& state) {
  // Both 32-byte seeds of the key generation are drawn once and passed in, which keeps the random
  // generator out of the timing.
  const SecureBytes dz = *random::bytes(64);
  for (auto _ : state)
    benchmark::DoNotOptimize(mlkem::keygen_internal(dz.view().first(32), dz.view().subspan(32)));
}
BENCHMARK(BM_MlKem768KeyGen);

void BM_MlKem768Encaps(benchmark::State& state) {
  const auto kp = *mlkem::keygen();
  // Fixed input in place of fresh randomness, for the same reason as in the key generation bench.
  const SecureBytes m = *random::bytes(32);
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::encaps_internal(kp.encaps_key, m.view()));
}
BENCHMARK(BM_MlKem768Encaps);

void BM_MlKem768Decaps(benchmark::State& state) {
  const auto kp = *mlkem::keygen();
  const auto enc = *mlkem::encaps(kp.encaps_key);
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::decaps(kp.decaps_key.view(), enc.ciphertext));
}
BENCHMARK(BM_MlKem768Decaps);

// Floor: one X25519 scalar multiplication (libsodium).
void BM_X25519_Sodium(benchmark::State& state) {
  // A negative result alone means failure: sodium_init returns 1 when the library was already
  // initialised, as on a repeated run. After SkipWithError the timed loop makes no passes.
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const SecureBytes sk = *random::bytes(32);
  Bytes pub(32), out(32);
  // The peer's secret is a temporary that lives until the end of this statement, long enough for
  // the call. Only its public key is needed afterwards.
  crypto_scalarmult_base(pub.data(), (*random::bytes(32)).data());
  for (auto _ : state) benchmark::DoNotOptimize(crypto_scalarmult(out.data(), sk.data(), pub.data()));
}
BENCHMARK(BM_X25519_Sodium);

// Floor: one X25519 key agreement through OpenSSL's EVP interface.
void BM_X25519_OpenSsl(benchmark::State& state) {
  EVP_PKEY* mine = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  EVP_PKEY* peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  Bytes out(32);
  for (auto _ : state) {
    // The context is made, given its peer and freed in each pass, so the figure covers a whole
    // agreement with ready key objects. The order is fixed: init, then peer, then derive.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
    std::size_t len = out.size();
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    benchmark::DoNotOptimize(EVP_PKEY_derive(ctx, out.data(), &len));
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(mine);
  EVP_PKEY_free(peer);
}
BENCHMARK(BM_X25519_OpenSsl);

// Floor for X-Wing encapsulation: the X25519 share plus the key agreement.
void BM_X25519Ephemeral_Sodium(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const SecureBytes esk = *random::bytes(32);
  Bytes pub(32), share(32), out(32);
  crypto_scalarmult_base(pub.data(), (*random::bytes(32)).data());
  for (auto _ : state) {
    // Two scalar multiplications per pass, one on the base point for the share to send and one on
    // the peer's key for the secret.
    crypto_scalarmult_base(share.data(), esk.data());
    benchmark::DoNotOptimize(crypto_scalarmult(out.data(), esk.data(), pub.data()));
  }
}
BENCHMARK(BM_X25519Ephemeral_Sodium);

void BM_XWingEncaps(benchmark::State& state) {
  const Bytes pk = xwing::public_key((*random::bytes(32)).view());
  // 64 bytes cover both halves of X-Wing: 32 for the ML-KEM encapsulation and 32 for the ephemeral
  // X25519 secret.
  const SecureBytes eseed = *random::bytes(64);
  for (auto _ : state) benchmark::DoNotOptimize(xwing::encapsulate_derand(pk, eseed.view()));
}
BENCHMARK(BM_XWingEncaps);

void BM_XWingDecaps(benchmark::State& state) {
  // Built once from the seed, so the expansion is not timed here. The difference from the seed
  // bench below shows what holding this object saves per decapsulation.
  const xwing::DecapsulationKey key((*random::bytes(32)).view());
  const auto enc = *xwing::encapsulate(key.public_key());
  for (auto _ : state) benchmark::DoNotOptimize(key.decapsulate(enc.ciphertext));
}
BENCHMARK(BM_XWingDecaps);

// As callers holding only the seed run it: expansion plus decapsulation.
void BM_XWingDecapsFromSeed(benchmark::State& state) {
  const SecureBytes seed = *random::bytes(32);
  const auto enc = *xwing::encapsulate(xwing::public_key(seed.view()));
  for (auto _ : state) benchmark::DoNotOptimize(xwing::decapsulate(seed.view(), enc.ciphertext));
}
BENCHMARK(BM_XWingDecapsFromSeed);

}  // namespace
