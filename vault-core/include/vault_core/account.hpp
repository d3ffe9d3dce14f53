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
inline constexpr std::size_t kMinPasswordChars = 10;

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
  Keyset(ByteView s, ByteView k, ByteView b) : signSeed_(s), kemSeed_(k), backupSeed_(b) {}
  SecretBytes signSeed_;
  SecretBytes kemSeed_;
  SecretBytes backupSeed_;
};

// The account's public record, kept by the sync server. Members in record
// order; the names are the JSON keys.
struct AccountPublic {
  std::uint32_t v = 1;
  std::string accountId;
  KdfParams kdf;
  Bytes keysetCt;  // the keyset JSON sealed under the AUK
  Bytes signPub;   // Ed25519, 32 bytes
  Bytes kemPub;    // X-Wing, 1,216 bytes
  bool operator==(const AccountPublic&) const = default;
};

// A new account; everything but the public record is secret.
struct CreatedAccount {
  AccountPublic public_;
  SecureBytes secretKey;  // 16 bytes
  Keyset keyset;
  SecureBytes auk;  // 32 bytes
};

// An unlocked account's keyset and its AUK.
struct Unlocked {
  Keyset keyset;
  SecureBytes auk;
};

// Invalid "the master password must be at least 10 characters"; the errors of
// kdf::derive_auk; NoRandom.
Result<CreatedAccount> create_account_with(std::string_view password, std::string account_id, KdfParams kdf,
                                           std::span<const std::uint8_t, kdf::kSecretKeyLen> secret_key,
                                           Keyset keyset);
// derive_auk, then unlock_with_auk.
Result<Unlocked> unlock(const AccountPublic& account, std::string_view password,
                        std::span<const std::uint8_t, kdf::kSecretKeyLen> secret_key);
// Invalid "unsupported account version"; Unlock; Invalid "keyset is not valid
// JSON", "unsupported keyset version", "bad base64", "keyset seed length";
// Signature "the server's copy of this account's public keys does not match
// its private keys".
Result<Keyset> unlock_with_auk(const AccountPublic& account, ByteView auk);

// HKDF-SHA256(salt, ikm = AUK, info = "telvar-vault/v1/" + purpose), 32 bytes.
SecureBytes auk_subkey(ByteView auk, ByteView salt, std::string_view purpose);

}  // namespace vault_core::account

namespace vault_core {
using account::AccountPublic;
using account::CreatedAccount;
using account::Keyset;
}  // namespace vault_core
