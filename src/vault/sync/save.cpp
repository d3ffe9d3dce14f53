/*
 * Turns lists of item changes into published revisions, and a failed publish into a sentence for
 * the person. save_items goes through save_revisions, which refuses deleted vaults before
 * publishing, while save_changes calls publish_revisions directly; both hand their errors to
 * failure_text. import_items builds on the same path: it compares drafts with the default vault by
 * import_key, saves the new ones as one batch and words a partial result itself.
 */
#include "vault/sync/save.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "vault/state/device_store.hpp"
#include "vault/state/log.hpp"
#include "vault/sync/deleted_vaults.hpp"
#include "vault/sync/place_sync.hpp"
#include "vault/sync/publish.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault_core/text_case.hpp"

namespace vault::sync {
namespace {

using vault_core::item::Kind;

// The answer to a batch whose revisions reached the places of some vaults only.
std::string partly_saved(const state::UnlockedVault& v, const std::set<std::string, std::less<>>& withdrawn,
                         const std::string& error) {
  // A withdrawn vault without a record is named by its id, so the text has an entry for each
  // vault, in the id order of the set.
  const auto rows = vault_rows(v);
  std::string names;
  for (const auto& vault : withdrawn) {
    const VaultRow* row = find_vault_record(rows, vault);
    if (!names.empty()) names += ", ";
    names += "\"" + (row ? row->name : vault) + "\"";
  }
  return "Saved only in part: the changes to " + names + " were not saved. " + error;
}

// Only the title is trimmed and folded; username and password must match byte for byte. The NUL
// between the parts keeps them apart: title "a" with username "bc" and title "ab" with username
// "c" give different keys.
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

std::string failure_text(const state::UnlockedVault& v, const PublishFailure& failure) {
  // A refusal's text is passed on without a "Not saved" prefix, so this test has to stay ahead of
  // the counts.
  if (failure.refused) return failure.text;
  const std::size_t kept = failure.kept_count();
  if (kept == 0 && failure.unknown) {
    // The place may have stored it after all: a retry could make a copy.
    return "Perhaps not saved: " + failure.text + " Refresh to see whether it arrived before trying again.";
  }
  if (kept == 0) return "Not saved: " + failure.text;
  // kept and vaults share one index per change. With kept {true, false, true}, vaults {A, A, B}
  // and A withdrawn, index 0 matches and the answer is "2 of 3". With both changes to A lost,
  // nothing matches and partly_saved names A instead.
  for (std::size_t i = 0; i < failure.kept.size(); ++i) {
    if (failure.kept[i] && failure.withdrawn.contains(failure.vaults[i])) {
      // One vault's batch went out in part.
      return "Saved only in part: " + std::to_string(kept) + " of " + std::to_string(failure.kept.size()) +
             " changes were saved. " + failure.text;
    }
  }
  return partly_saved(v, failure.withdrawn, failure.text);
}

std::expected<std::vector<std::string>, PublishFailure> save_revisions(state::UnlockedVault& v,
                                                                       std::vector<ItemChange> changes) {
  // Checks the whole batch before anything is moved or published, so one change to a deleted vault
  // refuses all of them.
  for (const auto& change : changes) {
    if (auto refusal = deleted_vault_refusal(v, change.vault)) {
      PublishFailure failure;
      failure.text = std::move(*refusal);
      failure.refused = true;
      return std::unexpected(std::move(failure));
    }
  }
  std::vector<Revision> revisions;
  revisions.reserve(changes.size());
  for (auto& change : changes) revisions.emplace_back(std::move(change));
  auto published = publish_revisions(v, std::move(revisions), CounterFile::Written);
  if (!published) return std::unexpected(std::move(published.error()));
  return std::move(published->ids);
}

std::expected<std::vector<std::string>, std::string> save_changes(state::UnlockedVault& v, std::vector<ItemChange> changes) {
  std::vector<Revision> revisions;
  revisions.reserve(changes.size());
  for (auto& change : changes) revisions.emplace_back(std::move(change));
  auto published = publish_revisions(v, std::move(revisions));
  if (!published) return std::unexpected(failure_text(v, published.error()));
  return std::move(published->ids);
}

std::expected<std::vector<std::string>, std::string> save_items(state::UnlockedVault& v, std::vector<ItemChange> changes) {
  auto saved = save_revisions(v, std::move(changes));
  if (!saved) return std::unexpected(failure_text(v, saved.error()));
  return std::move(*saved);
}

std::string import_key(const vault_core::item::Item& item) {
  return key_of(item.get("title").value_or(""), item.get("username").value_or(""),
                item.get("password").value_or(""));
}

std::string import_key(const vault_core::import::Draft& draft) {
  // A missing field reads as empty, as in the overload above, so a draft and a stored item that
  // both lack a username can still match. The views point into the draft, which outlives the call
  // to key_of.
  auto field = [&](const char* name) -> std::string_view {
    auto it = draft.fields.find(name);
    return it == draft.fields.end() ? std::string_view{} : it->second.first.view();
  };
  return key_of(field("title"), field("username"), field("password"));
}

std::expected<Json, std::string> import_items(state::UnlockedVault& v, const std::vector<vault_core::import::Draft>& drafts) {
  auto target = default_vault_id(v);
  if (!target) return std::unexpected(std::string("No vault key could be opened on this device."));
  std::set<std::string> existing;
  // Only live items of the target vault count: a draft equal to a deleted item, or to one in
  // another vault, is still imported.
  for (const auto& entry : v.session().items(*target)) {
    if (!entry.resolved.deleted) existing.insert(import_key(entry.resolved.item));
  }
  std::vector<ItemChange> changes;
  std::size_t skipped = 0;
  std::size_t left_out = 0;
  for (const auto& draft : drafts) {
    // Audit records and the settings item belong to the account they came
    // from; kinds this version does not know cannot be saved again.
    if (draft.kind == Kind::Audit || draft.kind == Kind::Prefs || draft.kind == Kind::Unknown) {
      // Left out of the "skipped" count; this number goes to the log only.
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
    state::log_line("[vault] import left out " + std::to_string(left_out) + " audit, settings or unknown items");
  }
  // Taken before the list is moved into save_revisions, because both answers below need it.
  const std::size_t imported = changes.size();
  if (auto saved = save_revisions(v, std::move(changes)); !saved) {
    const std::size_t kept = saved.error().kept_count();
    if (kept == 0) return std::unexpected(failure_text(v, saved.error()));
    // The rows kept are skipped by the next import of the same file.
    return std::unexpected("Imported only in part: " + std::to_string(kept) + " of " + std::to_string(imported) +
                           " items were saved. " + saved.error().text +
                           " Import the same file again to add the rest: the items already saved are skipped.");
  }
  return Json{{"imported", imported}, {"skipped", skipped}};
}

}  // namespace vault::sync
