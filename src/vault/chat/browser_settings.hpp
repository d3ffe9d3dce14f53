#pragma once
// The browser part of the settings: the vaults that receive new logins, keys
// and wallet items made from the browser, and the extension's site lists.
#include <expected>
#include <optional>
#include <string>

#include "vault/records/json.hpp"
#include "vault/state/state.hpp"

namespace vault::chat {

// The vaults the account may change: {"id", "name", "shared"} in vault order.
Json writable_vault_rows(const state::UnlockedVault& v);

// {"loginsVault", "keysVault", "walletVault", "neverShow", "neverSave",
// "resolved", "vaults"}.
std::expected<Json, std::string> browser_settings_view();
// Replaces the three vault choices; a missing or empty id clears one.
std::expected<void, std::string> set_browser_settings(const std::optional<std::string>& logins,
                                                      const std::optional<std::string>& keys,
                                                      const std::optional<std::string>& wallet);

}  // namespace vault::chat
