#pragma once
// Changing items from the item screens: saving an edit, making one key of an
// entry an item of its own, merging duplicates, moving an item to another
// vault and deleting a deleted item for good. Each body takes the vault lock,
// stamps the time of last use and saves through save_items.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vault/records/args.hpp"
#include "vault/records/json.hpp"
#include "vault/state/state.hpp"

namespace vault::items {

// {"id": the saved item's id or null}.
std::expected<Json, std::string> save_item(const records::SaveArgs& args);
// {"vault", "id"} of the new item.
std::expected<Json, std::string> move_section(std::string_view vault, std::string_view id, std::string_view section,
                                              const std::optional<std::string>& target_vault);
// {"kept"}.
std::expected<Json, std::string> merge_entries(const records::MergeArgs& args);
// {"vault", "id"} of the copy in the target vault (id null when none was reported).
std::expected<Json, std::string> move_item(std::string_view vault, std::string_view id, std::string_view target);
std::expected<void, std::string> purge_item(std::string_view vault, std::string_view id);

// The same on an unlocked record the caller holds (no lock, no stamp).
std::expected<Json, std::string> save_item_in(state::UnlockedVault& v, const records::SaveArgs& args);
std::expected<Json, std::string> move_section_in(state::UnlockedVault& v, std::string_view vault, std::string_view id,
                                                 std::string_view section,
                                                 const std::optional<std::string>& target_vault);
std::expected<Json, std::string> merge_entries_in(state::UnlockedVault& v, const records::MergeArgs& args);
std::expected<Json, std::string> move_item_in(state::UnlockedVault& v, std::string_view vault, std::string_view id,
                                              std::string_view target);
std::expected<void, std::string> purge_item_in(state::UnlockedVault& v, std::string_view vault, std::string_view id);

}  // namespace vault::items
