/*
 * Rescues items from a vault that is being deleted by copying them into the default vault, and
 * words the refusal for saves aimed at a deleted vault. Both take the vault's display name from
 * the device file's metas. The copying reads live items from the session and hands them on as one
 * batch of changes, so the session must still hold the vault when it runs.
 */
#include "vault/sync/deleted_vaults.hpp"

#include <vector>

#include "vault/state/log.hpp"
#include "vault/sync/save.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault_core/item.hpp"

namespace vault::sync {
namespace {

using vault_core::item::FieldKind;
using vault_core::item::Kind;

// Falls back to the vault id when no record is held or its name is empty, so a message can still
// say which vault it means.
std::string deleted_name(const state::UnlockedVault& v, std::string_view vault) {
  auto it = v.device().metas.find(std::string(vault));
  return it == v.device().metas.end() || it->second.name.empty() ? std::string(vault) : it->second.name;
}

}  // namespace

void keep_items_of_deleted_vault(state::UnlockedVault& v, std::string_view vault,
                                 const std::set<std::string, std::less<>>& items) {
  if (items.empty()) return;
  auto target = default_vault_id(v);
  // Copies placed in the vault being deleted would go with it, so a default vault that is this
  // same vault counts as having none.
  if (!target || *target == vault) {
    state::log_line("[vault] no vault to keep the items of a deleted vault in");
    return;
  }
  const std::string line =
      "Kept from the vault \"" + deleted_name(v, vault) + "\", which was deleted on another computer.";
  std::vector<ItemChange> copies;
  for (const auto& id : items) {
    auto entry = v.session().item(vault, id);
    if (!entry || entry->resolved.deleted) continue;
    const auto& item = entry->resolved.item;
    if (item.kind == Kind::Prefs || item.kind == Kind::Audit || item.kind == Kind::Unknown) continue;
    ItemChange copy;
    copy.vault = *target;
    copy.kind = item.kind;
    for (const auto& [name, field] : item.fields) {
      copy.fields.insert_or_assign(
          name, std::pair{vault_core::SecureString(field.v.view()), std::optional<FieldKind>(field.k)});
    }
    // Looked up after the fields are copied: notes with text keep it and get the line after a
    // blank line, while missing or empty notes become the line alone.
    auto notes = copy.fields.find("notes");
    if (notes == copy.fields.end() || notes->second.first.view().empty()) {
      copy.fields.insert_or_assign(
          "notes", std::pair{vault_core::SecureString(line), std::optional<FieldKind>(FieldKind::Notes)});
    } else {
      notes->second.first += "\n\n";
      notes->second.first += line;
    }
    copy.history = item.history;
    copies.push_back(std::move(copy));
  }
  if (copies.empty()) return;
  // Counted before the move, because `copies` cannot be relied on for its size afterwards.
  const std::size_t n = copies.size();
  if (auto saved = save_items(v, std::move(copies)); !saved) {
    state::log_line("[vault] the items saved into a vault deleted elsewhere were not kept: " + saved.error());
  } else {
    state::log_line("[vault] kept " + std::to_string(n) + " items saved into a vault deleted elsewhere");
  }
}

std::optional<std::string> deleted_vault_refusal(const state::UnlockedVault& v, std::string_view vault) {
  auto it = v.device().metas.find(std::string(vault));
  if (it == v.device().metas.end() || !it->second.deleted) return std::nullopt;
  return "The vault \"" + deleted_name(v, vault) + "\" was deleted. Save into another vault.";
}

}  // namespace vault::sync
