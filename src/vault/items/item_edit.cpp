/*
 * Saves, moves, merges and purges vault items by building item changes and handing them to the
 * sync code. The functions ending in "_in" do the work on an unlocked vault, and the ones at the
 * end of the file run them under the state lock. Both moves write in two steps, first the new item
 * and then the change to the old one. If the second step fails for certain, the new item is
 * deleted again. If its outcome is unknown, both stay, because a duplicate is better than a lost
 * item.
 */
#include "vault/items/item_edit.hpp"

#include <algorithm>

#include "vault/items/pages.hpp"
#include "vault/sync/item_input.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault/sync/purge.hpp"
#include "vault/sync/save.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault_core/report.hpp"
#include "vault_core/text_case.hpp"

namespace vault::items {
namespace {

using vault_core::SecureString;
using vault_core::item::FieldKind;
using vault_core::item::Kind;

constexpr std::string_view kNotInVault = "That item is not in this vault.";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

Json id_or_null(const std::vector<std::string>& ids) { return ids.empty() ? Json(nullptr) : Json(ids.front()); }

// Putting a name a second time replaces the earlier value, so where a name can occur twice the
// order of the calls decides which value is kept.
void put(sync::ChangeFields& fields, std::string name, std::string_view value, FieldKind kind) {
  fields.insert_or_assign(std::move(name), std::pair{SecureString(value), std::optional<FieldKind>(kind)});
}

// Falls back to the vault's id when it has no record, so an error text still names the vault.
std::string vault_name(const state::UnlockedVault& v, std::string_view vault) {
  const auto rows = sync::vault_rows(v);
  const sync::VaultRow* row = sync::find_vault_record(rows, vault);
  return row ? row->name : std::string(vault);
}

// Section "k1" and part "label" give "section:k1:label". sections::split takes such names apart
// again, so both must agree on the form.
std::string section_field(std::string_view section, std::string_view part) {
  return "section:" + std::string(section) + ":" + std::string(part);
}

}  // namespace

namespace {

// Whether the item already holds exactly these fields, each of this kind.
bool same_content(const vault_core::item::Item& item, Kind kind, const sync::ChangeFields& fields) {
  // With equal counts and unique names, finding each new field in the item proves the two sets
  // equal, so no second pass is needed. A field without a kind never matches. An open conflict is
  // not looked at, which is why the caller leaves conflict resolutions out.
  if (item.kind != kind || item.fields.size() != fields.size()) return false;
  return std::all_of(fields.begin(), fields.end(), [&](const auto& f) {
    auto it = item.fields.find(f.first);
    return it != item.fields.end() && it->second.v.view() == f.second.first.view() && f.second.second == it->second.k;
  });
}

}  // namespace

std::expected<Json, std::string> save_item_in(state::UnlockedVault& v, const records::SaveArgs& args) {
  std::optional<std::string> vault;
  // A missing vault and an empty one both mean the default vault.
  if (args.vault && !args.vault->empty()) {
    vault = *args.vault;
  } else {
    vault = sync::default_vault_id(v);
  }
  if (!vault) return fail("No vault key could be opened on this device.");

  sync::ChangeFields fields;
  for (const auto& f : args.fields) {
    const std::string name(vault_core::text_case::trim_space(f.name));
    // A field cleared in the editor arrives empty and is dropped, so the change carries just the
    // fields that have a value. Names are trimmed first: " note" and "note" are one field, and the
    // later one wins.
    if (name.empty() || f.value.empty()) continue;
    const FieldKind kind = f.kind.value_or(vault_core::item::default_kind_for(name));
    fields.insert_or_assign(name, std::pair{f.value, std::optional<FieldKind>(kind)});
  }
  // A deletion skips these checks, so an item whose content would no longer pass them can still be
  // deleted.
  if (!args.delete_) {
    if (auto problem = sync::item_title_problem(fields)) return std::unexpected(std::move(*problem));
    if (auto problem = sync::validate_item_input(args.kind, fields)) return std::unexpected(std::move(*problem));
  }

  // A save that changes nothing makes no revision.
  if (args.item && !args.delete_ && !args.resolveConflict) {
    // Deletions and conflict resolutions go on to the save even when the fields are the same,
    // since they change more than the fields. If the item cannot be read, the save goes ahead too.
    auto current = sync::current_item(v, *vault, *args.item);
    if (current && same_content(*current, args.kind, fields)) return Json{{"id", *args.item}};
  }

  sync::ItemChange change;
  change.vault = *vault;
  change.item = args.item;
  change.kind = args.kind;
  // The fields are moved out here, so the checks and the comparison that read them must come
  // before.
  change.fields = std::move(fields);
  change.del = args.delete_;
  change.resolve_conflict = args.resolveConflict;
  // A change that reached this computer after the editor opened is merged
  // with the person's, not overwritten.
  change.base = args.base;
  auto ids = sync::save_items(v, {std::move(change)});
  if (!ids) return std::unexpected(std::move(ids.error()));
  return Json{{"id", id_or_null(*ids)}};
}

std::expected<Json, std::string> move_section_in(state::UnlockedVault& v, std::string_view vault, std::string_view id,
                                                 std::string_view section,
                                                 const std::optional<std::string>& target_vault) {
  auto source = sync::current_item(v, vault, id);
  if (!source) return fail(kEntryGone);
  const auto sections = vault_core::report::sections_of(*source);
  auto found = std::find_if(sections.begin(), sections.end(), [&](const auto& s) { return s.first == section; });
  if (found == sections.end()) return fail("That key is not on this entry.");
  const auto& parts = found->second;
  // A section without a value has nothing to move; this is the case after an earlier move, which
  // leaves only a label and a ref behind.
  auto value = parts.find("value");
  if (value == parts.end()) return fail("This key has no value to move.");
  // The label goes into the new item's title and is written back to the entry, so a section
  // without one is called "Key" in both places. Title "Example" and label "Deploy" give "Example —
  // Deploy".
  std::string label = "Key";
  if (auto it = parts.find("label"); it != parts.end()) label = std::string(it->second.first.view());
  // Without a target the new item is made in the entry's own vault.
  const std::string target = target_vault && !target_vault->empty() ? *target_vault : std::string(vault);

  sync::ItemChange made;
  made.vault = target;
  made.kind = Kind::ApiKey;
  put(made.fields, "title", std::string(source->title()) + " \xE2\x80\x94 " + label, FieldKind::Text);
  put(made.fields, "apiKey", value->second.first.view(), FieldKind::Secret);
  for (const auto& [part, field] : parts) {
    // The value is already stored as apiKey and the label is in the title, while a ref would point
    // to some other item. The remaining parts keep their names and kinds.
    if (part == "ref" || part == "value" || part == "label") continue;
    put(made.fields, part, field.first.view(), field.second);
  }
  // Links back to the entry as "vault/id". It is put after the parts are copied, so a part of the
  // same name cannot replace it.
  put(made.fields, "linkedTo", std::string(vault) + "/" + std::string(id), FieldKind::Text);
  // The new item is saved first: the entry needs its id for the ref, and the key is then never
  // absent from both items.
  auto made_ids = sync::save_items(v, {std::move(made)});
  if (!made_ids) return std::unexpected(std::move(made_ids.error()));
  if (made_ids->empty()) return fail("The new item was not made.");
  const std::string new_id = made_ids->front();

  sync::ItemChange rest;
  rest.vault = std::string(vault);
  rest.item = std::string(id);
  rest.kind = source->kind;
  // The change holds the full content of the entry, so each field outside the moved section is
  // copied over. A field left out here would be lost with the moved ones.
  for (const auto& [name, field] : source->fields) {
    auto split = vault_core::sections::split(name);
    if (split && split->first == section) continue;
    put(rest.fields, name, field.v.view(), field.k);
  }
  // After this the section has just a label and a ref, with the secret gone from the entry. The
  // ref "vault/id" points the opposite way to linkedTo.
  put(rest.fields, section_field(section, "label"), label, FieldKind::Text);
  put(rest.fields, section_field(section, "ref"), target + "/" + new_id, FieldKind::Text);
  // save_revisions is used here because its error also tells whether the outcome is unknown, which
  // decides below whether the new item may be withdrawn.
  auto saved = sync::save_revisions(v, {std::move(rest)});
  if (!saved) {
    const std::string both = "The key was copied to a new item but is still in this entry too: " + saved.error().text;
    // An entry change a place may have stored leaves the new item: the key
    // must stay reachable from the entry whatever the place did.
    if (saved.error().unknown) return std::unexpected(both);
    // Otherwise the new item is withdrawn as a deletion, so the secret is
    // in one live item only.
    auto made_item = sync::current_item(v, target, new_id);
    if (!made_item) return std::unexpected(both);
    sync::ItemChange undo;
    undo.vault = target;
    undo.item = new_id;
    undo.kind = made_item->kind;
    for (const auto& [name, field] : made_item->fields) put(undo.fields, name, field.v.view(), field.k);
    undo.del = true;
    // Once the new item is withdrawn, things are as before and the first failure is reported. If
    // the withdrawal fails as well, the text says that the key is in both places.
    if (sync::save_items(v, {std::move(undo)})) return std::unexpected(sync::failure_text(v, saved.error()));
    return std::unexpected(both);
  }
  return Json{{"vault", target}, {"id", new_id}};
}

std::expected<Json, std::string> merge_entries_in(state::UnlockedVault& v, const records::MergeArgs& args) {
  // The entry to keep must be one of the ids. The search for it further down relies on this and
  // does not check for a missing result.
  if (args.ids.size() < 2 || std::find(args.ids.begin(), args.ids.end(), args.keep) == args.ids.end()) {
    return fail("Pick the entry to keep and at least one other.");
  }
  // All entries are loaded before anything is built, so one that is gone or deleted stops the
  // merge with nothing changed.
  std::vector<std::pair<std::string, vault_core::item::Item>> loaded;
  for (const auto& id : args.ids) {
    auto item = sync::current_item(v, args.vault, id);
    if (!item) return fail("One of these entries is gone or deleted.");
    loaded.emplace_back(id, std::move(*item));
  }
  std::vector<std::pair<std::string, const vault_core::item::Item*>> entries;
  // These pointers refer to the items inside loaded, so that vector must not grow or be reordered
  // from here on.
  for (const auto& [id, item] : loaded) entries.emplace_back(id, &item);
  auto merged = vault_core::report::merge_fields(args.keep, entries, args.picks);

  std::vector<sync::ItemChange> changes;
  const auto& kept = std::find_if(loaded.begin(), loaded.end(), [&](const auto& e) { return e.first == args.keep; })->second;
  sync::ItemChange keep;
  keep.vault = args.vault;
  keep.item = args.keep;
  keep.kind = kept.kind;
  for (auto& [name, field] : merged.fields) put(keep.fields, name, field.first.view(), field.second);
  // The merged history goes with the kept entry, since the other entries are deleted below.
  keep.history = std::move(merged.history);
  changes.push_back(std::move(keep));
  for (const auto& [id, item] : loaded) {
    if (id == args.keep) continue;
    sync::ItemChange gone;
    gone.vault = args.vault;
    gone.item = id;
    gone.kind = item.kind;
    gone.del = true;
    changes.push_back(std::move(gone));
  }
  // The kept entry and the deletions go out in one call, with the kept entry first.
  auto saved = sync::save_items(v, std::move(changes));
  if (!saved) return std::unexpected(std::move(saved.error()));
  return Json{{"kept", args.keep}};
}

std::expected<Json, std::string> move_item_in(state::UnlockedVault& v, std::string_view vault, std::string_view id,
                                              std::string_view target) {
  if (target == vault) return fail("The item is already in that vault.");
  // The target must be a vault this session holds, and this is checked before the item is read or
  // copied.
  const auto held = vault_core::session::session_vault_ids(v.session());
  if (std::find(held.begin(), held.end(), target) == held.end()) return fail("That vault is not on this Mac.");
  auto entry = v.session().item(vault, id);
  if (!entry) return fail(kNotInVault);
  if (entry->resolved.deleted) return fail("Restore the item before moving it.");
  const auto& item = entry->resolved.item;
  if (item.kind == Kind::Prefs || item.kind == Kind::Unknown) return fail("This item cannot be moved.");
  // A copy starts without the open conflict: the other side would be left in History only.
  if (item.conflict && !item.conflict->fields.empty()) return fail("Resolve the conflict on this item before moving it.");

  sync::ItemChange copy;
  // No item id is set, so the copy is saved as a new item with an id of its own. Fields, kinds and
  // history are carried over; links that name the old id are not rewritten here.
  copy.vault = std::string(target);
  copy.kind = item.kind;
  for (const auto& [name, field] : item.fields) put(copy.fields, name, field.v.view(), field.k);
  copy.history = item.history;
  sync::ItemChange old;
  old.vault = std::string(vault);
  old.item = std::string(id);
  old.kind = item.kind;
  old.del = true;
  // The copy goes first: the item leaves its vault only once the copy is kept.
  auto ids = sync::save_items(v, {std::move(copy)});
  if (!ids) return std::unexpected(std::move(ids.error()));
  // Kept so that the copy can be found again if the removal below fails.
  const std::string copy_id = ids->empty() ? std::string() : ids->front();
  if (auto removed = sync::save_revisions(v, {std::move(old)}); !removed) {
    const std::string error = sync::failure_text(v, removed.error());
    const std::string both = "The item was copied to \"" + vault_name(v, target) + "\" but is still in \"" +
                             vault_name(v, vault) + "\" too: " + removed.error().text;
    // A removal a place may have stored leaves the copy: the item must stay
    // live somewhere whatever the place did.
    if (removed.error().unknown) return std::unexpected(both);
    // The copy is withdrawn as a deletion, so the item stays only where it
    // was and the copy can still be restored.
    sync::ItemChange undo;
    undo.vault = std::string(target);
    undo.item = copy_id;
    undo.kind = item.kind;
    // The deletion carries the full fields and history, because a restored copy would need them.
    for (const auto& [name, field] : item.fields) put(undo.fields, name, field.v.view(), field.k);
    undo.history = item.history;
    undo.del = true;
    // A withdrawn copy leaves the item only in its old vault, so the plain failure is reported.
    // Otherwise the person is told that it is now in both.
    if (sync::save_items(v, {std::move(undo)})) return std::unexpected(error);
    return std::unexpected(both);
  }
  return Json{{"vault", std::string(target)}, {"id", id_or_null(*ids)}};
}

std::expected<void, std::string> purge_item_in(state::UnlockedVault& v, std::string_view vault, std::string_view id) {
  auto entry = v.session().item(vault, id);
  if (!entry) return fail(kNotInVault);
  // Purging takes two steps on purpose of the rule here: a live item is refused and must be
  // deleted first, so one call cannot remove it for good.
  if (!entry->resolved.deleted) return fail("Delete the item first.");
  return sync::purge_items(v, {sync::PurgeTarget{std::string(vault), std::string(id), entry->resolved.item.kind}});
}

std::expected<Json, std::string> save_item(const records::SaveArgs& args) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) { return save_item_in(v, args); });
}

std::expected<Json, std::string> move_section(std::string_view vault, std::string_view id, std::string_view section,
                                              const std::optional<std::string>& target_vault) {
  return state::with_unlocked(state::Activity::Stamp,
                              [&](state::UnlockedVault& v) { return move_section_in(v, vault, id, section, target_vault); });
}

std::expected<Json, std::string> merge_entries(const records::MergeArgs& args) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) { return merge_entries_in(v, args); });
}

// The copy, the removal and a possible undo all run inside one with_unlocked call, so no other
// work under the state lock comes between them.
std::expected<Json, std::string> move_item(std::string_view vault, std::string_view id, std::string_view target) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) { return move_item_in(v, vault, id, target); });
}

std::expected<void, std::string> purge_item(std::string_view vault, std::string_view id) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) { return purge_item_in(v, vault, id); });
}

}  // namespace vault::items
