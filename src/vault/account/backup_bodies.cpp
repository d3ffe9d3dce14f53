// Backup, restore and import bodies.
#include "vault/account/backup_bodies.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "vault/account/backups.hpp"
#include "vault/state/desktop.hpp"
#include "vault/state/log.hpp"
#include "vault/sync/item_input.hpp"
#include "vault/sync/save.hpp"
#include "vault/state/state.hpp"
#include "vault_core/utf8.hpp"
#include "vault_core/b64.hpp"
#include "vault_core/backup.hpp"
#include "vault_core/import.hpp"
#include "vault_core/text_case.hpp"

namespace vault::account {

namespace fs = std::filesystem;

namespace {

// Carries out the backup, restore, CSV import and backup settings commands and hands failures back
// as error text. Work on the vault's contents runs inside state::with_unlocked, and the settings
// mutex, where both are needed, is taken inside it. A restore and a CSV import follow one path:
// outside text is parsed into drafts, and sync::import_items saves them and answers with the
// counts. A backup goes the other way, through write_backup_file, and an automatic one then
// records its time and path in the settings.
vault_core::SecureString auto_passphrase(const state::UnlockedVault& v) {
  return vault_core::backup::auto_passphrase(v.session().account_keyset(),
                                             vault_core::as_bytes(v.session().account_public().accountId));
}

// Zeroes a plain byte buffer that held secret bytes.
struct WipeOnExit {
  // A reference, so the buffer must be declared before the guard and still hold the secret when
  // the guard ends.
  vault_core::Bytes& bytes;
  // The capacity is wiped rather than the size, so bytes left behind a shortened end go too.
  ~WipeOnExit() { vault_core::wipe(bytes.data(), bytes.capacity()); }
};

// Items from a backup pass the checks a save makes (card looks, website
// rules, environment variables); one that fails is left out. How many were.
std::size_t leave_out_unsaveable(std::vector<vault_core::import::Draft>& drafts) {
  using vault_core::item::Kind;
  std::size_t left_out = 0;
  std::erase_if(drafts, [&](const vault_core::import::Draft& d) {
    // The import leaves these out itself.
    if (d.kind == Kind::Audit || d.kind == Kind::Prefs || d.kind == Kind::Unknown) return false;
    // The save check takes its fields as a change, whose second part is optional, so each draft
    // field is wrapped again before the check.
    sync::ChangeFields fields;
    for (const auto& [name, f] : d.fields) fields.emplace(name, std::pair{f.first, std::optional(f.second)});
    const auto problem = sync::validate_item_input(d.kind, fields);
    if (!problem) return false;
    state::log_line("[vault] restore left out an item: " + *problem);
    ++left_out;
    return true;
  });
  return left_out;
}

}  // namespace

std::expected<Json, std::string> backup_now(const vault_core::SecureString* passphrase) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    // Taken after the vault lock, in the same order as run_due_auto_backup; the reverse order
    // could deadlock the two. It stays held from load to save so that no settings change made in
    // between is lost.
    std::lock_guard settings_lock(backup_settings_mutex());
    auto settings = load_backup_settings();
    auto path = write_backup_file(v, settings, passphrase);
    if (!path) return std::unexpected(path.error());
    // The path as text: bytes that are not UTF-8 become U+FFFD.
    const std::string shown = vault_core::utf8::lossy(*path);
    // A manual backup leaves lastAt alone, so it does not put off the next automatic one.
    if (!passphrase) {
      settings.lastAt = state::now_ms();
      settings.lastPath = shown;
      settings.lastError.reset();
      // The backup file already exists here, so an error at this point means only that its record
      // was not kept.
      if (auto saved = save_backup_settings(settings); !saved) return std::unexpected(saved.error());
    }
    return Json{{"path", shown}};
  });
}

std::expected<vault_core::SecureString, std::string> read_backup_passphrase() {
  return state::with_unlocked(state::Activity::Stamp,
                              [](state::UnlockedVault& v) -> std::expected<vault_core::SecureString, std::string> {
                                return auto_passphrase(v);
                              });
}

std::expected<Json, std::string> restore_backup(std::string_view data, const vault_core::SecureString* passphrase) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    auto bytes = vault_core::b64::decode(data);
    if (!bytes) return std::unexpected(bytes.error().text());
    // Set up before decryption, so the decoded bytes are wiped on the error returns as well.
    WipeOnExit wipe{*bytes};
    vault_core::SecureString derived;
    // An empty passphrase counts as none, and the one derived from the unlocked account is tried
    // instead.
    const bool typed = passphrase && !passphrase->empty();
    if (!typed) derived = auto_passphrase(v);
    auto file = vault_core::backup::decrypt(*bytes, typed ? passphrase->view() : derived.view());
    if (!file) return std::unexpected(file.error().text());
    auto drafts = vault_core::import::from_backup(*file);
    const std::size_t refused = leave_out_unsaveable(drafts.drafts);
    auto answer = sync::import_items(v, drafts.drafts);
    // The key appears only when something was left out: with 10 drafts of which 2 fail the save
    // check, "refused" is 2; with none failing it is absent.
    if (answer && refused > 0) (*answer)["refused"] = refused;
    return answer;
  });
}

std::expected<Json, std::string> import_csv_items(std::string_view text) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    auto read = vault_core::import::csv(text);
    if (!read) return std::unexpected(read.error().text());
    auto answer = sync::import_items(v, read->drafts);
    if (!answer) return answer;
    // Rows the CSV reader dropped and items the import dropped are added up: 2 and 3 give 5. An
    // answer without an unsigned "skipped" counts as 0.
    std::uint64_t skipped = 0;
    if (auto it = answer->find("skipped"); it != answer->end() && it->is_number_unsigned()) {
      skipped = it->get<std::uint64_t>();
    }
    (*answer)["skipped"] = skipped + read->skipped;
    (*answer)["source"] = read->source;
    return answer;
  });
}

std::expected<Json, std::string> update_backup_settings(const std::optional<records::BackupSettingsArgs>& update) {
  std::lock_guard settings_lock(backup_settings_mutex());
  auto settings = load_backup_settings();
  if (update) {
    if (update->dir) {
      // A blank folder keeps the present one instead of clearing it.
      const std::string_view trimmed = vault_core::text_case::trim_space(*update->dir);
      if (!trimmed.empty()) {
        // Returns before the save, so the interval and keep count of the same update are not
        // written either.
        if (!trimmed.starts_with("/")) return std::unexpected(std::string("Choose a full folder path, starting with /."));
        settings.dir = std::string(trimmed);
      }
    }
    // An interval of 0 passes through and turns automatic backups off; 400 becomes 365.
    if (update->intervalDays) settings.intervalDays = std::min<std::uint32_t>(*update->intervalDays, 365);
    // At least one backup is kept: 0 becomes 1, and 250 becomes 100.
    if (update->keep) settings.keep = *update->keep == 0 ? 1 : std::min<std::uint32_t>(*update->keep, 100);
    if (auto saved = save_backup_settings(settings); !saved) return std::unexpected(saved.error());
  }
  return records::backup_settings_to_value(settings);
}

std::expected<void, std::string> reveal_backups() {
  const fs::path dir = load_backup_settings().dir;
  std::error_code ec;
  // A folder that already exists is no error here.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  return state::open_folder(dir.string());
}

}  // namespace vault::account
