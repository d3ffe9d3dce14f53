/*
 * Builds a hybrid key encapsulation out of ML-KEM and X25519, whose shared secret is a SHA3-256
 * hash over both results. A 32-byte seed expands into both private keys. The public key and the
 * ciphertext each hold the ML-KEM part first and 32 X25519 bytes last, and both directions split
 * them at those same offsets. The two sides agree because they end in the same combine step with
 * the same inputs in the same order. Seeds of the wrong length go to require, while bad keys and
 * ciphertexts come back as error results.
 */
#include "vault_core/xwing.hpp"

#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mlkem_internal.hpp"
#include "vault_core/mlkem.hpp"
#include "vault_core/random.hpp"

namespace vault_core::xwing {
namespace {

// "\./" "/^\"
constexpr std::array<std::uint8_t, 6> kLabel = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};
constexpr std::size_t kX25519Size = 32;

using mlkem::internal::fatal;
using mlkem::internal::require;

void init_sodium() {
  static const int ready = sodium_init();
  // sodium_init returns 1 when the library was already started, so only a negative value is a
  // failure.
  if (ready < 0) fatal("libsodium failed to start");
}

// X25519 without refusing an all-zero result: the combiner takes it as is.
void x25519(std::uint8_t out[32], const std::uint8_t scalar[32], const std::uint8_t point[32]) {
  // A low-order point gives -1 with `out` set to zeros.
  if (crypto_scalarmult_curve25519(out, scalar, point) != 0) sodium_memzero(out, 32);
}

// SHA3-256(ss_M || ss_X || ct_X || pk_X || label)
SecureBytes combine(ByteView ss_m, ByteView ss_x, ByteView ct_x, ByteView pk_x) {
  SecureBytes out(kSharedSecretSize);
  // The four views are 32 bytes each and the label is 6, so 134 bytes are hashed. Fixed lengths
  // make separators unnecessary.
  mlkem::internal::sha3_256({ss_m, ss_x, ct_x, pk_x, kLabel}, out.data());
  return out;
}

}  // namespace

DecapsulationKey::DecapsulationKey(ByteView seed) {
  require(seed.size() == kSeedSize, "X-Wing seed is 32 bytes");
  init_sodium();
  SecureBytes expanded(96);
  mlkem::internal::shake256({seed}, expanded.data(), expanded.size());
  // Bytes 0 to 31 and 32 to 63 feed ML-KEM, and 64 to 95 become the X25519 scalar. Moving these
  // offsets would change the keys of existing seeds.
  auto kp = mlkem::keygen_internal(expanded.view().first(32), expanded.view().subspan(32, 32));
  x25519_sk_.assign(expanded.begin() + 64, expanded.end());
  mlkem_dk_ = std::move(kp.decaps_key);
  public_ = std::move(kp.encaps_key);
  // The resize must come before the next line, which writes 32 bytes past the ML-KEM key.
  public_.resize(kPublicKeySize);
  crypto_scalarmult_curve25519_base(public_.data() + mlkem::kEncapsKeySize, x25519_sk_.data());
}

Result<SecureBytes> DecapsulationKey::decapsulate(ByteView ciphertext) const {
  if (ciphertext.size() != kCiphertextSize) return error::fail(Error::invalid("bad X-Wing ciphertext"));
  const ByteView ct_m = ciphertext.first(mlkem::kCiphertextSize);
  const ByteView ct_x = ciphertext.subspan(mlkem::kCiphertextSize);
  auto ss_m = mlkem::decaps(mlkem_dk_.view(), ct_m);
  if (!ss_m) return error::fail(ss_m.error());
  SecureBytes ss_x(kX25519Size);
  x25519(ss_x.data(), x25519_sk_.data(), ct_x.data());
  return combine(ss_m->view(), ss_x.view(), ct_x,
                 ByteView(public_).subspan(mlkem::kEncapsKeySize));
}

Bytes public_key(ByteView seed) { return DecapsulationKey(seed).public_key(); }

bool check_public_key(ByteView public_key) {
  // The size test runs first so that first() is not asked for more bytes than there are.
  return public_key.size() == kPublicKeySize &&
         mlkem::check_encaps_key(public_key.first(mlkem::kEncapsKeySize));
}

Result<Encapsulated> encapsulate_derand(ByteView public_key, ByteView eseed) {
  require(eseed.size() == kEncapsSeedSize, "X-Wing encapsulation seed is 64 bytes");
  if (!check_public_key(public_key)) return error::fail(Error::invalid("bad X-Wing public key"));
  init_sodium();
  const ByteView pk_m = public_key.first(mlkem::kEncapsKeySize);
  const ByteView pk_x = public_key.subspan(mlkem::kEncapsKeySize);
  // The first 32 seed bytes drive ML-KEM and the last 32 are the ephemeral X25519 scalar, so a
  // repeated eseed repeats the whole result.
  const ByteView ek_x = eseed.subspan(32);
  std::array<std::uint8_t, kX25519Size> ct_x{};
  crypto_scalarmult_curve25519_base(ct_x.data(), ek_x.data());
  SecureBytes ss_x(kX25519Size);
  x25519(ss_x.data(), ek_x.data(), pk_x.data());
  auto inner = mlkem::encaps_internal(pk_m, eseed.first(32));
  if (!inner) return error::fail(Error::invalid("bad X-Wing public key"));
  Encapsulated out;
  out.shared_secret = combine(inner->shared_secret.view(), ss_x.view(), ct_x, pk_x);
  out.ciphertext = std::move(inner->ciphertext);
  out.ciphertext.insert(out.ciphertext.end(), ct_x.begin(), ct_x.end());
  return out;
}

Result<Encapsulated> encapsulate(ByteView public_key) {
  if (!check_public_key(public_key)) return error::fail(Error::invalid("bad X-Wing public key"));
  auto eseed = random::bytes(kEncapsSeedSize);
  if (!eseed) return error::fail(eseed.error());
  return encapsulate_derand(public_key, eseed->view());
}

Result<SecureBytes> decapsulate(ByteView seed, ByteView ciphertext) {
  return DecapsulationKey(seed).decapsulate(ciphertext);
}

}  // namespace vault_core::xwing
