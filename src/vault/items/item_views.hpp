#pragma once
// Read-only views of the open vault: one item, the item list and the sync
// health, with the field, history and access rows the item view shows.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vault/records/json.hpp"
#include "vault/state/state.hpp"
#include "vault_core/item.hpp"
#include "vault_core/session.hpp"

namespace vault::items {

// A device's label, own devices first, then members' devices; "another device"
// when the session knows neither.
std::string any_device_label(const vault_core::Session& session, std::string_view device);

// {"name", "value", "kind", "changed", "changedBy"} per field, in name order.
Json field_rows(const vault_core::Session& session, const vault_core::item::Item& item);
// {"field", "value", "changed", "changedBy"} per entry, in history order.
Json history_rows(const vault_core::Session& session, const vault_core::item::Item& item);
// The copies, reveals and fills recorded for one item in the vault's audit
// items: {"at", "action", "field", "who", "device"}, newest first, at most 200.
Json item_agent_events(const state::UnlockedVault& v, std::string_view vault, std::string_view item);
inline constexpr std::size_t kMaxAccessRows = 200;

// Bodies under the vault lock; "The vault is locked." while locked.
std::expected<Json, std::string> item_view(std::string_view vault, std::string_view id);
// The list answer as JSON text (rows in their own member order).
std::expected<std::string, std::string> list_view();
std::expected<std::string, std::string> read_server_id();
// Stamps the time of last use; `agent_state` is the agent's state reply, if any.
std::expected<Json, std::string> diagnostics_view(const std::optional<Json>& agent_state);
// The three steps in a row, the agent asked between two lock holds.
std::expected<Json, std::string> vault_diagnostics();

// The same views of an unlocked record the caller holds.
std::expected<Json, std::string> item_view_of(const state::UnlockedVault& v, std::string_view vault, std::string_view id);
Json diagnostics_view_of(const state::UnlockedVault& v, const std::optional<Json>& agent_state);

}  // namespace vault::items
