#include "vault_core/ed25519.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "vault_core/secure.hpp"

namespace vault_core::ed25519 {
namespace {

void require_seed(ByteView seed) {
  if (seed.size() != kSeedSize) {
    std::fputs("assertion failed: ed25519 seed is 32 bytes\n", stderr);
    std::abort();
  }
}

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Field prime 2^255 - 19 and the curve constant d, as decimal texts.
constexpr const char* kP =
    "57896044618658097711785492504343953926634992332820282019728792003956564819949";
constexpr const char* kD =
    "37095705934669439343138083508754565189542113879843219016388785533085940283555";

}  // namespace

Bytes public_key(ByteView seed) {
  require_seed(seed);
  Bytes pk(crypto_sign_PUBLICKEYBYTES);
  SecureBytes sk(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return pk;
}

Bytes sign(ByteView seed, ByteView message) {
  require_seed(seed);
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  SecureBytes sk(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  Bytes sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
  return sig;
}

bool is_point(ByteView public_key) {
  if (public_key.size() != kPublicKeySize) return false;
  // y is little-endian with the sign of x in the top bit.
  std::array<std::uint8_t, 32> be{};
  for (std::size_t i = 0; i < 32; ++i) be[i] = public_key[31 - i];
  const bool x_sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) return false;
  BN_CTX_start(ctx.get());
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* w = BN_CTX_get(ctx.get());
  BIGNUM* e = BN_CTX_get(ctx.get());
  bool ok = false;
  if (w != nullptr && e != nullptr && BN_dec2bn(&p, kP) != 0 && BN_dec2bn(&d, kD) != 0 &&
      BN_bin2bn(be.data(), static_cast<int>(be.size()), y) != nullptr) {
    if (BN_cmp(y, p) < 0 &&
        // u = y^2 - 1, v = d*y^2 + 1, x^2 = u / v
        BN_mod_sqr(u, y, p, ctx.get()) && BN_mod_mul(v, d, u, p, ctx.get()) &&
        BN_add_word(v, 1) && BN_mod(v, v, p, ctx.get()) && BN_mod_sub(u, u, BN_value_one(), p, ctx.get()) &&
        BN_mod_inverse(w, v, p, ctx.get()) != nullptr && BN_mod_mul(w, u, w, p, ctx.get())) {
      if (BN_is_zero(w)) {
        ok = !x_sign;  // x = 0 has no negative form
      } else if (BN_copy(e, p) != nullptr && BN_sub_word(e, 1) && BN_rshift1(e, e) &&
                 BN_mod_exp(e, w, e, p, ctx.get())) {
        ok = BN_is_one(e);  // Euler's criterion: x^2 has a root
      }
    }
  }
  BN_CTX_end(ctx.get());
  return ok;
}

bool verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  // libsodium's default verifier is the strict one: canonical S, R and A not
  // of small order, canonical A, R compared by encoding.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace vault_core::ed25519
