#pragma once
// A new account made on this computer alone, and joining an account kept on a
// server with the texts of its Emergency Kit.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vault/state/agent.hpp"
#include "vault_core/secure.hpp"

namespace vault {

inline constexpr std::string_view kAlreadySetUp = "This Mac already has Telvar Vault set up.";
inline constexpr std::string_view kFirstVaultName = "Personal";
inline constexpr std::string_view kJoinNeedsServer =
    "Setting up from your Emergency Kit needs the Telvar server your vault is kept on. Connect this Mac to it "
    "first.";
inline constexpr std::string_view kServerHasNoAccount =
    "This server has no vault for you yet, or this Mac has not synced it. Try again in a moment.";
inline constexpr std::string_view kOlderKitNeedsKey =
    "This vault was made with an older Emergency Kit: type its Secret Key too.";

// {"recoveryPhrase", "server", "device", "createdAt", "touchId", "touchIdError"}.
std::expected<Json, std::string> setup_account();
// {"touchId", "touchIdError"}.
std::expected<Json, std::string> join_with_emergency_kit(vault_core::SecureString kit_text,
                                                         std::optional<vault_core::SecureString> typed_key);

}  // namespace vault
