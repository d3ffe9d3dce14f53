#include "vault_core/account.hpp"

#include <cstdlib>

#include "vault_core/canon.hpp"
#include "vault_core/ed25519.hpp"
#include "vault_core/random.hpp"
#include "vault_core/xwing.hpp"

namespace vault_core::account {

Result<Keyset> Keyset::generate() {
  auto s = random::bytes(kSeedLen);
  if (!s) return error::fail(s.error());
  auto k = random::bytes(kSeedLen);
  if (!k) return error::fail(k.error());
  auto b = random::bytes(kSeedLen);
  if (!b) return error::fail(b.error());
  return Keyset(std::move(*s), std::move(*k), std::move(*b));
}

Keyset Keyset::from_seeds(ByteView sign_seed, ByteView kem_seed, ByteView backup_seed) {
  if (sign_seed.size() != kSeedLen || kem_seed.size() != kSeedLen || backup_seed.size() != kSeedLen) std::abort();
  return Keyset(SecureBytes(sign_seed), SecureBytes(kem_seed), SecureBytes(backup_seed));
}

Bytes Keyset::sign(ByteView message) const { return ed25519::sign(signSeed_.view(), message); }

Bytes Keyset::sign_pub() const { return ed25519::public_key(signSeed_.view()); }

Bytes Keyset::kem_pub() const { return xwing::public_key(kemSeed_.view()); }

SecureBytes auk_subkey(ByteView auk, ByteView salt, std::string_view purpose) {
  std::string info(labels::kPrefix);
  info += purpose;
  return kdf::hkdf_sha256(salt, auk, as_bytes(info), 32);
}

}  // namespace vault_core::account
