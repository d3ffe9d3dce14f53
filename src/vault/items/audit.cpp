/*
 * Turns one use of an item into an audit record with a single event and publishes it. One overload
 * works on a vault the caller has already unlocked, and the other unlocks the state and calls the
 * first.
 */
#include "vault/items/audit.hpp"

#include "vault/sync/publish.hpp"

namespace vault::items {

std::expected<void, std::string> record_audit_entry(state::UnlockedVault& v, std::string_view vault, std::string_view item,
                                                    std::string_view action, std::string_view field) {
  // A vault without a membership is a success, not an error, so callers need not check first
  // whether a vault is shared.
  if (!v.session().membership(vault)) return {};
  // Other actions also end as a success with nothing recorded.
  if (action != "copy" && action != "fill" && action != "reveal") return {};
  sync::AuditRecord record{std::string(vault), {vault_core::session::Event{std::string(action), std::string(item),
                                                                     std::string(field)}}};
  if (auto published = sync::publish_audit(v, std::move(record)); !published) {
    return std::unexpected("Not recorded: " + published.error());
  }
  return {};
}

std::expected<void, std::string> record_audit_entry(std::string_view vault, std::string_view item,
                                                    std::string_view action, std::string_view field) {
  return state::with_unlocked(state::Activity::Unchanged,
                              [&](state::UnlockedVault& v) { return record_audit_entry(v, vault, item, action, field); });
}

}  // namespace vault::items
