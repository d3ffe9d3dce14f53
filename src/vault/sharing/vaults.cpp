/*
 * Lists, makes, changes and deletes this account's own vaults. A change is built as a signed vault
 * record, sent through sync::put_vault_record, and after that kept in the unlocked state and
 * written to the device file, so a refused send leaves the local record as it was. Records carry a
 * rev that goes up by one with each change, and a deletion is itself a record, marked deleted. The
 * functions taking an UnlockedVault do the work; the overloads without one run them through
 * state::with_unlocked.
 */
#include "vault/sharing/vaults.hpp"

#include <vector>

#include "vault/account/backups.hpp"
#include "vault/state/data_dirs.hpp"
#include "vault/state/device_store.hpp"
#include "vault/records/files.hpp"
#include "vault/sharing/sharing.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault_core/utf8.hpp"
#include "vault_core/random.hpp"
#include "vault_core/session.hpp"
#include "vault_core/text_case.hpp"
#include "vault_core/vault_key.hpp"

namespace vault::sharing {
namespace {

namespace vk = vault_core::vault_key;
using vault_core::membership::Role;
using vault_core::sealed::VaultDetails;
using vault_core::sealed::VaultKind;

std::uint64_t next_meta_rev(const state::UnlockedVault& v, std::string_view vault) {
  auto it = v.device().metas.find(std::string(vault));
  // A vault without a kept record starts at 1; one kept at rev 4 gives 5.
  return it == v.device().metas.end() ? 1 : it->second.rev + 1;
}

}  // namespace

Json list_vaults(const state::UnlockedVault& v) { return sync::vaults_view(v); }

// Makes a vault owned by this account and returns its id. The key and both signed pieces are built
// in memory first, so a failure up to that point leaves nothing to undo.
std::expected<std::string, std::string> add_own_vault(state::UnlockedVault& v, const std::string& name,
                                                       const VaultDetails& details) {
  const std::string account = v.session().account_public().accountId;
  auto id = vault_core::random::uuid();
  if (!id) return std::unexpected(id.error().text());
  auto key = vk::new_vault_key();
  if (!key) return std::unexpected(key.error().text());
  // This account is both giver and receiver: the new key is sealed to its own kemPub and signed
  // with its own keyset, at epoch 1. The record below names the same epoch.
  auto grant = vk::grant(key->view(), *id, 1, account, v.session().account_public().kemPub, account, v.session().account_keyset());
  if (!grant) return std::unexpected(grant.error().text());
  auto meta = vk::sign_meta(*id, 1, name, false, 1, key->view(), details, account, v.session().account_keyset());
  if (!meta) return std::unexpected(meta.error().text());
  // The grant travels with the record, so the servers get the key grant together with the vault it
  // opens.
  if (auto put = sync::put_vault_record(v, *meta, {*grant}); !put) return std::unexpected(put.error());
  // Opening the grant just made puts the key into the session and also proves that this account
  // can read it back before it is kept.
  if (auto problems = v.add_grants({*grant}); !problems.empty()) {
    return std::unexpected("The new vault's key did not open: " + problems.front());
  }
  v.keep_grants({*grant});
  v.keep_vault_meta(*meta);
  if (auto saved = state::save_device_file(v.device()); !saved) {
    // A vault this computer cannot remember does not stay in the session,
    // where it could become the default vault.
    v.drop_grants_of(*id);
    v.drop_vault_meta(*id);
    v.drop_vault(*id);
    return std::unexpected(saved.error());
  }
  return *id;
}

// An empty color counts as no color here, and a missing kind means Personal.
std::expected<Json, std::string> create_vault(state::UnlockedVault& v, const records::VaultArgs& args) {
  VaultDetails details;
  details.kind = args.kind.value_or(VaultKind::Personal);
  if (args.color && !args.color->empty()) details.color = *args.color;
  auto id = add_own_vault(v, args.name, details);
  if (!id) return std::unexpected(std::move(id.error()));
  return Json{{"id", *id}};
}

// Signs the next record under the vault's current key. The name is replaced each time, while kind
// and color change only if they were given.
std::expected<Json, std::string> update_vault(state::UnlockedVault& v, std::string_view vault, const records::VaultArgs& args) {
  if (v.session().role(vault) != Role::Owner) return std::unexpected(std::string("Only the vault's owner can change it."));
  const auto rows = sync::vault_rows(v);
  // `row` points into `rows`, which therefore has to stay alive and unchanged for as long as `row`
  // is used.
  const sync::VaultRow* row = sync::find_vault_record(rows, vault);
  if (!row) return std::unexpected(std::string("That vault is not on this Mac."));
  auto key = v.session().vault_key(vault);
  if (!key) return std::unexpected(std::string("No key for that vault."));
  const std::uint64_t rev = next_meta_rev(v, vault);
  // Starts from the present details so that settings not among the arguments, such as
  // require_verified, survive the change.
  VaultDetails details = row->details;
  if (args.kind) details.kind = *args.kind;
  // Three cases: no color given keeps the old one, an empty string removes it, and other text
  // replaces it.
  if (args.color) {
    if (args.color->empty()) {
      details.color.reset();
    } else {
      details.color = *args.color;
    }
  }
  auto meta = vk::sign_meta(std::string(vault), rev, args.name, false, key->first, key->second.view(), details,
                            v.session().account_public().accountId, v.session().account_keyset());
  if (!meta) return std::unexpected(meta.error().text());
  // No grants are sent, because the key and its epoch stay the same.
  if (auto put = sync::put_vault_record(v, *meta, {}); !put) return std::unexpected(put.error());
  v.keep_vault_meta(*meta);
  if (auto saved = state::save_device_file(v.device()); !saved) return std::unexpected(saved.error());
  return Json{{"id", std::string(vault)}, {"rev", rev}};
}

// Deletes in an order that keeps the data recoverable: refusals that change nothing, then a
// backup, then moving the settings out, then the deleted record to the servers, and last the local
// copies. Moving a later step forward could lose items or settings when an earlier one fails.
std::expected<Json, std::string> delete_vault(state::UnlockedVault& v, std::string_view vault, std::string_view typed_name) {
  if (v.session().role(vault) != Role::Owner) {
    return std::unexpected(std::string("Only the vault's owner can delete it. You can leave it instead."));
  }
  const auto rows = sync::vault_rows(v);
  const sync::VaultRow* row = sync::find_vault_record(rows, vault);
  if (!row) return std::unexpected(std::string("That vault is not on this Mac."));
  // Outer spaces in the typed name are forgiven, but the case must match: " Team " deletes "Team",
  // "team" does not.
  if (vault_core::text_case::trim_space(typed_name) != row->name) {
    return std::unexpected("Type the vault's name, \"" + row->name + "\", to delete it.");
  }
  // The vault was found in `rows` above, so a single row can only be this one.
  if (rows.size() == 1) return std::unexpected(std::string("This is your only vault. Make another one first."));
  // The first grant in the device file stands for the vault made at setup, so this check depends
  // on the grants keeping their order.
  if (!v.device().grants.empty() && v.device().grants.front().vault == vault) {
    return std::unexpected(
        std::string("The vault made when you set up Telvar Vault cannot be deleted. Empty it instead."));
  }
  // An automatic-kind backup of every readable item, into this computer's backup folder.
  auto backup = account::write_backup_file(v, account::load_backup_settings(), nullptr, true);
  if (!backup) return std::unexpected("Not deleted: the backup could not be written first (" + backup.error() + ").");
  // The settings item (never read from a shared vault) would leave with its
  // vault: it moves to another vault of this account first.
  if (!v.session().membership(vault)) {
    // This can change other vaults and even make a new one; `rows` is a copy taken earlier, so
    // `row` stays valid.
    if (auto kept = keep_settings_private(v, vault); !kept) {
      return std::unexpected("Not deleted: the settings could not be moved out of this vault first (" + kept.error() +
                             ").");
    }
  }
  auto key = v.session().vault_key(vault);
  if (!key) return std::unexpected(std::string("No key for that vault."));
  const std::uint64_t rev = next_meta_rev(v, vault);
  // The record keeps the old name but carries empty details; the `true` is what marks the vault as
  // deleted.
  auto meta = vk::sign_meta(std::string(vault), rev, row->name, true, key->first, key->second.view(), VaultDetails{},
                            v.session().account_public().accountId, v.session().account_keyset());
  if (!meta) return std::unexpected(meta.error().text());
  // Tells a clean failure from a partial one. With two servers, if the first takes the record and
  // the second fails, `taken` is 1 and the longer message is used; at 0 the plain error is enough.
  // The deleted record is not kept locally in either case, so a retry signs the same rev again.
  std::size_t taken = 0;
  if (auto put = sync::put_vault_record(v, *meta, {}, &taken); !put) {
    if (taken == 0) return std::unexpected(put.error());
    // Some servers already hold the vault as deleted: say so, and name the
    // backup that holds it.
    return std::unexpected("Deleted from some of its servers only: " + put.error() +
                           " Try again to finish. The backup written first is " + vault_core::utf8::lossy(*backup) + ".");
  }
  // The deleted record stays on this device although the grants go, so the deletion and its rev
  // are still known here.
  v.keep_vault_meta(*meta);
  v.drop_grants_of(vault);
  if (auto saved = state::save_device_file(v.device()); !saved) return std::unexpected(saved.error());
  // The session lets go of the vault only once the device file without its grants has been saved.
  v.drop_vault(vault);
  return Json{{"backup", vault_core::utf8::lossy(*backup)}};
}

std::expected<Json, std::string> list_vaults() {
  // Unlike the three calls below, listing passes Activity::Unchanged, so merely showing the vaults
  // does not stamp activity. The lambda spells out its return type because the inner list_vaults
  // returns plain Json.
  return state::with_unlocked(state::Activity::Unchanged,
                              [](state::UnlockedVault& v) -> std::expected<Json, std::string> { return list_vaults(v); });
}

std::expected<Json, std::string> create_vault(const records::VaultArgs& args) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) { return create_vault(v, args); });
}

std::expected<Json, std::string> update_vault(std::string_view vault, const records::VaultArgs& args) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) { return update_vault(v, vault, args); });
}

std::expected<Json, std::string> delete_vault(std::string_view vault, std::string_view typed_name) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) { return delete_vault(v, vault, typed_name); });
}

}  // namespace vault::sharing
