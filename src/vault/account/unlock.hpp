#pragma once
// Unlocking with the master password, a recovery phrase or a recovery code,
// and owner (fingerprint) unlock with the key kept by the platform.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vault/records/json.hpp"
#include "vault/state/app_error.hpp"
#include "vault_core/secret_key.hpp"
#include "vault_core/secure.hpp"

namespace vault::account {

// The keychain item holding the Secret Key; its account is the account id.
inline constexpr std::string_view kSecretKeyService = "com.telvar.vault.secret-key";

inline constexpr std::string_view kNotSetUp = "This Mac is not set up for Telvar Vault yet.";
inline constexpr std::string_view kSecretKeyGone =
    "This Mac no longer has your Secret Key. Type it in from your Emergency Kit.";
inline constexpr std::string_view kOwnerReason = "unlock your vault";
inline constexpr std::string_view kEmbeddedUnavailable = "EMBEDDED_UNAVAILABLE";
inline constexpr std::string_view kTouchIdOff = "Touch ID is not turned on for this Mac.";
inline constexpr std::string_view kOwnerKeyGone =
    "This Mac's unlock key is gone from the Secure Enclave. Unlock with your recovery phrase to make a new one.";
inline constexpr std::string_view kOlderKeyGone =
    "The Touch ID key is gone (fingerprints changed?). Unlock with your password and turn Touch ID on again.";
// Owner unlock is on in device.json, but no key service keeps owner keys here.
inline constexpr std::string_view kOwnerUnlockNeedsKeyService =
    "Owner unlock needs Telvar Vault's key service and a TPM 2.0, and this computer has no such service. Unlock "
    "with your recovery phrase; once the key service is installed (scripts/install-deps.sh) on a computer with a "
    "TPM, the recovery phrase turns owner unlock on again.";
inline constexpr std::string_view kTouchIdDataDamaged = "The Touch ID unlock data is damaged.";

// A recovery phrase or code in its normal form; any other text unchanged.
std::expected<vault_core::SecureString, std::string> normalize_unlock_text(std::string_view text);
// The typed Secret Key (when not blank), else the key of a recovery phrase,
// else none.
std::expected<std::optional<vault_core::SecretKey>, std::string> secret_key_from_inputs(
    std::string_view password, const std::optional<vault_core::SecureString>& typed);
// Whether a typed Secret Key counts as typed: something other than white space.
bool typed_key_given(const std::optional<vault_core::SecureString>& typed);

// {"canSwitchToOwner", "repairedOwnerUnlock"}.
std::expected<Json, std::string> unlock_with_password(vault_core::SecureString text,
                                                      std::optional<vault_core::SecureString> typed_key);
// `reason` is what the owner prompt asks for ("unlock your vault" unless a
// caller names what the unlock is for).
// A cancelled owner check and an embedded unlock that cannot be done here carry their code.
std::expected<void, state::AppError> unlock_with_touch_id(bool embedded, std::string_view reason = kOwnerReason);

}  // namespace vault::account
