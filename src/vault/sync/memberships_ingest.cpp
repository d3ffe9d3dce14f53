/*
 * Turns a server's state reply into sharing facts, member lists and shared vault records on the
 * unlocked record. Ingesting works on a copy of the held facts, updates it part by part and hands
 * it back at the end. Member lists are taken before vault records, because a record is checked
 * with the owner's key from the kept list. Ownership is judged from three places: the owner noted
 * in the device file, the list the session keeps, and what this account holds without a list. The
 * grants picked for opening rest on the same sources, so they should be asked for after the
 * ingest.
 */
#include "vault/sync/memberships_ingest.hpp"

#include <algorithm>
#include <limits>

#include "vault/state/agent.hpp"
#include "vault/state/device_store.hpp"
#include "vault/state/log.hpp"
#include "vault/sync/account_facts.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault/records/sync.hpp"

namespace vault::sync {
namespace {

using vault_core::Membership;

// Null means a missing key or a `reply` that is no object, which lets lookups be chained on
// unchecked JSON. A key whose value is JSON null still gives a pointer, so callers that care test
// is_null() as well.
const Json* member_of(const Json& reply, const char* key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  return it == reply.end() ? nullptr : &*it;
}

bool names_account(const Membership& list, std::string_view account) {
  return std::any_of(list.members.begin(), list.members.end(), [&](const auto& m) { return m.account == account; });
}

// Whether this account holds the vault as its own: its own grant or vault
// record on this Mac, or a key held without a member list.
bool held_as_own(const state::UnlockedVault& v, std::string_view vault) {
  const std::string& own = v.session().account_public().accountId;
  if (std::any_of(v.device().grants.begin(), v.device().grants.end(),
                  [&](const auto& g) { return g.vault == vault && g.by == own; })) {
    return true;
  }
  if (auto meta = v.device().metas.find(std::string(vault)); meta != v.device().metas.end() && meta->second.by == own) {
    return true;
  }
  return !v.session().membership(vault) && v.session().role(vault) == vault_core::Role::Owner;
}

void take_lists(state::UnlockedVault& v, const Json& reply, const records::Prefs& prefs, state::SharingFacts& facts) {
  const std::string own = v.session().account_public().accountId;
  bool seen_changed = false;
  auto lists = records::list_skipping<Membership>(reply, "memberships");
  // The loop below appends invitations, so the old ones go first. A reply without "memberships"
  // leaves them as they were.
  if (const Json* m = member_of(reply, "memberships"); m && !m->is_null()) facts.invitations.clear();
  for (auto& list : lists) {
    // Tested ahead of every other check: a declined vault is dropped whatever its list says or
    // whoever signed it.
    if (std::find(prefs.declined.begin(), prefs.declined.end(), list.vault) != prefs.declined.end()) {
      v.drop_vault(list.vault);
      continue;
    }
    if (!owner_continues(v, list)) {
      note_refusal(v, "a member list for " + list.vault + " was refused: it names another owner for the vault");
      continue;
    }
    // An equal version passes, so the same list can arrive again: with version 5 noted, 4 is
    // refused and 5 goes on to be verified.
    if (auto seen = v.device().lists.find(list.vault); seen != v.device().lists.end() && list.version < seen->second.version) {
      note_refusal(v, "a member list for " + list.vault + " was refused: it is older than one this computer has verified");
      continue;
    }
    // The key comes from this computer, from the account itself or a pinned contact, and not from
    // the reply. A list by an unknown owner cannot be verified, so it is at most an invitation,
    // and only when it names this account.
    vault_core::Bytes key;
    if (list.owner == own) {
      key = v.device().account.signPub;
    } else if (auto c = prefs.contacts.find(list.owner); c != prefs.contacts.end()) {
      key = c->second.signPub;
    } else {
      if (names_account(list, own)) facts.invitations.push_back(std::move(list));
      continue;
    }
    // Copied because the list is moved into the session, and the id is still needed for the
    // messages and lookups after it.
    const std::string vault = list.vault;
    if (auto kept = v.set_membership(std::move(list), key); !kept) {
      note_refusal(v, "a member list for " + vault + " was refused: " + kept.error().text());
      continue;
    }
    // Notes the list the session kept, not the one received. The flag gathers the changes of all
    // lists so that the device file is written once, after the loop.
    if (const Membership* kept = v.session().membership(vault)) seen_changed |= v.note_member_list(*kept);
    // Removed from it: the list kept now (this one or a newer) leaves this account out.
    if (const Membership* kept = v.session().membership(vault); kept && kept->owner != own && !names_account(*kept, own)) {
      v.drop_vault(vault);
    }
  }
  if (seen_changed) {
    if (auto saved = state::save_device_file(v.device()); !saved) {
      state::log_line("[vault] could not keep the member lists seen: " + saved.error());
    }
  }
}

// Vault records of shared vaults, signed by the owner of the kept list.
void take_shared_records(state::UnlockedVault& v, const Json& reply) {
  const std::string own = v.session().account_public().accountId;
  bool stored = false;
  for (auto& meta : records::list_skipping<vault_core::VaultMeta>(reply, "vaults")) {
    if (meta.by == own) continue;
    const Membership* list = v.session().membership(meta.vault);
    if (!list || list->owner != meta.by) continue;
    // The record's signature is checked with the owner's entry in the kept list. A list without an
    // entry for its owner gives no key, so the record is skipped.
    auto owner = std::find_if(list->members.begin(), list->members.end(),
                              [&](const auto& m) { return m.account == meta.by; });
    if (owner == list->members.end()) continue;
    if (!vault_core::vault_key::verify_meta(meta, owner->signPub)) continue;
    // Both values are copied out before `meta` is moved. A deletion acts only when the record was
    // taken as newer, so an old one replayed by a server does not drop the vault.
    const bool deleted = meta.deleted;
    std::string id = meta.vault;
    if (!v.take_newer_vault_meta(id, std::move(meta))) continue;
    if (deleted) v.drop_vault(id);
    stored = true;
  }
  if (stored) {
    if (auto saved = state::save_device_file(v.device()); !saved) {
      state::log_line("[vault] could not keep the shared vaults' records: " + saved.error());
    }
  }
}

void take_own_name(state::SharingFacts& facts, const Json& reply) {
  if (const Json* me = member_of(reply, "me")) {
    if (const Json* name = member_of(*me, "name"); name && name->is_string()) facts.ownName = name->get<std::string>();
  }
}

}  // namespace

bool owner_continues(const state::UnlockedVault& v, const Membership& list) {
  // The noted owner can only veto here; a match still has to pass the kept list. With neither, a
  // list by another owner passes only for a vault this account does not hold as its own.
  if (auto seen = v.device().lists.find(list.vault); seen != v.device().lists.end() && seen->second.owner != list.owner) {
    return false;
  }
  if (const Membership* kept = v.session().membership(list.vault)) return kept->owner == list.owner;
  return list.owner == v.session().account_public().accountId || !held_as_own(v, list.vault);
}

std::uint64_t next_list_version(const state::UnlockedVault& v, std::string_view vault) {
  std::uint64_t version = 0;
  if (const Membership* kept = v.session().membership(vault)) version = kept->version;
  if (auto seen = v.device().lists.find(std::string(vault)); seen != v.device().lists.end()) {
    version = std::max(version, seen->second.version);
  }
  // With version 3 kept and 5 noted this gives 6; with neither it gives 1.
  return version + 1;
}

bool vault_owned(const state::UnlockedVault& v, std::string_view vault) {
  const std::string& own = v.session().account_public().accountId;
  // Asked first, so a vault noted under another owner stays theirs even when the session holds no
  // list for it.
  if (auto seen = v.device().lists.find(std::string(vault)); seen != v.device().lists.end() && seen->second.owner != own) {
    return false;
  }
  if (const Membership* list = v.session().membership(vault)) return list->owner == own;
  // Keys granted by others open only under a kept list, so a vault held
  // without one is this account's own.
  return v.session().role(vault) == vault_core::Role::Owner;
}

void learn_own_name(state::UnlockedVault& v) {
  if (!v.sharing().ownName.empty() || v.server_id().empty() || v.server_id() == "local") return;
  // No revisions wanted: only the account's facts.
  if (auto state = state::agent_state(v.server_id(), {std::numeric_limits<std::uint64_t>::max(), false}).read(state::kStateValues)) {
    // Changes the name in a copy of the held facts, so the other facts are handed back as they
    // were.
    state::SharingFacts facts = v.sharing();
    take_own_name(facts, state->rest);
    v.take_sharing_facts(std::move(facts));
  }
}

void ingest_memberships(state::UnlockedVault& v, const Json& reply) {
  const records::Prefs prefs = load_prefs(v);
  // What the reply leaves out stays as held.
  state::SharingFacts facts = v.sharing();
  // A missing or null policy leaves the flag as held, but a policy whose "requireVerified" is
  // absent or not a boolean turns it off.
  if (const Json* policy = member_of(reply, "policy"); policy && !policy->is_null()) {
    const Json* flag = member_of(*policy, "requireVerified");
    facts.orgRequiresVerified = flag && flag->is_boolean() && flag->get<bool>();
  }
  take_own_name(facts, reply);
  if (const Json* left = member_of(reply, "left"); left && left->is_array()) {
    // An array replaces the whole set, so an empty one clears it. Entries without two strings are
    // skipped.
    facts.leftPairs.clear();
    for (const auto& e : *left) {
      const Json* vault = member_of(e, "vault");
      const Json* account = member_of(e, "account");
      if (vault && account && vault->is_string() && account->is_string()) {
        facts.leftPairs.emplace(vault->get<std::string>(), account->get<std::string>());
      }
    }
  }
  take_lists(v, reply, prefs, facts);
  if (const Json* devices = member_of(reply, "memberDevices"); devices && devices->is_array()) {
    facts.memberDevices = records::list_skipping<vault_core::DeviceRecord>(reply, "memberDevices");
  }
  // Runs even when the reply had no "memberDevices", so known revocations are also put over the
  // devices held from before. This must come before set_member_devices, or the session would get
  // records without them.
  facts.memberDevices =
      with_known_revocations(v, std::move(facts.memberDevices), prefs.trust.value_or(records::AccountFacts{}), false);
  v.set_member_devices(facts.memberDevices);
  if (const Json* grants = member_of(reply, "grants"); grants && grants->is_array()) {
    facts.grantsSeen = records::list_skipping<vault_core::vault_key::VaultKeyGrant>(reply, "grants");
  }
  take_shared_records(v, reply);
  v.take_sharing_facts(std::move(facts));
}

std::vector<vault_core::vault_key::VaultKeyGrant> shared_grants_to_open(const state::UnlockedVault& v) {
  const std::string own = v.session().account_public().accountId;
  const records::Prefs prefs = load_prefs(v);
  std::vector<vault_core::vault_key::VaultKeyGrant> out;
  for (const auto& g : v.sharing().grantsSeen) {
    if (g.by == own) continue;
    if (std::find(prefs.declined.begin(), prefs.declined.end(), g.vault) != prefs.declined.end()) continue;
    if (auto meta = v.device().metas.find(g.vault); meta != v.device().metas.end() && meta->second.deleted) continue;
    const Membership* list = v.session().membership(g.vault);
    // With a kept list, the grant must come from its owner and the list must name this account.
    // Without one, a grant from someone else is passed over if this account holds the vault as its
    // own.
    if (list ? list->owner != g.by || !names_account(*list, own) : held_as_own(v, g.vault)) continue;
    out.push_back(g);
  }
  return out;
}

}  // namespace vault::sync
