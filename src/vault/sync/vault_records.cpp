/*
 * Builds the vault list and moves signed vault records between the device, the session and the
 * servers. Outgoing records go to one server after another, stopping at the first failure, so
 * earlier servers may already hold a record that a later one refused. Incoming records must be by
 * this account, verify and be newer before they enter the device's metas. Rows are computed from
 * metas, name records, grants and session keys; vault_rows sorts them, and lookup, the JSON view
 * and the default choice all work on that order.
 */
#include "vault/sync/vault_records.hpp"

#include <algorithm>

#include "vault/state/agent.hpp"
#include "vault/sync/memberships_ingest.hpp"
#include "vault/state/device_store.hpp"
#include "vault/state/log.hpp"
#include "vault/state/server_refusal.hpp"
#include "vault/sync/places.hpp"
#include "vault/records/sync.hpp"
#include "vault/records/vault_order.hpp"
#include "vault_core/session.hpp"

namespace vault::sync {
namespace {

using vault_core::sealed::VaultKind;
namespace vk = vault_core::vault_key;

Json grants_value(const std::vector<vk::VaultKeyGrant>& grants) {
  Json list = Json::array();
  for (const auto& g : grants) list.push_back(records::vault_key_grant_to_value(g));
  return list;
}

Json put_frame(const vault_core::VaultMeta& meta, const std::vector<vk::VaultKeyGrant>& grants) {
  return Json{{"type", "vault_vault_put"}, {"meta", records::vault_meta_to_value(meta)}, {"grants", grants_value(grants)}};
}

std::string map_put_error(state::AppError text) {
  if (state::refusal_only_setup(text)) {
    return "Telvar on this Mac is too old to keep more than one vault. Update Telvar, then try again.";
  }
  if (state::refusal_no_answer(text)) {
    return "The Telvar server did not answer. A server that runs an older Telvar cannot keep more than one vault "
           "yet; update it, then try again.";
  }
  return std::move(text.text);
}

// The switch has no default, so compilers can warn when a kind is added; the return after it
// covers a value outside the enumerators.
const char* kind_text(VaultKind k) {
  switch (k) {
    case VaultKind::Personal: return "personal";
    case VaultKind::Shared: return "shared";
    case VaultKind::Wallet: return "wallet";
    case VaultKind::Other: return "other";
  }
  return "other";
}

}  // namespace

std::expected<void, std::string> put_vault_record(state::UnlockedVault& v, const vault_core::VaultMeta& meta,
                                                  const std::vector<vk::VaultKeyGrant>& grants, std::size_t* taken) {
  // Built once, so every server gets the same grants; put_vault_on_server instead builds a frame
  // for each server.
  const Json frame = put_frame(meta, grants);
  // Zeroed before the loop so a failure at the first server reads as 0. With three servers and a
  // refusal by the second, it ends at 1.
  if (taken) *taken = 0;
  for (const auto& server : vault_server_ids(v, meta.vault)) {
    auto sent = state::agent_server_send(server, frame);
    if (!sent) return std::unexpected(map_put_error(std::move(sent.error())));
    if (taken) ++*taken;
  }
  return {};
}

std::expected<void, std::string> put_vault_on_server(state::UnlockedVault& v, std::string_view vault,
                                                     const std::vector<std::string>& places,
                                                     const PendingGrants& pending) {
  const auto rows = vault_rows(v);
  // The row points into rows, so rows must stay alive and unchanged until the record is signed.
  const VaultRow* row = find_vault_record(rows, vault);
  if (!row) return std::unexpected(std::string("That vault is not on this Mac."));
  auto key = v.session().vault_key(vault);
  if (!key) return std::unexpected(std::string("No key for that vault."));
  auto old = v.device().metas.find(std::string(vault));
  // Revisions start at 1 and go up by one from the kept record: a kept rev of 4 gives 5. Without
  // the step, receivers would not take the record as newer.
  const std::uint64_t rev = old == v.device().metas.end() ? 1 : old->second.rev + 1;
  // Starts from the current details so that kind and color survive; only places is replaced.
  vault_core::sealed::VaultDetails details = row->details;
  details.places = places;
  // The key pair is epoch and key, and the record names the epoch it was sealed under. The false
  // marks it as not deleted.
  auto meta = vk::sign_meta(std::string(vault), rev, row->name, false, key->first, key->second.view(), details,
                            v.session().account_public().accountId, v.session().account_keyset());
  if (!meta) return std::unexpected(meta.error().text());
  // Kept before the loop because vault_server_ids gets only v and the id, and the servers it gives
  // should be those of the new places.
  v.keep_vault_meta(*meta);
  for (const auto& server : vault_server_ids(v, vault)) {
    std::vector<vk::VaultKeyGrant> grants;
    // The first entry for a server wins; a server with no entry gets the record with an empty
    // grant list.
    for (const auto& [id, list] : pending) {
      if (id == server) {
        grants = list;
        break;
      }
    }
    auto sent = state::agent_server_send(server, put_frame(*meta, grants));
    if (!sent) return std::unexpected(std::move(sent.error()));
  }
  return state::save_device_file(v.device());
}

std::set<std::string, std::less<>> ingest_vault_records(state::UnlockedVault& v, const Json& answer) {
  const std::string own = v.device().account.accountId;
  const vault_core::Bytes sign_pub = v.device().account.signPub;
  bool changed = false;
  for (auto& meta : records::list_skipping<vault_core::VaultMeta>(answer, "vaults")) {
    // Verification below uses this account's own public key, so a record by someone else could not
    // be checked with it.
    if (meta.by != own) continue;
    if (!vk::verify_meta(meta, sign_pub)) {
      state::log_line("[vault] ignored a vault record that does not verify");
      continue;
    }
    // Copied first, because the next call moves meta away while still needing its id.
    std::string id = meta.vault;
    // A record that is not newer leaves changed unset, so an answer with no news does not rewrite
    // the device file.
    if (!v.take_newer_vault_meta(id, std::move(meta))) continue;
    changed = true;
  }
  // Names have no revision check: a later entry for the same vault replaces an earlier one. They
  // do not set changed, so names alone cause no save.
  for (auto& name : records::list_skipping<vault_core::VaultName>(answer, "names")) {
    if (!vk::verify_name(name, sign_pub)) continue;
    v.vaultNames[name.vault] = name.name;
  }
  if (changed) {
    // A failed save is only logged; the newer records still count for the deleted set below.
    if (auto saved = state::save_device_file(v.device()); !saved) {
      state::log_line("[vault] could not keep the newest vault records: " + saved.error());
    }
  }
  std::set<std::string, std::less<>> deleted;
  // Walks every kept record, not just those of this answer, so deletions learned earlier are
  // reported again.
  for (const auto& [id, meta] : v.device().metas) {
    if (meta.deleted) deleted.insert(id);
  }
  return deleted;
}

VaultRow vault_row(const state::UnlockedVault& v, std::string_view vault) {
  VaultRow row;
  row.id = std::string(vault);
  auto meta = v.device().metas.find(row.id);
  auto named = v.vaultNames.find(vault);
  // A signed record's name wins, then a name record. With neither, a vault the device has a grant
  // for is called "Personal" and the rest "Vault".
  if (meta != v.device().metas.end()) {
    row.name = meta->second.name;
  } else if (named != v.vaultNames.end()) {
    row.name = named->second;
  } else if (std::any_of(v.device().grants.begin(), v.device().grants.end(),
                         [&](const auto& g) { return g.vault == vault; })) {
    row.name = "Personal";
  } else {
    row.name = "Vault";
  }
  row.details = vault_details(v, vault);
  return row;
}

std::vector<VaultRow> collect_vault_rows(const std::vector<std::string>& ids, const state::UnlockedVault& v,
                                         const std::set<std::string, std::less<>>&) {
  std::vector<VaultRow> rows;
  rows.reserve(ids.size());
  for (const auto& id : ids) rows.push_back(vault_row(v, id));
  return rows;
}

std::vector<VaultRow> vault_rows(const state::UnlockedVault& v) {
  const auto granted = records::collect_grant_vault_set(v.device().grants);
  auto rows = collect_vault_rows(vault_core::session::session_vault_ids(v.session()), v, granted);
  // A stable sort keeps the session's order for rows that the comparison finds equal.
  std::stable_sort(rows.begin(), rows.end(), [&](const VaultRow& a, const VaultRow& b) {
    return records::vault_row_order(granted, {a.id, a.details.kind, a.name}, {b.id, b.details.kind, b.name});
  });
  return rows;
}

// The answer points into the caller's vector and is null when the id is absent.
const VaultRow* find_vault_record(const std::vector<VaultRow>& rows, std::string_view vault) {
  for (const auto& r : rows) {
    if (r.id == vault) return &r;
  }
  return nullptr;
}

Json vault_sharing_summary(const state::UnlockedVault& v, std::string_view vault) {
  const auto* list = v.session().membership(vault);
  if (!list) return nullptr;
  auto role = v.session().role(vault);
  return Json{{"people", list->members.size()},
              {"role", role ? Json(std::string(vault_core::membership::role_text(*role))) : Json(nullptr)},
              {"owner", list->owner == v.session().account_public().accountId}};
}

Json vault_row_value(const state::UnlockedVault& v, const VaultRow& row) {
  auto meta = v.device().metas.find(row.id);
  // A color that is not set becomes null, and rev 0 means no record is kept, since signed ones
  // start at 1.
  return Json{{"id", row.id},
              {"name", row.name},
              {"kind", kind_text(row.details.kind)},
              {"color", row.details.color ? Json(*row.details.color) : Json(nullptr)},
              {"rev", meta == v.device().metas.end() ? 0 : meta->second.rev},
              {"sharing", vault_sharing_summary(v, row.id)}};
}

Json vaults_view(const state::UnlockedVault& v) {
  Json list = Json::array();
  for (const auto& row : vault_rows(v)) list.push_back(vault_row_value(v, row));
  return Json{{"vaults", std::move(list)}};
}

std::optional<std::string> default_vault_id(const state::UnlockedVault& v) {
  // Only a vault this account owns; never one shared with it.
  auto rows = vault_rows(v);
  std::erase_if(rows, [&](const VaultRow& r) { return !vault_owned(v, r.id); });
  if (rows.empty()) return std::nullopt;
  // Takes the first owned row that is not a wallet: Wallet then Shared gives the Shared one. Only
  // when all owned vaults are wallets does the first wallet serve.
  for (const auto& r : rows) {
    if (r.details.kind != VaultKind::Wallet) return r.id;
  }
  return rows.front().id;
}

}  // namespace vault::sync
