#pragma once
// The one save path: changes sealed as this computer's revisions with fresh
// device counters, pushed to the places of their vaults; and the import of
// drafted items that skips entries already present.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vault/records/json.hpp"
#include "vault/state/state.hpp"
#include "vault/sync/publish.hpp"
#include "vault_core/import.hpp"
#include "vault_core/item.hpp"
#include "vault_core/session.hpp"

namespace vault::sync {

using ItemChange = vault_core::session::ItemChange;

// Publishes the changes, then writes the device file when counters moved (a
// failure to write it is logged: the places already hold what they took);
// the item ids in change order. What no place took leaves the session.
std::expected<std::vector<std::string>, PublishFailure> save_revisions(state::UnlockedVault& v,
                                                                       std::vector<ItemChange> changes);
// The same, a failure answered as its text: the session's refusal as it is,
// "Not saved: {}" when nothing was kept, else what was.
std::expected<std::vector<std::string>, std::string> save_items(state::UnlockedVault& v, std::vector<ItemChange> changes);
// Publishes without writing the device file.
std::expected<std::vector<std::string>, std::string> save_changes(state::UnlockedVault& v, std::vector<ItemChange> changes);
// The answer to a failed publish.
std::string failure_text(const state::UnlockedVault& v, const PublishFailure& failure);

// lower(trim(title)) NUL username NUL password.
std::string import_key(const vault_core::item::Item& item);
std::string import_key(const vault_core::import::Draft& draft);
// {"imported", "skipped"}.
std::expected<Json, std::string> import_items(state::UnlockedVault& v, const std::vector<vault_core::import::Draft>& drafts);

// Unicode white space trimmed at both ends, then case-folded.
std::string trim_fold_unicode(std::string_view text);

}  // namespace vault::sync
