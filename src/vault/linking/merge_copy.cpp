// Copying the owned vaults of this computer's account into new vaults of a
// main account, kept on this computer only.
#include <map>
#include <utility>

#include "vault/linking/merge.hpp"
#include "vault/sync/save.hpp"
#include "vault_core/item_json.hpp"
#include "vault_core/json.hpp"
#include "vault_core/random.hpp"
#include "vault_core/vault_key.hpp"

namespace vault::linking {
namespace {

namespace vk = vault_core::vault_key;
using vault_core::SecureString;
using vault_core::item::Kind;

// Changes per save (and per push).
constexpr std::size_t kCopyBatch = 50;

// Returns the ids in the order of the changes: 120 changes go out as 50, 50 and 20. An empty list
// makes no save and gives no ids. On a failure the batches already saved stay in v.
std::expected<std::vector<std::string>, std::string> save_in_batches(state::UnlockedVault& v, std::vector<sync::ItemChange> changes) {
  std::vector<std::string> ids;
  ids.reserve(changes.size());
  for (std::size_t start = 0; start < changes.size(); start += kCopyBatch) {
    const std::size_t end = std::min(changes.size(), start + kCopyBatch);
    // The move iterators empty the elements but leave the vector's size alone, so the offsets of
    // the next round still hold.
    std::vector<sync::ItemChange> batch(std::make_move_iterator(changes.begin() + static_cast<std::ptrdiff_t>(start)),
                                        std::make_move_iterator(changes.begin() + static_cast<std::ptrdiff_t>(end)));
    auto saved = sync::save_changes(v, std::move(batch));
    if (!saved) return std::unexpected(std::move(saved.error()));
    // Callers match ids to their sources by position, so this order must be kept.
    ids.insert(ids.end(), saved->begin(), saved->end());
  }
  return ids;
}

// Leaves the item id unset, which makes the save create a new item. Field kinds and history travel
// along; the deleted state does not and is restored by a separate change.
sync::ItemChange copy_of(const std::string& vault, const vault_core::item::Item& item) {
  sync::ItemChange c;
  c.vault = vault;
  c.kind = item.kind;
  for (const auto& [name, field] : item.fields) c.fields.emplace(name, std::pair{field.v, std::optional(field.k)});
  c.history = item.history;
  return c;
}

// The env item's fields with references into the old vault pointed at the
// copies; none when nothing changed.
std::optional<sync::ItemChange> rewritten_env(const std::string& old_vault, const std::string& new_vault,
                                              const std::map<std::string, std::string>& id_map,
                                              const vault_core::session::CurrentItem& item) {
  sync::ItemChange c = copy_of(new_vault, item.resolved.item);
  // The copy received this history when it was created; the rewrite is only an edit of its fields.
  c.history.clear();
  bool changed = false;
  for (auto& [name, value] : c.fields) {
    // The bare name "env:" matches as well.
    if (!name.starts_with("env:")) continue;
    auto ref = vault_core::env_ref_from_json(value.first.view());
    // Plain text and references into other vaults stay as they are, even when the other vault
    // moves too.
    if (!ref || ref->vault != old_vault) continue;
    auto mapped = id_map.find(ref->item);
    // A reference to an item that was not copied has no new target and keeps its old text.
    if (mapped == id_map.end()) continue;
    ref->vault = new_vault;
    ref->item = mapped->second;
    // Only the text changes; the field's kind, the other half of the pair, is kept.
    value.first = SecureString(vault_core::json::to_text(*ref));
    changed = true;
  }
  if (!changed) return std::nullopt;
  return c;
}

}  // namespace

// Works on one vault at a time: key, grant and details, then the items, then the corrections that
// need the new ids. The first failure returns at once and leaves the finished vaults in v, so the
// caller must discard v.
std::expected<std::uint64_t, std::string> copy_vaults_to_main(state::UnlockedVault& v, const MergePlan& plan) {
  std::uint64_t total = 0;
  const std::string account = v.session().account_public().accountId;
  for (const auto& moved : plan.moves) {
    auto vault_id = vault_core::random::uuid();
    if (!vault_id) return std::unexpected(vault_id.error().text());
    auto key = vk::new_vault_key();
    if (!key) return std::unexpected(key.error().text());
    // The main account is on both sides: the new key is sealed for its own public key, using its
    // own keyset.
    auto grant = vk::grant(key->view(), *vault_id, 1, account, v.session().account_public().kemPub, account,
                           v.session().account_keyset());
    if (!grant) return std::unexpected(grant.error().text());
    vault_core::sealed::VaultDetails details;
    details.kind = moved.row.details.kind;
    details.color = moved.row.details.color;
    details.require_verified = moved.row.details.require_verified;
    // The look and kind of the old vault carry over, but its places do not: even a vault once kept
    // on a server starts on this computer only.
    details.places = std::vector<std::string>{std::string(state::kLocalPlace)};
    auto meta = vk::sign_meta(*vault_id, 1, moved.row.name, false, 1, key->view(), details, account,
                              v.session().account_keyset());
    if (!meta) return std::unexpected(meta.error().text());
    // The session must be able to open the new key before items can be saved under it.
    if (auto problems = v.add_grants({*grant}); !problems.empty()) {
      return std::unexpected("a new vault's key did not open: " + problems.front());
    }
    // The device record keeps the grant and the details; apply_merge later takes them into the
    // device file.
    v.keep_grants({*grant});
    v.keep_vault_meta(*meta);

    // Live items first, then the deleted ones, each created as a live item.
    std::vector<sync::ItemChange> creates;
    // Runs parallel to creates: index i in both is the same item. The pointers lead into plan,
    // which outlives them.
    std::vector<const vault_core::session::CurrentItem*> sources;
    for (const auto* list : {&moved.live, &moved.deleted}) {
      for (const auto& item : *list) {
        creates.push_back(copy_of(*vault_id, item.resolved.item));
        sources.push_back(&item);
      }
    }
    // An empty vault is complete at this point, with its key and name.
    if (creates.empty()) continue;
    // Noted before creates is moved away.
    const std::size_t created = creates.size();
    auto ids = save_in_batches(v, std::move(creates));
    if (!ids) return std::unexpected(std::move(ids.error()));
    std::map<std::string, std::string> id_map;
    for (std::size_t i = 0; i < sources.size() && i < ids->size(); ++i) id_map[sources[i]->id] = (*ids)[i];

    // References can point at items created later in the list, so they are corrected only after
    // every new id is known.
    std::vector<sync::ItemChange> rewrites;
    for (const auto* item : sources) {
      if (item->resolved.item.kind != Kind::Env) continue;
      auto mapped = id_map.find(item->id);
      if (mapped == id_map.end()) continue;
      auto change = rewritten_env(moved.row.id, *vault_id, id_map, *item);
      if (!change) continue;
      // Naming the copy's id turns the change into an edit instead of another new item.
      change->item = mapped->second;
      rewrites.push_back(std::move(*change));
    }
    std::vector<sync::ItemChange> deletions;
    // Deleted items follow the live ones in sources, so with 118 live and 2 deleted they are at
    // 118 and 119. They were created with their content first, so it remains readable behind the
    // deletion.
    for (std::size_t i = moved.live.size(); i < sources.size(); ++i) {
      auto mapped = id_map.find(sources[i]->id);
      if (mapped == id_map.end()) continue;
      sync::ItemChange del;
      del.vault = *vault_id;
      del.item = mapped->second;
      del.kind = sources[i]->resolved.item.kind;
      del.del = true;
      deletions.push_back(std::move(del));
    }
    // Rewrites go before deletions, so the last change to a deleted env item is its deletion.
    if (auto saved = save_in_batches(v, std::move(rewrites)); !saved) return std::unexpected(std::move(saved.error()));
    if (auto saved = save_in_batches(v, std::move(deletions)); !saved) return std::unexpected(std::move(saved.error()));
    // Counts each created item once; its rewrite or deletion adds nothing.
    total += created;
  }
  return total;
}

}  // namespace vault::linking
