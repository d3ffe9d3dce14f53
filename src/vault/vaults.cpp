/*
 * Carries out the list, create, update and delete commands for the account's vaults. Each change
 * signs a new record, puts it on the servers, and only then alters the device's metas and grants
 * and writes the device file, so a refused put returns before those steps. Deleting first writes
 * an encrypted backup of the session and thins out older automatic ones. Revisions come from the
 * kept metas, which is why each accepted record must be stored there.
 */
#include "vault/vaults.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "vault/data_dirs.hpp"
#include "vault/device_store.hpp"
#include "vault/records/files.hpp"
#include "vault/vault_records.hpp"
#include "vault/utf8.hpp"
#include "vault_core/backup.hpp"
#include "vault_core/random.hpp"
#include "vault_core/session.hpp"
#include "vault_core/text_case.hpp"
#include "vault_core/vault_key.hpp"

namespace vault {
namespace {

namespace fs = std::filesystem;
namespace vk = vault_core::vault_key;
using vault_core::membership::Role;
using vault_core::sealed::VaultDetails;
using vault_core::sealed::VaultKind;

constexpr unsigned kBackupWorkFactor = 18;

// backup.json of the device folder, or the defaults when it cannot be read.
records::BackupSettings stored_backup_settings() {
  auto dir = device_dir();
  if (!dir) return records::default_backup_settings();
  std::ifstream in(*dir / "backup.json", std::ios::binary);
  if (!in) return records::default_backup_settings();
  std::stringstream text;
  text << in.rdbuf();
  auto read = records::backup_settings_from_json(text.str());
  return read ? *read : records::default_backup_settings();
}

bool is_auto_backup(const fs::path& path) {
  const std::string name = path.filename().string();
  // Both ends must match, so a backup without the automatic suffix is never picked for pruning.
  return name.size() > 12 && name.starts_with("Telvar Vault ") && name.ends_with(" (auto).age");
}

// Leaves the newest `keep` automatic backups of the folder.
void prune_auto(const fs::path& dir, std::uint32_t keep) {
  std::error_code ec;
  std::vector<fs::path> autos;
  // The error-code forms make a missing or unreadable folder end the loop instead of throwing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_auto_backup(it->path())) autos.push_back(it->path());
  }
  // Name order is time order, because backup_name writes the date from year to minute with leading
  // zeros.
  std::sort(autos.begin(), autos.end());
  // A keep of 0 counts as 1, so pruning cannot empty the folder.
  const std::size_t kept = std::max<std::uint32_t>(keep, 1);
  // With 5 files and 3 to keep, i + 3 < 5 removes indexes 0 and 1, the oldest. Adding on the left
  // avoids an unsigned wrap when there are fewer files than kept.
  for (std::size_t i = 0; i + kept < autos.size(); ++i) fs::remove(autos[i], ec);
}

std::string backup_name(std::uint64_t ms) {
  // The name uses UTC to the minute, so it does not depend on the local time zone: 0 ms gives
  // "Telvar Vault 1970-01-01 0000Z (auto).age". Two backups in the same minute share a name.
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm t{};
  gmtime_r(&secs, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "Telvar Vault %04d-%02d-%02d %02d%02dZ (auto).age", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min);
  return buf;
}

// The automatic-kind backup of every readable item, written into the backup
// folder of this computer's settings; its path.
std::expected<fs::path, std::string> write_backup_first(const UnlockedVault& v) {
  const auto settings = stored_backup_settings();
  const auto snapshot = vault_core::backup::snapshot(v.session, now_ms());
  const auto& account = v.session.account.accountId;
  // Derived from the account's keyset and id, so the backup can be made without asking for a
  // passphrase.
  const auto passphrase = vault_core::backup::auto_passphrase(v.session.keyset, vault_core::as_bytes(account));
  auto sealed = vault_core::backup::encrypt_with_work_factor(snapshot, passphrase.view(), kBackupWorkFactor);
  if (!sealed) return std::unexpected(sealed.error().text());
  const fs::path dir(settings.dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("Could not create " + dir.string() + ": " + errno_text(ec.value()));
  const fs::path path = dir / backup_name(now_ms());
  auto written = write_file_atomic(path, vault_core::as_text(*sealed));
  if (!written) return std::unexpected(written.error());
  // Older backups go only after the new one is written; a failed write returns above and leaves
  // them all.
  prune_auto(dir, settings.keep);
  return path;
}

// The revision the next record must carry: 1 for a vault with no kept record, 8 when the kept one
// is 7.
std::uint64_t next_meta_rev(const UnlockedVault& v, std::string_view vault) {
  auto it = v.device.metas.find(std::string(vault));
  return it == v.device.metas.end() ? 1 : it->second.rev + 1;
}

}  // namespace

Json list_vaults(const UnlockedVault& v) { return vaults_view(v); }

std::expected<Json, std::string> create_vault(UnlockedVault& v, const records::VaultArgs& args) {
  const std::string account = v.session.account.accountId;
  auto id = vault_core::random::uuid();
  if (!id) return std::unexpected(id.error().text());
  auto key = vk::new_vault_key();
  if (!key) return std::unexpected(key.error().text());
  // The account is both receiver and signer here: it grants the new key to itself at epoch 1, the
  // epoch the record below also names.
  auto grant = vk::grant(key->view(), *id, 1, account, v.session.account.kemPub, account, v.session.keyset);
  if (!grant) return std::unexpected(grant.error().text());
  VaultDetails details;
  details.kind = args.kind.value_or(VaultKind::Personal);
  // An empty color means none here, the same as leaving it out.
  if (args.color && !args.color->empty()) details.color = *args.color;
  auto meta = vk::sign_meta(*id, 1, args.name, false, 1, key->view(), details, account, v.session.keyset);
  if (!meta) return std::unexpected(meta.error().text());
  if (auto put = put_vault_record(v, *meta, {*grant}); !put) return std::unexpected(put.error());
  // The grant must open in the session before the device keeps it, so a key that cannot be used is
  // not written to the file.
  if (auto problems = v.session.add_grants({*grant}); !problems.empty()) {
    return std::unexpected("The new vault's key did not open: " + problems.front());
  }
  // Must be added at the end: delete_vault takes the front grant as the one of the setup vault.
  v.device.grants.push_back(*grant);
  v.device.metas[*id] = *meta;
  if (auto saved = save_device_file(v.device); !saved) return std::unexpected(saved.error());
  return Json{{"id", *id}};
}

std::expected<Json, std::string> update_vault(UnlockedVault& v, std::string_view vault, const records::VaultArgs& args) {
  if (v.session.role(vault) != Role::Owner) return std::unexpected(std::string("Only the vault's owner can change it."));
  const auto rows = vault_rows(v);
  const VaultRow* row = find_vault_record(rows, vault);
  if (!row) return std::unexpected(std::string("That vault is not on this Mac."));
  auto key = v.session.vault_key(vault);
  if (!key) return std::unexpected(std::string("No key for that vault."));
  const std::uint64_t rev = next_meta_rev(v, vault);
  // Starting from the current details carries over what the arguments do not set, such as places.
  VaultDetails details = row->details;
  if (args.kind) details.kind = *args.kind;
  // Three cases: no color argument keeps the old color, an empty one clears it, and another value
  // replaces it.
  if (args.color) {
    if (args.color->empty()) {
      details.color.reset();
    } else {
      details.color = *args.color;
    }
  }
  auto meta = vk::sign_meta(std::string(vault), rev, args.name, false, key->first, key->second.view(), details,
                            v.session.account.accountId, v.session.keyset);
  if (!meta) return std::unexpected(meta.error().text());
  // No grants go along, since the key and its epoch stay the same and holders need nothing new.
  if (auto put = put_vault_record(v, *meta, {}); !put) return std::unexpected(put.error());
  v.device.metas[std::string(vault)] = *meta;
  if (auto saved = save_device_file(v.device); !saved) return std::unexpected(saved.error());
  return Json{{"id", std::string(vault)}, {"rev", rev}};
}

std::expected<Json, std::string> delete_vault(UnlockedVault& v, std::string_view vault, std::string_view typed_name) {
  if (v.session.role(vault) != Role::Owner) {
    return std::unexpected(std::string("Only the vault's owner can delete it. You can leave it instead."));
  }
  const auto rows = vault_rows(v);
  const VaultRow* row = find_vault_record(rows, vault);
  if (!row) return std::unexpected(std::string("That vault is not on this Mac."));
  // Spaces around the typed name are ignored, but the rest must match exactly, including case.
  if (vault_core::text_case::trim_space(typed_name) != row->name) {
    return std::unexpected("Type the vault's name, \"" + row->name + "\", to delete it.");
  }
  if (rows.size() == 1) return std::unexpected(std::string("This is your only vault. Make another one first."));
  // The front grant is taken as the setup vault's, which holds as long as new grants are appended
  // behind it.
  if (!v.device.grants.empty() && v.device.grants.front().vault == vault) {
    return std::unexpected(
        std::string("The vault made when you set up Telvar Vault cannot be deleted. Empty it instead."));
  }
  // Comes after the cheap checks, so a mistyped name costs no backup, and before signing, so a
  // failed backup leaves the vault as it was.
  auto backup = write_backup_first(v);
  if (!backup) return std::unexpected("Not deleted: the backup could not be written first (" + backup.error() + ").");
  auto key = v.session.vault_key(vault);
  if (!key) return std::unexpected(std::string("No key for that vault."));
  const std::uint64_t rev = next_meta_rev(v, vault);
  // The true marks the vault deleted. The name is kept, while default details replace kind, color
  // and places.
  auto meta = vk::sign_meta(std::string(vault), rev, row->name, true, key->first, key->second.view(), VaultDetails{},
                            v.session.account.accountId, v.session.keyset);
  if (!meta) return std::unexpected(meta.error().text());
  if (auto put = put_vault_record(v, *meta, {}); !put) return std::unexpected(put.error());
  // The record stays although the grants go: its higher revision keeps an older copy from a server
  // from bringing the vault back.
  v.device.metas[std::string(vault)] = *meta;
  std::erase_if(v.device.grants, [&](const vk::VaultKeyGrant& g) { return g.vault == vault; });
  if (auto saved = save_device_file(v.device); !saved) return std::unexpected(saved.error());
  // Comes last, so a failed save returns while the session still holds the vault.
  v.session.drop_vault(vault);
  return Json{{"backup", lossy_utf8(backup->native())}};
}

}  // namespace vault
