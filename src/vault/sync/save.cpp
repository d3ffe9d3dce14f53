#include "vault/sync/save.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "vault/state/device_store.hpp"
#include "vault/state/log.hpp"
#include "vault/sync/place_sync.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault_core/text_case.hpp"

namespace vault {
namespace {

using vault_core::Envelope;
using vault_core::item::Kind;

void forget_all(UnlockedVault& v, const std::vector<Envelope>& saved) {
  for (const auto& e : saved) v.session.forget(e.vault, e.rev);
}

// The answer to a batch whose revisions reached the places of some vaults only.
std::string partly_saved(const UnlockedVault& v, const std::vector<Envelope>& withdrawn, const std::string& error) {
  const auto rows = vault_rows(v);
  std::set<std::string> vaults;
  for (const auto& e : withdrawn) vaults.insert(e.vault);
  std::string names;
  for (const auto& vault : vaults) {
    const VaultRow* row = find_vault_record(rows, vault);
    if (!names.empty()) names += ", ";
    names += "\"" + (row ? row->name : vault) + "\"";
  }
  return "Saved only in part: the changes to " + names + " were not saved. " + error;
}

std::string key_of(std::string_view title, std::string_view username, std::string_view password) {
  std::string key = trim_fold_unicode(title);
  key += '\0';
  key += username;
  key += '\0';
  key += password;
  return key;
}

}  // namespace

std::string trim_fold_unicode(std::string_view text) {
  return vault_core::text_case::fold(vault_core::text_case::trim_space(text));
}

std::expected<std::vector<std::string>, std::string> save_changes(UnlockedVault& v, std::vector<ItemChange> changes) {
  std::map<std::string, std::uint64_t, std::less<>> counters(v.device.counters.begin(), v.device.counters.end());
  const std::string device = v.signer.device_id();
  std::vector<std::string> ids;
  std::vector<Envelope> saved;
  ids.reserve(changes.size());
  saved.reserve(changes.size());
  for (auto& change : changes) {
    const std::string vault = change.vault;
    std::uint64_t top = v.session.max_counter(device, vault).value_or(0);
    if (auto it = v.device.counters.find(vault); it != v.device.counters.end()) top = std::max(top, it->second);
    if (auto it = counters.find(vault); it != counters.end()) top = std::max(top, it->second);
    const std::uint64_t counter = top + 1;
    auto result = v.session.save(std::move(change), v.signer, counter, now_ms());
    if (!result) {
      forget_all(v, saved);
      return std::unexpected(result.error().text());
    }
    ids.push_back(std::move(result->first));
    saved.push_back(std::move(result->second));
    counters[vault] = counter;
  }
  std::set<std::string, std::less<>> taken;
  if (auto synced = sync_vault_places(v, saved, &taken); !synced) {
    // What a place took stays, with its counters; the rest is taken back.
    std::vector<Envelope> withdrawn;
    for (auto& e : saved) {
      if (!taken.contains(e.vault)) withdrawn.push_back(std::move(e));
    }
    forget_all(v, withdrawn);
    if (taken.empty()) return std::unexpected("Not saved: " + synced.error());
    for (const auto& vault : taken) v.device.counters[vault] = counters.at(vault);
    return std::unexpected(partly_saved(v, withdrawn, synced.error()));
  }
  v.device.counters = std::map<std::string, std::uint64_t>(counters.begin(), counters.end());
  return ids;
}

std::expected<std::vector<std::string>, std::string> save_items(UnlockedVault& v, std::vector<ItemChange> changes) {
  const auto counters_before = v.device.counters;
  auto ids = save_changes(v, std::move(changes));
  if (!ids) {
    // A batch kept in part raised counters that the device file keeps too.
    if (v.device.counters != counters_before) (void)save_device_file(v.device);
    return ids;
  }
  if (auto written = save_device_file(v.device); !written) return std::unexpected(written.error());
  return ids;
}

std::string import_key(const vault_core::item::Item& item) {
  return key_of(item.get("title").value_or(""), item.get("username").value_or(""),
                item.get("password").value_or(""));
}

std::string import_key(const vault_core::import::Draft& draft) {
  auto field = [&](const char* name) -> std::string_view {
    auto it = draft.fields.find(name);
    return it == draft.fields.end() ? std::string_view{} : it->second.first.view();
  };
  return key_of(field("title"), field("username"), field("password"));
}

std::expected<Json, std::string> import_items(UnlockedVault& v, const std::vector<vault_core::import::Draft>& drafts) {
  auto target = default_vault_id(v);
  if (!target) return std::unexpected(std::string("No vault key could be opened on this device."));
  std::set<std::string> existing;
  for (const auto& entry : v.session.items(*target)) {
    if (!entry.resolved.deleted) existing.insert(import_key(entry.resolved.item));
  }
  std::vector<ItemChange> changes;
  std::size_t skipped = 0;
  std::size_t left_out = 0;
  for (const auto& draft : drafts) {
    // Audit records and the settings item belong to the account they came
    // from; kinds this version does not know cannot be saved again.
    if (draft.kind == Kind::Audit || draft.kind == Kind::Prefs || draft.kind == Kind::Unknown) {
      ++left_out;
      continue;
    }
    if (existing.contains(import_key(draft))) {
      ++skipped;
      continue;
    }
    ItemChange change;
    change.vault = *target;
    change.kind = draft.kind;
    for (const auto& [name, field] : draft.fields) change.fields.emplace(name, std::pair{field.first, field.second});
    change.history = draft.history;
    changes.push_back(std::move(change));
  }
  if (left_out > 0) {
    log_line("[vault] import left out " + std::to_string(left_out) + " audit, settings or unknown items");
  }
  const std::size_t imported = changes.size();
  if (auto saved = save_items(v, std::move(changes)); !saved) return std::unexpected(saved.error());
  return Json{{"imported", imported}, {"skipped", skipped}};
}

}  // namespace vault
