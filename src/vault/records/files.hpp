#pragma once
// The device folder's own small files: backup.json (the backup settings,
// pretty) and drafts.json (unsaved item edits, sealed, compact).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "vault_core/bytes.hpp"
#include "vault_core/json.hpp"

namespace vault::records {

namespace json = vault_core::json;

struct BackupSettings {
  std::string dir;
  std::uint32_t intervalDays = 7;
  std::uint32_t keep = 10;
  std::optional<std::uint64_t> lastAt;  // ms since the Unix epoch
  std::optional<std::string> lastPath;
  std::optional<std::string> lastError;
  bool operator==(const BackupSettings&) const = default;
};
const json::Record<BackupSettings>& json_record(std::type_identity<BackupSettings>);

// The settings used when backup.json is missing or unreadable: the folder
// $HOME/Documents/Telvar Vault backups (relative without HOME), every 7 days, keep 10.
BackupSettings default_backup_settings();
// The whole text of backup.json.
json::Expected<BackupSettings> backup_settings_from_json(std::string_view text);
// backup.json's bytes: pretty, none written as null, no line end at the end.
std::string write_backup_settings_json(const BackupSettings& s);
// The six keys as a value, none as null.
json::Value backup_settings_to_value(const BackupSettings& s);

struct SealedDraft {
  std::uint64_t at = 0;  // ms since the Unix epoch
  vault_core::Bytes sealed;  // nonce ‖ ciphertext ‖ tag
  bool operator==(const SealedDraft&) const = default;
};
const json::Record<SealedDraft>& json_record(std::type_identity<SealedDraft>);

struct DraftFile {
  std::uint32_t v = 1;
  std::map<std::string, SealedDraft> drafts;  // by draft key
  bool operator==(const DraftFile&) const = default;
};
const json::Record<DraftFile>& json_record(std::type_identity<DraftFile>);

inline constexpr std::uint64_t kDraftMaxAgeMs = 604'800'000;  // 7 days

// The whole text of drafts.json.
json::Expected<DraftFile> draft_file_from_json(std::string_view text);
// Reads drafts.json as loading does: an unreadable text gives no drafts with
// v 0; a draft that cannot be read is left out, and drafts stored more than
// 7 days before `now_ms` are dropped.
DraftFile load_draft_file(std::string_view text, std::uint64_t now_ms);
// Compact text.
std::string write_draft_file_json(const DraftFile& f);
std::string sealed_draft_to_json(const SealedDraft& d);

}  // namespace vault::records
