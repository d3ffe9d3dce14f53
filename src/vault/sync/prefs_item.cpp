/*
 * Stores the settings as JSON text in the "prefs" field of one item. load_prefs finds that item
 * through locate_settings_item and, when its heads disagree on the field, merges them in memory
 * without writing anything. save_prefs writes the whole text back through save_items and, in that
 * same change, settles such a conflict. The two stored_ functions take the state lock themselves
 * through with_unlocked, while the others work on an unlocked vault the caller passes in.
 */
#include "vault/sync/prefs_item.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "vault/sync/vault_records.hpp"
#include "vault_core/cards.hpp"
#include "vault_core/item_json.hpp"
#include "vault_core/session.hpp"

namespace vault::sync {
namespace {

using vault_core::item::Kind;

// Three-way merge of two settings objects, key by key (objects within them
// too): a key one side changed takes that side's value; a key both changed
// takes `newer`'s.
Json merge_settings(const Json& base, const Json& older, const Json& newer) {
  // Without an object on both sides there are no keys to merge, so `newer` is taken whole.
  if (!older.is_object() || !newer.is_object()) return newer;
  const Json empty = Json::object();
  // With no usable base, a key present on either side counts as added there.
  const Json& b = base.is_object() ? base : empty;
  Json out = Json::object();
  std::set<std::string> keys;
  for (const auto& [k, _] : older.items()) keys.insert(k);
  for (const auto& [k, _] : newer.items()) keys.insert(k);
  for (const auto& [k, _] : b.items()) keys.insert(k);
  for (const auto& k : keys) {
    const Json* bv = b.contains(k) ? &b.at(k) : nullptr;
    const Json* ov = older.contains(k) ? &older.at(k) : nullptr;
    const Json* nv = newer.contains(k) ? &newer.at(k) : nullptr;
    // Absent on both sides counts as equal, so removing a key is a change like any other.
    auto same = [](const Json* x, const Json* y) { return (!x && !y) || (x && y && *x == *y); };
    const Json* pick = nullptr;
    // With base {a:1, b:1}, older {a:2, b:1} and newer {a:1, b:3}, b is unchanged in older and
    // takes 3, a is unchanged in newer and takes 2, which gives {a:2, b:3}.
    if (same(ov, bv)) {
      pick = nv;
    } else if (same(nv, bv)) {
      pick = ov;
    } else if (ov && nv && ov->is_object() && nv->is_object()) {
      out[k] = merge_settings(bv ? *bv : Json::object(), *ov, *nv);
      continue;
    } else {
      pick = nv;
    }
    // A null pick means the side that decides has removed the key, so it is left out of the
    // result.
    if (pick) out[k] = *pick;
  }
  return out;
}

// The settings text of one revision of the settings item, as JSON (null when
// it holds none that reads).
Json settings_at(const vault_core::Opened& revision) {
  auto text = revision.payload.item.get("prefs");
  if (!text) return nullptr;
  // Exceptions are switched off: text that does not parse gives a discarded value, which is not an
  // object and is handled as such by merge_settings.
  return Json::parse(*text, nullptr, false);
}

// The settings of an item whose heads changed the settings text side by side:
// each head's changes merged key by key over their newest common revision.
std::optional<std::string> merged_settings_text(const state::UnlockedVault& v, const SettingsItem& found) {
  auto entry = v.session().item(found.vault, found.id);
  if (!entry || entry->resolved.heads.size() < 2) return std::nullopt;
  std::map<std::string, const vault_core::Opened*, std::less<>> by_rev;
  for (const auto* o : v.session().revisions_of(found.vault, found.id)) by_rev.emplace(o->envelope.rev, o);
  // Collects the revision itself and everything reachable through its parents. Parents the session
  // does not hold end that branch, and the `seen` test keeps shared history from being walked
  // twice.
  auto ancestors = [&](const std::string& from) {
    std::set<std::string, std::less<>> seen;
    std::vector<std::string> stack{from};
    while (!stack.empty()) {
      std::string rev = std::move(stack.back());
      stack.pop_back();
      auto it = by_rev.find(rev);
      if (it == by_rev.end() || !seen.insert(rev).second) continue;
      for (const auto& p : it->second->payload.parents) stack.push_back(p);
    }
    return seen;
  };
  // Heads oldest first, so that a key both changed ends with the newest.
  std::vector<const vault_core::Opened*> heads;
  for (const auto& h : entry->resolved.heads) {
    auto it = by_rev.find(h);
    // A head that cannot be looked up would drop its changes from the merge, so none is made and
    // load_prefs keeps the resolved item's text.
    if (it == by_rev.end()) return std::nullopt;
    heads.push_back(it->second);
  }
  std::sort(heads.begin(), heads.end(), [](const auto* a, const auto* b) {
    // Equal stamps are ordered by revision id, so the outcome does not depend on the order of the
    // heads.
    if (a->payload.stamp != b->payload.stamp) return a->payload.stamp < b->payload.stamp;
    return a->envelope.rev < b->envelope.rev;
  });
  Json merged = settings_at(*heads[0]);
  // `common` holds the history of all heads merged so far. It grows after each step, so a third
  // head is compared with both earlier ones.
  auto common = ancestors(heads[0]->envelope.rev);
  for (std::size_t i = 1; i < heads.size(); ++i) {
    const auto mine = ancestors(heads[i]->envelope.rev);
    const vault_core::Opened* base = nullptr;
    for (const auto& rev : mine) {
      if (!common.contains(rev)) continue;
      // at() cannot throw here, since ancestors returns only revisions found in by_rev.
      const auto* o = by_rev.at(rev);
      // The newest shared revision is the base. If heads B and C both descend from R, and R from
      // Q, then R is chosen; with Q, changes made in R would look like changes of both heads.
      if (!base || base->payload.stamp < o->payload.stamp) base = o;
    }
    merged = merge_settings(base ? settings_at(*base) : Json::object(), merged, settings_at(*heads[i]));
    common.insert(mine.begin(), mine.end());
  }
  if (!merged.is_object()) return std::nullopt;
  return merged.dump();
}

// A conflict in another field alone, such as the title, does not count.
bool settings_in_conflict(const vault_core::item::Item& item) {
  if (!item.conflict) return false;
  const auto& names = item.conflict->fields;
  return std::find(names.begin(), names.end(), "prefs") != names.end();
}

}  // namespace

// The first undeleted settings item wins, in the session's vault order. Vaults held through a
// membership are passed over, so settings are neither read from nor saved to an item there.
std::optional<SettingsItem> locate_settings_item(const state::UnlockedVault& v) {
  for (const auto& vault : vault_core::session::session_vault_ids(v.session())) {
    if (v.session().membership(vault)) continue;
    for (const auto& entry : v.session().items(vault, Kind::Prefs)) {
      if (!entry.resolved.deleted) {
        return SettingsItem{entry.vault, entry.id, entry.resolved.item};
      }
    }
  }
  return std::nullopt;
}

// Falls back to default settings when there is no item, no text, or text that prefs_from_json
// refuses.
records::Prefs load_prefs(const state::UnlockedVault& v) {
  auto found = locate_settings_item(v);
  if (!found) return {};
  auto text = found->item.get("prefs");
  std::optional<std::string> merged;
  if (settings_in_conflict(found->item)) merged = merged_settings_text(v, *found);
  if (merged) text = *merged;
  if (!text) return {};
  auto prefs = records::prefs_from_json(*text);
  if (!prefs) return {};
  return std::move(*prefs);
}

std::string prefs_to_json(const records::Prefs& prefs) { return records::write_prefs_json(prefs); }

std::expected<void, std::string> save_prefs(state::UnlockedVault& v, const records::Prefs& prefs) {
  const std::string text = prefs_to_json(prefs);
  ItemChange change;
  change.kind = Kind::Prefs;
  change.fields.emplace("title", std::pair{vault_core::SecureString(kSettingsTitle), vault_core::FieldKind::Text});
  change.fields.emplace("prefs", std::pair{vault_core::SecureString(text), vault_core::FieldKind::Text});
  if (auto found = locate_settings_item(v)) {
    const bool conflict = settings_in_conflict(found->item);
    // Unchanged text makes no new revision. During a conflict the save goes ahead even if the text
    // is equal, because the heads still have to be joined.
    if (!conflict && found->item.get("prefs") == std::optional<std::string_view>(text)) return {};
    change.vault = found->vault;
    change.item = found->id;
    // The settings read were merged key by key; saving them settles it.
    change.resolve_conflict = conflict;
  } else {
    // No settings item exists yet: change.item stays unset and the item goes to the default vault.
    auto target = default_vault_id(v);
    if (!target) return std::unexpected(std::string("No vault key could be opened on this device."));
    change.vault = *target;
  }
  std::vector<ItemChange> changes;
  changes.push_back(std::move(change));
  auto saved = save_items(v, std::move(changes));
  if (!saved) return std::unexpected(saved.error());
  return {};
}

// The text is written anew from the loaded settings, so it shows merged values, or the defaults
// when nothing is stored.
std::expected<std::string, std::string> stored_prefs_text() {
  return state::with_unlocked(state::Activity::Unchanged, [](state::UnlockedVault& v) -> std::expected<std::string, std::string> {
    return prefs_to_json(load_prefs(v));
  });
}

std::expected<std::string, std::string> stored_default_username() {
  return state::with_unlocked(state::Activity::Unchanged, [](state::UnlockedVault& v) -> std::expected<std::string, std::string> {
    return load_prefs(v).defaultUsername;
  });
}

}  // namespace vault::sync
