/*
 * Carries facts between the account's settings item and this computer: who owns a member list, the
 * newest vault records, revoked devices and the revisions of frozen authors. apply_account_facts
 * brings the account's facts into the device file and the session and drops what contradicts them;
 * keep_account_facts goes the other way and adds what this computer has seen. The facts live in
 * the trust part of the preferences, so both directions pass through load_prefs, and the writing
 * one through save_prefs.
 */
#include "vault/sync/account_facts.hpp"

#include <algorithm>
#include <charconv>

#include "vault/state/device_store.hpp"
#include "vault/state/log.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault_core/session.hpp"
#include "vault_core/vault_key.hpp"

namespace vault::sync {
namespace {

using vault_core::DeviceRecord;
namespace session = vault_core::session;

// Whether `served` keeps the revocation of `known` (the same, or one with no
// counter above the known one's).
bool keeps_revocation(const DeviceRecord& served, const DeviceRecord& known) {
  if (!served.revokedAt || !served.lastCounters || !known.lastCounters) return false;
  for (const auto& [vault, last] : *served.lastCounters) {
    const auto k = known.lastCounters->find(vault);
    // With 7 known for a vault, a served 5 or 7 keeps the revocation and 8 does not. A vault the
    // known record lacks fails too, while one the served record leaves out is accepted.
    if (k == known.lastCounters->end() || last > k->second) return false;
  }
  return true;
}

// The whole text has to be a decimal number that fits 64 bits: an empty text, 12x or -1 gives
// nothing.
std::optional<std::uint64_t> counter_of(std::string_view text) {
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// The frozen authors' notes as the session reads them.
void load_frozen(state::UnlockedVault& v, const records::AccountFacts& facts) {
  for (const auto& [vault, by_device] : facts.frozen) {
    for (const auto& [device, note] : by_device) {
      session::KnownRevisions known{note.last, {}};
      for (const auto& [counter, rev] : note.revs) {
        // A note whose counter cannot be read is left out, and the rest of the device's notes
        // still load.
        if (auto c = counter_of(counter)) known.revs.emplace(*c, rev);
      }
      v.set_frozen_known(session::CounterKey{device, vault}, std::move(known));
    }
  }
}

// Every device record the session holds, the ones that did not verify too.
std::vector<DeviceRecord> held_devices(const state::UnlockedVault& v) {
  std::vector<DeviceRecord> out;
  for (const auto& [id, r] : v.session().own_devices()) out.push_back(r);
  for (const auto& [id, bad] : v.session().device_problems()) out.push_back(bad.first);
  return out;
}

// The first revocation noted for a device stays; later ones do not replace it. The answer says
// whether the facts changed, so a caller can avoid a needless save.
bool note_revoked(records::AccountFacts& facts, const DeviceRecord& r) {
  if (!r.revokedAt || facts.revoked.contains(r.deviceId)) return false;
  facts.revoked.emplace(r.deviceId, r);
  return true;
}

void save_facts(state::UnlockedVault& v, records::AccountFacts facts) {
  // The preferences are read again and only their trust part is replaced, so the other settings
  // are saved as they stand.
  records::Prefs prefs = load_prefs(v);
  prefs.trust = std::move(facts);
  if (auto saved = save_prefs(v, prefs); !saved) state::log_line("[vault] could not keep the account's facts: " + saved.error());
}

}  // namespace

records::AccountFacts account_facts(const state::UnlockedVault& v) { return load_prefs(v).trust.value_or(records::AccountFacts{}); }

void note_refusal(state::UnlockedVault& v, std::string line) {
  // Logged first, because the next line moves the text away.
  state::log_line("[vault] " + line);
  v.note_refusal(std::move(line));
}

std::vector<DeviceRecord> with_known_revocations(state::UnlockedVault& v, std::vector<DeviceRecord> records,
                                                 const records::AccountFacts& facts, bool own) {
  const std::string& account = v.session().account_public().accountId;
  for (const auto& [id, known] : facts.revoked) {
    // With own set, only this account's devices are looked at; otherwise only those of other
    // accounts.
    if ((known.accountId == account) != own) continue;
    auto served = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.deviceId == id; });
    if (served == records.end()) {
      // A revoked device left out of the served records is put back, so leaving it out does not
      // undo the revocation.
      records.push_back(known);
      continue;
    }
    if (keeps_revocation(*served, known)) continue;
    if (served->publicKey == known.publicKey) {
      note_refusal(v, "the record of device " + id + " drops a revocation this account made or saw; the revocation holds");
    }
    *served = known;
  }
  return records;
}

std::set<std::string, std::less<>> apply_account_facts(state::UnlockedVault& v) {
  const records::AccountFacts facts = account_facts(v);
  const std::string& own = v.session().account_public().accountId;
  bool device_changed = false;

  for (const auto& [vault, fact] : facts.owners) {
    const auto seen = v.take_list_owner(vault, records::ListSeen{fact.owner, fact.version});
    if (seen == state::UnlockedVault::ListSeenChange::OwnerReplaced) {
      note_refusal(v, "this computer had noted another owner for vault " + vault +
                          " than the account accepted; the account's holds");
    }
    // Once set, the flag stays set, so one change among many vaults is enough to save the device
    // file at the end.
    device_changed |= seen != state::UnlockedVault::ListSeenChange::Unchanged;
    // Looked up after the accepted owner was taken in. A list naming someone else goes together
    // with its vault.
    if (const auto* held = v.session().membership(vault); held && held->owner != fact.owner) {
      note_refusal(v, "a member list for " + vault + " was refused: it names another owner than the account accepted");
      v.drop_membership(vault);
      v.drop_vault(vault);
    }
  }

  std::set<std::string, std::less<>> deleted;
  for (const auto& [vault, meta] : facts.vaults) {
    // A record made by this account has to verify under the account's own signing key, or it is
    // passed over.
    if (meta.by == own && !vault_core::vault_key::verify_meta(meta, v.session().account_public().signPub)) continue;
    const auto held = v.device().metas.find(vault);
    const bool had = held != v.device().metas.end();
    // Copied now, because taking the newer record may overwrite the entry this points to, and the
    // message needs the old number.
    const std::uint64_t held_rev = had ? held->second.rev : 0;
    if (v.take_newer_vault_meta(vault, meta)) {
      if (had) {
        note_refusal(v, "vault record " + std::to_string(held_rev) + " of " + vault +
                            " is older than one the account holds; the newer holds");
      }
      device_changed = true;
    }
  }
  // Goes through all records of the device file, not just those changed above. The ids are
  // gathered first, so no vault is dropped while the map is being walked.
  for (const auto& [id, meta] : v.device().metas) {
    if (meta.deleted) deleted.insert(id);
  }
  for (const auto& vault : deleted) v.drop_vault(vault);

  if (!facts.revoked.empty()) {
    auto devices = held_devices(v);
    auto merged = with_known_revocations(v, devices, facts, true);
    // The session's devices are set again only if the merge changed something.
    if (merged != devices) v.set_devices(std::move(merged));
  }
  load_frozen(v, facts);
  // Comes after owners, devices and frozen notes are in place, so that revisions are judged
  // against all of them.
  for (const auto& r : v.recheck()) note_refusal(v, "revision " + r.rev + " was refused: " + r.reason);
  if (device_changed) {
    if (auto saved = state::save_device_file(v.device()); !saved) state::log_line("[vault] could not keep the account's facts: " + saved.error());
  }
  return deleted;
}

void keep_account_facts(state::UnlockedVault& v, bool may_create) {
  // Without leave to create, an account that has no settings item yet is left alone.
  if (!may_create && !locate_settings_item(v)) return;
  const records::AccountFacts held = account_facts(v);
  records::AccountFacts facts = held;
  for (const auto& [vault, seen] : v.device().lists) {
    // An owner already noted is not replaced by a different one. For the same owner the higher
    // version stays: 4 noted and 6 seen gives 6, 4 and 3 gives 4.
    auto [fact, added] = facts.owners.try_emplace(vault, records::OwnerFact{seen.owner, seen.version});
    if (!added && fact->second.owner == seen.owner) fact->second.version = std::max(fact->second.version, seen.version);
  }
  for (const auto& [vault, meta] : v.device().metas) {
    // A record is kept if it marks a deletion, if the session holds a member list for the vault,
    // or if the account already notes the vault.
    if (!meta.deleted && !v.session().membership(vault) && !facts.vaults.contains(vault)) continue;
    auto fact = facts.vaults.find(vault);
    if (fact == facts.vaults.end() || fact->second.rev < meta.rev) facts.vaults.insert_or_assign(vault, meta);
  }
  for (const auto& [id, r] : v.session().own_devices()) note_revoked(facts, r);
  for (const auto& [id, r] : v.session().member_devices()) note_revoked(facts, r);

  // Authors frozen since: what the session holds of them now is what they made.
  for (const auto& [key, counters] : v.session().counters_seen()) {
    const auto& [device, vault] = key;
    const auto freeze = v.session().freeze_of(device, vault);
    if (!freeze) continue;
    auto& notes = facts.frozen[vault];
    // A note for the same last counter is left as it is; building it again would replace it with
    // whatever the session holds now.
    if (auto n = notes.find(device); n != notes.end() && n->second.last == freeze->last_counter) continue;
    records::FrozenNote note{freeze->last_counter, {}};
    for (const auto* e : v.session().envelope_refs(vault)) {
      // Revisions past the freeze do not count: with a last counter of 5, number 5 is noted and 6
      // is not.
      if (e->device != device || e->counter > freeze->last_counter) continue;
      note.revs.insert_or_assign(std::to_string(e->counter), e->rev.substr(0, session::kFrozenRevPrefix));
    }
    // Too many revisions are not cut down to a partial note; the device is skipped and an earlier
    // note for it stays.
    if (note.revs.size() > kMaxFrozenNoted) {
      state::log_line("[vault] too many revisions of frozen device " + device + " in " + vault + " to note");
      continue;
    }
    notes.insert_or_assign(device, std::move(note));
  }
  // Looking up a vault above may have added an empty entry. Left in, it would make the comparison
  // below see a change where there is none.
  std::erase_if(facts.frozen, [](const auto& entry) { return entry.second.empty(); });
  if (facts == held) return;
  // The session gets the new notes at once, before the facts are moved into the save.
  load_frozen(v, facts);
  save_facts(v, std::move(facts));
}

void keep_revocation(state::UnlockedVault& v, const DeviceRecord& record) {
  records::AccountFacts facts = account_facts(v);
  if (note_revoked(facts, record)) save_facts(v, std::move(facts));
}

}  // namespace vault::sync
