#pragma once
// The bodies behind the backup, restore and import commands, and the backup
// settings view. Each takes the vault lock itself where it needs the vault.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vault/records/args.hpp"
#include "vault/records/json.hpp"
#include "vault_core/secure.hpp"

namespace vault::account {

// "Back up now": a manual backup with a passphrase, else an automatic one
// recorded in backup.json. {"path"}.
std::expected<Json, std::string> backup_now(const vault_core::SecureString* passphrase);
// The account's automatic backup passphrase.
std::expected<vault_core::SecureString, std::string> read_backup_passphrase();
// Imports the items of a base64 backup file into the default vault; an absent
// or empty passphrase means the automatic one. {"imported", "skipped"}.
std::expected<Json, std::string> restore_backup(std::string_view data, const vault_core::SecureString* passphrase);
// Imports another manager's CSV export. {"imported", "skipped", "source"}.
std::expected<Json, std::string> import_csv_items(std::string_view text);

// Reads backup.json, applies the update when one is given and writes it back;
// answers the six settings.
std::expected<Json, std::string> update_backup_settings(const std::optional<records::BackupSettingsArgs>& update);
// Creates the backups folder when missing and opens it in the file manager.
std::expected<void, std::string> reveal_backups();

}  // namespace vault::account
