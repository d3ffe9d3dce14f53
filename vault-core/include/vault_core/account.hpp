#pragma once
// The account keyset (identity, X-Wing and backup seeds), the account's public
// record with the keyset sealed under the account unlock key (AUK), and unlock.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vault_core/bytes.hpp"
#include "vault_core/error.hpp"
#include "vault_core/kdf.hpp"
#include "vault_core/secure.hpp"

namespace vault_core::account {

inline constexpr std::size_t kSeedLen = 32;

// The account's three secret seeds; every copy is wiped when discarded.
class Keyset {
 public:
  // Three independent 32-byte draws, or NoRandom.
  static Result<Keyset> generate();
  // Three 32-byte seeds (any other length aborts).
  static Keyset from_seeds(ByteView sign_seed, ByteView kem_seed, ByteView backup_seed);

  // 64-byte Ed25519 signature by the identity key.
  Bytes sign(ByteView message) const;
  // 32-byte Ed25519 identity public key.
  Bytes sign_pub() const;
  // 1,216-byte X-Wing encapsulation key of the KEM seed.
  Bytes kem_pub() const;

  ByteView sign_seed() const { return signSeed_.view(); }
  ByteView kem_seed() const { return kemSeed_.view(); }
  ByteView backup_seed() const { return backupSeed_.view(); }

  bool operator==(const Keyset&) const = default;

 private:
  Keyset(SecureBytes s, SecureBytes k, SecureBytes b)
      : signSeed_(std::move(s)), kemSeed_(std::move(k)), backupSeed_(std::move(b)) {}
  SecureBytes signSeed_;
  SecureBytes kemSeed_;
  SecureBytes backupSeed_;
};

// HKDF-SHA256(salt, ikm = AUK, info = "telvar-vault/v1/" + purpose), 32 bytes.
SecureBytes auk_subkey(ByteView auk, ByteView salt, std::string_view purpose);

}  // namespace vault_core::account

namespace vault_core {
using account::Keyset;
}  // namespace vault_core
