/*
 * Deletes for good the items that have been in the deleted state longer than kPurgeAgeMs, and
 * offers small lookups for items, devices and timelines. purge_old_deleted drives the purge:
 * old_deleted_targets picks the items, purge_clock limits how far this computer's clock is
 * believed, and purge_items saves the result vault by vault. The age test relies on stamps set by
 * several devices, which is why the clock is compared with theirs before anything is removed.
 */
#include "vault/sync/purge.hpp"

#include <map>
#include <set>

#include "vault/state/log.hpp"
#include "vault/records/sync.hpp"
#include "vault/sync/save.hpp"
#include "vault_core/session.hpp"

namespace vault::sync {

using vault_core::item::Kind;

// All targets go into a single save_items call, and its failure is the answer for the whole list.
// An empty list succeeds without a save.
std::expected<void, std::string> purge_items(state::UnlockedVault& v, const std::vector<PurgeTarget>& targets) {
  if (targets.empty()) return {};
  std::vector<ItemChange> changes;
  for (const auto& t : targets) {
    ItemChange change;
    change.vault = t.vault;
    change.item = t.item;
    change.kind = t.kind;
    change.del = true;
    change.purge = true;
    changes.push_back(std::move(change));
  }
  auto saved = save_items(v, std::move(changes));
  if (!saved) return std::unexpected(saved.error());
  return {};
}

std::vector<PurgeTarget> old_deleted_targets(const state::UnlockedVault& v, std::uint64_t now) {
  // The subtraction is unsigned and would wrap to a huge cutoff if `now` were below the age,
  // making every deleted item due. With 0, no stamp is below the cutoff and nothing is picked.
  const std::uint64_t cutoff = now > kPurgeAgeMs ? now - kPurgeAgeMs : 0;
  std::vector<PurgeTarget> targets;
  for (const auto& vault : vault_core::session::session_vault_ids(v.session())) {
    // Vaults this account only views are left to those who can change them.
    const auto role = v.session().role(vault);
    if (!role || *role == vault_core::Role::Viewer) continue;
    // This looks at single payloads, while an item's heads may resolve to something else. The
    // resolved state is therefore tested again below.
    const auto deletes = [](const vault_core::Payload& p) { return p.deleted; };
    for (const auto& entry : v.session().items(vault, deletes)) {
      const auto& item = entry.resolved.item;
      // The comparison is strict: with a cutoff of 1000, an item stamped 999 is due and one
      // stamped 1000 stays. Items without fields are passed over.
      if (!entry.resolved.deleted || entry.stamp.ms >= cutoff || item.fields.empty()) continue;
      // Items of a kind a newer version made cannot be written here.
      if (item.kind == Kind::Prefs || item.kind == Kind::Audit || item.kind == Kind::Unknown) continue;
      targets.push_back({entry.vault, entry.id, item.kind});
    }
  }
  return targets;
}

std::optional<std::uint64_t> newest_stamp_of_others(const state::UnlockedVault& v) {
  std::set<std::string, std::less<>> own = {v.device().deviceId};
  // Ids this computer used earlier are its own too. Stamps made under them came from the same
  // clock and could not confirm it.
  for (const auto& r : v.device().formerRecords) own.insert(r.deviceId);
  std::optional<std::uint64_t> newest;
  const auto note = [&](const vault_core::Payload& p) {
    if (!own.contains(p.stamp.d) && (!newest || p.stamp.ms > *newest)) newest = p.stamp.ms;
    // Returning false selects no item; the pass over the payloads is made only to update `newest`.
    return false;
  };
  for (const auto& vault : vault_core::session::session_vault_ids(v.session())) (void)v.session().items(vault, note);
  return newest;
}

// Returns `now`, or less when it is more than kClockLeadMs past the newest stamp of another
// device. If that stamp is 5000 and the lead were 100, a `now` of 9000 becomes 5100 and one of
// 5050 stays. With no stamp from another device there is nothing to compare with, and `now` is
// used as it is.
std::uint64_t purge_clock(const state::UnlockedVault& v, std::uint64_t now) {
  const auto others = newest_stamp_of_others(v);
  if (!others || now <= *others + kClockLeadMs) return now;
  state::log_line("[vault] this computer's clock runs ahead of the other devices' newest change: items are deleted for "
                  "good only as far as theirs shows");
  return *others + kClockLeadMs;
}

void purge_old_deleted(state::UnlockedVault& v) {
  // One batch per vault: a vault that cannot take its batch keeps its items
  // and leaves the others purged.
  std::map<std::string, std::vector<PurgeTarget>> by_vault;
  const std::uint64_t now = state::now_ms();
  auto targets = old_deleted_targets(v, now);
  // The other devices' stamps are looked through only when something is due.
  if (targets.empty()) return;
  // A lower clock gives a lower cutoff, so the second list can lose targets but not gain any.
  // Without this step, a clock set far ahead would purge items deleted only recently.
  if (const std::uint64_t clock = purge_clock(v, now); clock < now) targets = old_deleted_targets(v, clock);
  for (auto& t : targets) by_vault[t.vault].push_back(std::move(t));
  for (const auto& [vault, targets] : by_vault) {
    if (auto purged = purge_items(v, targets); !purged) {
      state::log_line("[vault] could not delete old items for good: " + purged.error());
    }
  }
}

// Deleted items count as absent here, whereas item_title still gives the title of one.
std::optional<vault_core::item::Item> current_item(const state::UnlockedVault& v, std::string_view vault,
                                                   std::string_view item) {
  auto entry = v.session().item(vault, item);
  if (!entry || entry->resolved.deleted) return std::nullopt;
  return std::move(entry->resolved.item);
}

std::string item_title(const state::UnlockedVault& v, std::string_view vault, std::string_view item) {
  auto entry = v.session().item(vault, item);
  if (!entry) return {};
  return std::string(entry->resolved.item.title());
}

// A device the session has no own record for gets a fixed text, so a row is never left without a
// label.
std::string device_label(const vault_core::Session& session, std::string_view device) {
  const vault_core::DeviceRecord* record = session.own_device(device);
  return record ? record->label : "another device";
}

Json timeline_rows(const vault_core::Session& session, const std::vector<vault_core::report::Event>& events) {
  Json rows = Json::array();
  // Walked backwards, so the last event of the input becomes the first row.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    Json row = records::timeline_event_to_value(*it);
    row["deviceLabel"] = device_label(session, it->device);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vault::sync
