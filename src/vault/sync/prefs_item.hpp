#pragma once
// The vault-wide settings kept in a "prefs" item of one of the account's own
// vaults.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/records/args.hpp"
#include "vault/records/json.hpp"
#include "vault/sync/save.hpp"
#include "vault/state/state.hpp"
#include "vault_core/urls.hpp"

namespace vault::sync {

inline constexpr std::string_view kSettingsTitle = "Telvar Vault settings";

struct SettingsItem {
  std::string vault;
  std::string id;
  vault_core::item::Item item;
};

std::optional<SettingsItem> locate_settings_item(const state::UnlockedVault& v);
records::Prefs load_prefs(const state::UnlockedVault& v);
std::expected<void, std::string> save_prefs(state::UnlockedVault& v, const records::Prefs& prefs);
std::string prefs_to_json(const records::Prefs& prefs);
// Under the state lock ("The vault is locked." when locked): the stored
// settings as prefs_to_json writes them, and their default username.
std::expected<std::string, std::string> stored_prefs_text();
std::expected<std::string, std::string> stored_default_username();

}  // namespace vault::sync
