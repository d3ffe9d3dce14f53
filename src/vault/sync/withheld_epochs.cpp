/*
 * Finds live items in owned shared vaults that some member has no key for, and saves them again
 * with the same fields. For each vault in the session, the outer function checks ownership and
 * size, withheld_items compares member lists with seen grants, and save_items does the sealing and
 * storing.
 */
#include "vault/sync/withheld_epochs.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "vault/state/log.hpp"
#include "vault/sync/save.hpp"
#include "vault_core/item.hpp"

namespace vault::sync {
namespace {

using vault_core::item::Kind;

// The changes that seal again the live items of `vault` whose newest revision
// uses an epoch one of the other members lacks.
std::vector<ItemChange> withheld_items(const state::UnlockedVault& v, const vault_core::Membership& list) {
  const std::string own = v.session().account_public().accountId;
  auto current = v.session().vault_key(list.vault);
  if (!current) return {};
  // Maps each epoch to the accounts granted it, counting only grants this account signed.
  std::map<std::uint64_t, std::set<std::string>> granted;
  for (const auto& g : v.sharing().grantsSeen) {
    if (g.vault == list.vault && g.by == own) granted[g.epoch].insert(g.account);
  }
  const auto lacks = [&](std::uint64_t epoch) {
    // An epoch without grants gets an empty set here, so every other member counts as lacking it.
    const auto& accounts = granted[epoch];
    for (const auto& m : list.members) {
      if (m.account != own && !accounts.contains(m.account)) return true;
    }
    return false;
  };
  // Only when the current epoch is shown granted to everyone: sealing again
  // then reaches them, and an answer without the members' grants changes nothing.
  if (lacks(current->first)) return {};
  std::vector<ItemChange> out;
  for (const auto& entry : v.session().items(list.vault)) {
    const auto& item = entry.resolved.item;
    if (entry.resolved.deleted || item.kind == Kind::Prefs || item.kind == Kind::Audit || item.kind == Kind::Unknown) {
      continue;
    }
    const auto revisions = v.session().revisions_of(list.vault, entry.id);
    // The front revision is the newest. With current epoch 3 and an item at 2, a member granted
    // only 3 makes the item qualify; if all others were granted 2 as well, it is skipped.
    if (revisions.empty() || revisions.front()->envelope.epoch == current->first ||
        !lacks(revisions.front()->envelope.epoch)) {
      continue;
    }
    ItemChange c;
    c.vault = list.vault;
    c.item = entry.id;
    c.kind = item.kind;
    for (const auto& [name, field] : item.fields) c.fields.emplace(name, std::pair{field.v, std::optional(field.k)});
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

void reseal_under_granted_epoch(state::UnlockedVault& v) {
  const std::string own = v.session().account_public().accountId;
  for (const auto& vault : vault_core::session::session_vault_ids(v.session())) {
    const vault_core::Membership* list = v.session().membership(vault);
    // With fewer than two members there is nobody else who could lack a key.
    if (!list || list->owner != own || list->members.size() < 2) continue;
    auto changes = withheld_items(v, *list);
    if (changes.empty()) continue;
    // Counted now because the list is moved into save_items, and the log line needs the number.
    const std::size_t n = changes.size();
    if (auto saved = save_items(v, std::move(changes)); !saved) {
      state::log_line("[vault] items under a key the members lack were not sealed again: " + saved.error());
    } else {
      state::log_line("[vault] sealed " + std::to_string(n) + " items again under the key the members hold");
    }
  }
}

}  // namespace vault::sync
