#pragma once
// A new account made on this computer alone, and joining an account kept on a
// server with the texts of its Emergency Kit.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vault/records/device_file.hpp"
#include "vault/records/json.hpp"
#include "vault_core/account.hpp"
#include "vault_core/device.hpp"
#include "vault_core/secure.hpp"

namespace vault::account {

inline constexpr std::string_view kAlreadySetUp = "This Mac already has Telvar Vault set up.";
inline constexpr std::string_view kFirstVaultName = "Personal";
inline constexpr std::string_view kJoinNeedsServer =
    "Setting up from your Emergency Kit needs the Telvar server your vault is kept on. Connect this Mac to it "
    "first.";
inline constexpr std::string_view kServerHasNoAccount =
    "This server has no vault for you yet, or this Mac has not synced it. Try again in a moment.";
inline constexpr std::string_view kOlderKitNeedsKey =
    "This vault was made with an older Emergency Kit: type its Secret Key too.";

// This computer's new device: its id, its signing key as the device file keeps
// it, and its record certified by the account.
struct EnrolledDevice {
  std::string deviceId;
  records::KeyForm key;
  vault_core::DeviceRecord record;
};
// Makes this computer's device id, signing key and record. Every failure is answered.
std::expected<EnrolledDevice, std::string> enrol_this_computer(const vault_core::account::Keyset& keyset,
                                                               vault_core::ByteView auk, std::string_view account_id);
// The device file of a newly enrolled computer (password unlock until owner unlock is turned on).
records::DeviceFile enrolled_device_file(EnrolledDevice device, vault_core::AccountPublic account,
                                         std::optional<std::string> home_server);
// Keeps the Secret Key's display form in the keyring item of the account.
std::expected<void, std::string> keep_secret_key(std::string_view account_id, std::string_view display);

// {"recoveryPhrase", "server", "device", "createdAt", "touchId", "touchIdError"}.
std::expected<Json, std::string> setup_account();
// {"touchId", "touchIdError"}.
std::expected<Json, std::string> join_with_emergency_kit(vault_core::SecureString kit_text,
                                                         std::optional<vault_core::SecureString> typed_key);

}  // namespace vault::account
