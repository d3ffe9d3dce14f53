#pragma once
// Vault keys, their grants to member accounts (X-Wing), and the signed vault
// records: VaultMeta (name in the clear, details sealed) and VaultName.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vault_core/account.hpp"
#include "vault_core/bytes.hpp"
#include "vault_core/error.hpp"
#include "vault_core/sealed.hpp"
#include "vault_core/secure.hpp"

namespace vault_core::vault_key {

inline constexpr std::size_t kVaultKeyLen = 32;
inline constexpr std::size_t kMaxNameChars = 80;
inline constexpr std::size_t kMaxSealedDetails = 2048;

// Members in record order; the names are the JSON keys.
struct VaultKeyGrant {
  std::string vault;
  std::uint64_t epoch = 0;
  std::string account;  // the member the key is granted to
  std::string by;       // the granting account
  Bytes wrapped;        // X-Wing ciphertext ‖ nonce ‖ sealed vault key ‖ tag
  Bytes sig;            // Ed25519 by the granting account
  bool operator==(const VaultKeyGrant&) const = default;
};

struct VaultName {
  std::string vault;
  std::string name;
  Bytes sig;
  bool operator==(const VaultName&) const = default;
};

struct VaultMeta {
  std::string vault;
  std::uint64_t rev = 0;
  std::string name;
  bool deleted = false;
  std::uint64_t epoch = 0;
  Bytes sealed;  // nonce ‖ encrypted details JSON ‖ tag; empty when deleted
  std::string by;
  Bytes sig;
  bool operator==(const VaultMeta&) const = default;
};

// 32 random bytes, or NoRandom.
Result<SecureBytes> new_vault_key();

// The vault key encapsulated to the member's X-Wing key and signed by the
// granter. Invalid "bad X-Wing public key"; NoRandom.
Result<VaultKeyGrant> grant(ByteView vault_key, std::string vault, std::uint64_t epoch, std::string member_account,
                            ByteView member_kem_pub, std::string granter_account, const Keyset& granter);
// The vault key of a grant to this account. Invalid "vault key grant is for
// another account"; Signature "vault key grant"; Decrypt.
Result<SecureBytes> open_grant(const VaultKeyGrant& grant, std::string_view own_account, const Keyset& own,
                               ByteView granter_sign_pub);

Bytes grant_info(std::string_view vault, std::uint64_t epoch, std::string_view account);
Bytes grant_ad(std::string_view vault, std::uint64_t epoch, std::string_view account);
Bytes grant_sig_bytes(const VaultKeyGrant& grant);

// Control characters removed, Unicode white space trimmed; Invalid "a vault
// needs a name" or "vault names are at most 80 characters".
Result<std::string> canonical_name(std::string_view name);

// A signed vault record; the name is stored in canonical form and the details
// sealed under the vault key of `epoch` (nothing is sealed when deleted).
// Invalid "vault record revisions start at 1", "a vault colour must be
// #rrggbb", the canonical-name texts, "vault record details have the wrong
// size" (sealed details over 2,048 bytes); NoRandom.
Result<VaultMeta> sign_meta(std::string vault, std::uint64_t rev, std::string_view name, bool deleted,
                            std::uint64_t epoch, ByteView vault_key, const VaultDetails& details,
                            std::string signing_account, const Keyset& signer);
// None for a deleted record, else the details. Decrypt; Invalid "vault details: {}".
Result<std::optional<VaultDetails>> open_meta(const VaultMeta& meta, ByteView vault_key);

Bytes vault_meta_bytes(const VaultMeta& meta);
Bytes vault_details_ad(std::string_view vault, std::uint64_t rev);
Bytes vault_name_bytes(std::string_view vault, std::string_view name);

// Invalid "vault record is not in canonical form", "vault record details have
// the wrong size"; Signature "vault record".
Result<void> verify_meta(const VaultMeta& meta, ByteView signer_pub);
// Invalid "vault name is not in canonical form"; Signature "vault name".
Result<void> verify_name(const VaultName& name, ByteView signer_pub);

}  // namespace vault_core::vault_key

namespace vault_core {
using vault_key::VaultMeta;
using vault_key::VaultName;
}  // namespace vault_core
