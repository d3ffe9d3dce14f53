#pragma once
// Encrypted backups of every readable item: backup.json with the schedule and
// the last automatic outcome, the backup files, pruning of automatic backups,
// and the run that writes a due automatic backup.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vault/records/files.hpp"
#include "vault/state/state.hpp"
#include "vault_core/secure.hpp"

namespace vault::account {

inline constexpr std::uint64_t kDayMs = 86'400'000;
// In the name of the automatic backup written before a vault is deleted.
inline constexpr std::string_view kBeforeDelete = " before deleting a vault";

// Held around every read-modify-write of backup.json. Taken after the vault
// state lock where both are held.
std::mutex& backup_settings_mutex();

// The XDG documents folder (user-dirs.dirs), else HOME/Documents, plus
// "Telvar Vault backups"; relative "Documents/Telvar Vault backups" without HOME.
std::string default_backup_dir();
// backup.json of the device folder; the defaults when missing or unreadable.
records::BackupSettings load_backup_settings();
std::expected<void, std::string> save_backup_settings(const records::BackupSettings& settings);

// "Telvar Vault 2026-12-15 1830Z (auto).age" for the UTC minute of `ms`.
std::string backup_file_name(std::uint64_t ms, bool automatic);
// "Telvar Vault 2026-12-15 1830Z before deleting a vault (auto).age".
std::string delete_backup_file_name(std::uint64_t ms);
// "Telvar Vault 2026-12-15 1830Z (before joining main vault).age".
std::string joining_backup_file_name(std::uint64_t ms);

// Seals every readable item of the vault under `secret` into `dir`/`file_name`
// (the folder made when missing; when the folder holds the name or a
// numbered one of it, the next number above them goes before its
// " (kind).age"). Answers the new file's path.
std::expected<std::string, std::string> write_sealed_backup(const state::UnlockedVault& v, std::string_view secret,
                                                             const std::filesystem::path& dir,
                                                             const std::string& file_name);

// Writes a backup of the vault into the settings' folder: "manual" with a
// passphrase, else "auto" under the account's automatic passphrase (old
// automatic backups then pruned); `before_delete` names an automatic one as
// written before a vault delete. Answers the new file's path.
std::expected<std::string, std::string> write_backup_file(const state::UnlockedVault& v,
                                                           const records::BackupSettings& settings,
                                                           const vault_core::SecureString* passphrase,
                                                           bool before_delete = false);

// Removes the automatic backups of the folder written first until `keep`
// remain; never the one named `just_written`, nor one written before a vault
// delete (they do not count), nor any other file. Never fails.
void prune_auto_backups(const std::filesystem::path& dir, std::uint32_t keep, std::string_view just_written = {});

// Whether an automatic backup is due at `now` (ms; 0 means the clock reads
// before the epoch).
bool auto_backup_due(const records::BackupSettings& settings, std::uint64_t now);

// Under the vault lock: writes an automatic backup when one is due and records
// the outcome in backup.json; answers the error of saving backup.json.
std::expected<void, std::string> run_due_auto_backup();

// Registers run_due_auto_backup as the step after each unlock.
void register_auto_backup();

}  // namespace vault::account
