/*
 * Builds the JSON behind the item screen and the sync health screen, and wraps the builders in
 * calls that take the vault lock. The item view joins the merged item with its field, history and
 * access rows, turning device ids into labels and, for access rows, accounts into names. The
 * health view adds what the session knows to what the agent reported. Since asking the agent
 * happens outside the lock, the full health check takes the lock twice, so the vault may be locked
 * or changed between the two holds.
 */
#include "vault/items/item_views.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "vault/items/item_rows.hpp"
#include "vault/state/agent.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault/records/sync.hpp"
#include "vault_core/audit_event.hpp"
#include "vault_core/json_enums.hpp"

namespace vault::items {
namespace {

using vault_core::item::Kind;

// The time in an access field's name: "event:{ms}[:…]", with an optional "+".
std::optional<std::uint64_t> event_time(std::string_view name) {
  // The name must already be known to start with "event:", as the cut is by length alone. For
  // "event:+1700:x" the steps leave "+1700:x", "+1700", "1700" and then the number 1700.
  std::string_view rest = name.substr(std::string_view("event:").size());
  rest = rest.substr(0, rest.find(':'));
  // from_chars does not accept a leading plus sign, so it has to be taken off first.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
  // The whole piece must be digits that fit 64 bits. "12a" stops early and an oversized number
  // sets an error, and both give no time, not a partial one.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return out;
}

// Names the account behind a device, first match wins: the own account is "You", then the name
// kept in the contacts, then the name in the vault's member list. A contact's name thus goes
// before the one the vault carries. An unknown device or account becomes "Someone".
std::string who_of(const state::UnlockedVault& v, const records::Prefs& prefs, std::string_view vault,
                   const vault_core::DeviceRecord* device) {
  if (!device) return "Someone";
  if (device->accountId == v.session().account_public().accountId) return "You";
  if (auto it = prefs.contacts.find(device->accountId); it != prefs.contacts.end()) return it->second.name;
  if (const auto* list = v.session().membership(vault)) {
    for (const auto& m : list->members) {
      if (m.account == device->accountId) return m.name;
    }
  }
  return "Someone";
}

}  // namespace

std::string any_device_label(const vault_core::Session& session, std::string_view device) {
  const auto* record = session.any_device(device);
  return record ? record->label : "another device";
}

Json field_rows(const vault_core::Session& session, const vault_core::item::Item& item) {
  Json rows = Json::array();
  for (const auto& [name, field] : item.fields) {
    rows.push_back(Json{{"name", name},
                        {"value", std::string(field.v.view())},
                        {"kind", vault_core::json::field_kind_to_value(field.k)},
                        {"changed", field.s.ms},
                        {"changedBy", any_device_label(session, field.s.d)}});
  }
  return rows;
}

Json history_rows(const vault_core::Session& session, const vault_core::item::Item& item) {
  Json rows = Json::array();
  for (const auto& entry : item.history) {
    rows.push_back(Json{{"field", entry.field},
                        {"value", std::string(entry.v.view())},
                        {"changed", entry.s.ms},
                        {"changedBy", any_device_label(session, entry.s.d)}});
  }
  return rows;
}

// Events are not stored with the item they concern, so this reads every audit item of the vault
// and keeps the fields that name the wanted item. The cost grows with the vault's whole access
// record, not with the item's share of it.
Json item_agent_events(const state::UnlockedVault& v, std::string_view vault, std::string_view item) {
  const records::Prefs prefs = sync::load_prefs(v);
  std::vector<Json> rows;
  for (const auto& entry : v.session().items(vault, Kind::Audit)) {
    for (const auto& [name, field] : entry.resolved.item.fields) {
      // This test also guards event_time below, which cuts off the prefix without checking it.
      if (!name.starts_with("event:")) continue;
      auto event = vault_core::audit::event_from_json(field.v.view());
      // Entries that can't be read as an event are passed over, so one bad field doesn't cost the
      // whole list.
      if (!event || event->item != item) continue;
      const auto* device = v.session().any_device(field.s.d);
      // The time in the field name is preferred; the field's own stamp stands in when the name
      // holds no readable number.
      rows.push_back(Json{{"at", event_time(name).value_or(field.s.ms)},
                          {"action", event->action},
                          {"field", event->field},
                          {"who", who_of(v, prefs, vault, device)},
                          {"device", device ? device->label : std::string()}});
    }
  }
  // Equal times keep the order in which they were found. The sort must come before the cut below,
  // which would otherwise drop rows at random ages instead of the oldest.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return a["at"].get<std::uint64_t>() > b["at"].get<std::uint64_t>();
  });
  if (rows.size() > kMaxAccessRows) rows.resize(kMaxAccessRows);
  return Json(std::move(rows));
}

namespace {

// The newest deleting head of an item that is deleted on one side only:
// {"device", "at"}.
Json deletion_of(const vault_core::Session& session, const vault_core::session::CurrentItem& entry) {
  const vault_core::Opened* newest = nullptr;
  for (const auto* o : session.revisions_of(entry.vault, entry.id)) {
    // Only heads count: a deletion that a later revision has already replaced is ignored. The
    // binary search relies on the heads being sorted.
    if (!o->payload.deleted || !std::ranges::binary_search(entry.resolved.heads, o->envelope.rev)) continue;
    // On equal times the first revision found is kept, since only a strictly later one replaces
    // it.
    if (!newest || o->payload.stamp.ms > newest->payload.stamp.ms) newest = o;
  }
  if (!newest) return nullptr;
  return Json{{"device", any_device_label(session, newest->envelope.device)}, {"at", newest->payload.stamp.ms}};
}

}  // namespace

// Puts everything the item screen needs in one object, under a single hold of the record, so its
// parts agree with each other. A deleted item still gets a view as long as the session returns it,
// with "deleted" set.
std::expected<Json, std::string> item_view_of(const state::UnlockedVault& v, std::string_view vault, std::string_view id) {
  auto entry = v.session().item(vault, id);
  if (!entry) return std::unexpected(std::string("That item is not in this vault."));
  const auto& item = entry->resolved.item;
  Json conflict = Json::array();
  if (item.conflict) {
    for (const auto& f : item.conflict->fields) conflict.push_back(f);
  }
  auto role = v.session().role(vault);
  Json deleted_by = nullptr;
  // "deletedBy" is filled only when the deletion itself is in conflict, meaning one side deleted
  // the item and another kept it. An item deleted without conflict shows null here. The search
  // needs the conflict's field names in sorted order.
  if (item.conflict && std::ranges::binary_search(item.conflict->fields, std::string_view("deleted"))) {
    deleted_by = deletion_of(v.session(), *entry);
  }
  return Json{{"id", entry->id},
              {"vault", entry->vault},
              {"kind", vault_core::json::kind_to_value(item.kind)},
              {"deleted", entry->resolved.deleted},
              {"updated", entry->stamp.ms},
              {"updatedBy", any_device_label(v.session(), entry->stamp.d)},
              {"revisions", entry->revision_count},
              {"heads", entry->resolved.heads},
              {"conflict", std::move(conflict)},
              {"deletedBy", std::move(deleted_by)},
              {"fields", field_rows(v.session(), item)},
              {"history", history_rows(v.session(), item)},
              {"missingParents", entry->resolved.missing.size()},
              {"access", item_agent_events(v, vault, id)},
              {"role", role ? records::role_to_value(*role) : Json(nullptr)}};
}

Json diagnostics_view_of(const state::UnlockedVault& v, const std::optional<Json>& agent_state) {
  // A sum over items, not a count of items: one item missing two parents and another missing one
  // give 3.
  std::uint64_t missing = 0;
  for (const auto& vault : vault_core::session::session_vault_ids(v.session())) {
    for (const auto& entry : v.session().items(vault)) missing += entry.resolved.missing.size();
  }
  Json gaps = Json::array();
  for (const auto& g : vault_core::session::counter_gaps(v.session())) gaps.push_back(records::counter_gap_to_value(g));
  // Gaps the session finds and gaps kept with the unlocked record go into the same array, session
  // ones first, with nothing marking which is which.
  for (const auto& [at, g] : v.place_gaps()) gaps.push_back(records::counter_gap_to_value(g));
  Json rejected = Json::array();
  for (const auto& r : v.session().rejected()) rejected.push_back(records::rejected_to_value(r));
  // Without an agent reply these keep their default values, so the local part of the view is still
  // shown when the agent can't be reached.
  records::StateMembers members;
  if (agent_state) members = records::read_state_members(*agent_state);
  Json refused = std::move(members.rejected);
  const std::size_t outbox = members.outbox;
  return Json{{"gaps", std::move(gaps)},
              {"rejected", std::move(rejected)},
              {"refusals", v.refusals()},
              {"refusedByServer", std::move(refused)},
              {"outbox", outbox},
              {"missingParents", missing},
              {"seenSeq", v.seenSeq},
              {"deviceKey", v.signer().is_software() ? "software" : "secure-enclave"},
              {"accountId", v.session().account_public().accountId},
              {"deviceId", v.device().deviceId}};
}

std::expected<Json, std::string> item_view(std::string_view vault, std::string_view id) {
  return state::with_unlocked(state::Activity::Unchanged,
                              [&](state::UnlockedVault& v) -> std::expected<Json, std::string> { return item_view_of(v, vault, id); });
}

std::expected<std::string, std::string> list_view() {
  return state::with_unlocked(state::Activity::Unchanged, [](state::UnlockedVault& v) -> std::expected<std::string, std::string> {
    return item_list_text(v.session());
  });
}

std::expected<std::string, std::string> read_server_id() {
  return state::with_unlocked(state::Activity::Unchanged,
                              [](state::UnlockedVault& v) -> std::expected<std::string, std::string> { return v.server_id(); });
}

std::expected<Json, std::string> diagnostics_view(const std::optional<Json>& agent_state) {
  // Unlike the item and list views, this one counts as use of the vault and stamps the time.
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    return diagnostics_view_of(v, agent_state);
  });
}

// Reads the server id under the lock, lets go, asks the agent, then takes the lock again for the
// view. Keeping the lock during the agent call would make other vault work wait for the answer. If
// the first step fails, for instance on a locked vault, the agent is not asked.
std::expected<Json, std::string> vault_diagnostics() {
  auto server = read_server_id();
  if (!server) return std::unexpected(std::move(server.error()));
  std::optional<Json> state;
  // A failed or unreadable answer is not an error here; the state stays empty and the view is
  // built without it.
  if (auto answer = state::agent_state(*server, {std::numeric_limits<std::uint64_t>::max(), false}).read(state::kStateValues)) {
    state = std::move(answer->rest);
  }
  return diagnostics_view(state);
}

}  // namespace vault::items
