/*
 * Builds the JSON rows for members, invitations and directory people, pins other accounts' keys,
 * and prepares a private vault for sharing. The contacts are part of the settings, so
 * pin_contact_keys goes through load_prefs and save_prefs, and the same map decides what the rows
 * report as verified or changed. For sharing, keep_settings_private moves the settings item to
 * another private vault, while rotate_past_settings finds the key epochs that ever sealed
 * settings, moves to a fresh key if needed and seals the other items again. The steps that write
 * stop at the first failure and leave earlier writes in place.
 */
#include "vault/sharing/sharing.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "vault/state/device_store.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault/sync/save.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault/sharing/vaults.hpp"
#include "vault_core/vault_key.hpp"

namespace vault::sharing {
namespace {

namespace vk = vault_core::vault_key;
using vault_core::ByteView;
using vault_core::Bytes;
using vault_core::Membership;
using vault_core::item::Kind;
namespace ms = vault_core::membership;

// The four-iterator form of std::equal also compares lengths, so a shorter key is unequal instead
// of being read past its end.
bool same_bytes(const Bytes& a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

Json words_json(ByteView own_sign, ByteView own_kem, ByteView sign, ByteView kem) {
  Json out = Json::array();
  for (auto& w : ms::safety_words(own_sign, own_kem, sign, kem)) out.push_back(std::move(w));
  return out;
}

// The pointer refers into the map passed in, so it is valid only while that map lives and the
// entry stays in it.
const records::Contact* contact_of(const Contacts& contacts, std::string_view account) {
  auto it = contacts.find(std::string(account));
  return it == contacts.end() ? nullptr : &it->second;
}

// The first live settings item of a vault, in the session's item order.
std::optional<vault_core::session::CurrentItem> find_settings_item(const state::UnlockedVault& v, std::string_view vault) {
  for (auto& entry : v.session().items(vault)) {
    if (entry.resolved.item.kind == Kind::Prefs && !entry.resolved.deleted) return entry;
  }
  return std::nullopt;
}

// A vault of this account, not shared, other than `vault`, in display order.
std::optional<std::string> find_other_private_vault(const state::UnlockedVault& v, std::string_view vault) {
  for (const auto& row : sync::vault_rows(v)) {
    // A vault with a member list is passed over even when this account owns it, since settings put
    // there would reach its members.
    if (row.id == vault || v.session().membership(row.id)) continue;
    if (v.session().role(row.id) == vault_core::Role::Owner) return row.id;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> make_private_vault(state::UnlockedVault& v) {
  vault_core::sealed::VaultDetails details;
  details.kind = vault_core::sealed::VaultKind::Personal;
  return add_own_vault(v, std::string(kPrivateVaultName), details);
}

}  // namespace

// The answer is false only when the organization flag is off and the vault's own record says
// false. An unknown vault or an unset value counts as true, so gaps in the data lead to the
// stricter rule.
bool vault_requires_verified(const state::UnlockedVault& v, std::string_view vault) {
  if (v.sharing().orgRequiresVerified) return true;
  const auto rows = sync::vault_rows(v);
  const sync::VaultRow* row = sync::find_vault_record(rows, vault);
  if (!row) return true;
  return row->details.require_verified.value_or(true);
}

// Describes a list from the viewpoint of own_account. The owner's entry supplies the name,
// fingerprint and safety words, so a list whose owner is not among its members gives no view at
// all.
std::optional<Json> membership_view(const state::UnlockedVault& v, std::string_view own_account, const Membership& list) {
  auto owner = std::find_if(list.members.begin(), list.members.end(),
                            [&](const auto& m) { return m.account == list.owner; });
  if (owner == list.members.end()) return std::nullopt;
  // The name comes from the vault record on this device; without one it is null and the row is
  // still returned.
  auto meta = v.device().metas.find(list.vault);
  // An account that is not in the list is no error here: its role is reported as null.
  auto me = std::find_if(list.members.begin(), list.members.end(),
                         [&](const auto& m) { return m.account == own_account; });
  const auto& own = v.device().account;
  return Json{{"vault", list.vault},
              {"vaultName", meta == v.device().metas.end() ? Json(nullptr) : Json(meta->second.name)},
              {"owner",
               {{"account", owner->account},
                {"name", owner->name},
                {"fingerprint", ms::fingerprint(owner->signPub, owner->kemPub)}}},
              {"role", me == list.members.end() ? Json(nullptr) : Json(std::string(ms::role_text(me->role)))},
              {"people", list.members.size()},
              {"requireVerified", list.requireVerified},
              {"words", words_json(own.signPub, own.kemPub, owner->signPub, owner->kemPub)}};
}

Json invitation_rows(const state::UnlockedVault& v) {
  Json rows = Json::array();
  for (const auto& list : v.sharing().invitations) {
    // Lists without an owner entry are dropped, so there can be fewer rows than invitations.
    if (auto row = membership_view(v, v.session().account_public().accountId, list)) rows.push_back(std::move(*row));
  }
  return rows;
}

// Joins three sources for each member: the signed list, the pinned contacts and the devices known
// to the session. A contact's non-empty name wins over the name in the list.
Json member_rows(std::string_view vault, const Membership& list, const Contacts& contacts, const state::UnlockedVault& v) {
  const std::string& own = v.session().account_public().accountId;
  Json rows = Json::array();
  for (const auto& m : list.members) {
    const records::Contact* c = contact_of(contacts, m.account);
    const bool me = m.account == own;
    std::size_t devices = 0;
    // Each comparison adds 0 or 1. Both maps are counted because this account's devices and the
    // other members' devices are kept apart; two matches in one and none in the other give 2.
    for (const auto& [id, record] : v.session().own_devices()) devices += record.accountId == m.account;
    for (const auto& [id, record] : v.session().member_devices()) devices += record.accountId == m.account;
    // This account's own row is verified as such. Another member needs a contact marked verified
    // whose signing key equals the one in the list, so a check made against an earlier signing key
    // does not carry over.
    rows.push_back(Json{{"account", m.account},
                        {"name", c && !c->name.empty() ? c->name : m.name},
                        {"email", c ? Json(c->email) : Json(nullptr)},
                        {"role", std::string(ms::role_text(m.role))},
                        {"me", me},
                        {"fingerprint", ms::fingerprint(m.signPub, m.kemPub)},
                        {"verified", me || (c && c->verified && c->signPub == m.signPub)},
                        {"left", v.sharing().leftPairs.contains({std::string(vault), m.account})},
                        {"devices", devices}});
  }
  return rows;
}

Json removed_rows(const std::vector<vault_core::Removed>& removed) {
  Json rows = Json::array();
  for (const auto& r : removed) rows.push_back(Json{{"account", r.account}, {"name", r.name}});
  return rows;
}

// Yields nothing when the person is not an object or its account value cannot be read. The other
// fields are optional and come out as null when absent.
std::optional<Json> account_keys_view(const Contacts& contacts, ByteView own_sign_pub, ByteView own_kem_pub,
                                      const Json& person) {
  if (!person.is_object()) return std::nullopt;
  auto field = [&](const char* key) -> Json {
    auto it = person.find(key);
    return it == person.end() ? Json(nullptr) : *it;
  };
  auto account = records::account_public_from_value(field("account"));
  if (!account) return std::nullopt;
  const records::Contact* c = contact_of(contacts, account->accountId);
  std::string state = "new";
  // Key equality is tested before the verified mark, so a verified contact whose signing or
  // encryption key differs is reported as "changed". With equal keys the mark picks "verified" or
  // "pinned", and an account without a contact stays "new".
  if (c) {
    if (c->signPub != account->signPub || c->kemPub != account->kemPub) {
      state = "changed";
    } else {
      state = c->verified ? "verified" : "pinned";
    }
  }
  return Json{{"userId", field("userId")},
              {"name", field("name")},
              {"email", field("email")},
              {"account", records::account_public_to_value(*account)},
              {"fingerprint", ms::fingerprint(account->signPub, account->kemPub)},
              {"words", words_json(own_sign_pub, own_kem_pub, account->signPub, account->kemPub)},
              {"contact", state}};
}

Json directory_people_rows(const Contacts& contacts, ByteView own_sign_pub, ByteView own_kem_pub, const Json& people) {
  Json rows = Json::array();
  // Anything but an array gives an empty array, and people whose keys cannot be read are left out
  // without an error.
  if (!people.is_array()) return rows;
  for (const auto& person : people) {
    if (auto row = account_keys_view(contacts, own_sign_pub, own_kem_pub, person)) rows.push_back(std::move(*row));
  }
  return rows;
}

// Stores an account's keys on first sight, and later lets them be replaced only by a call with
// verified set. For a kept contact, equal keys may be pinned again, while different keys without
// verification are refused even if the old ones were never verified.
std::expected<void, std::string> pin_contact_keys(state::UnlockedVault& v, std::string_view account, std::string_view name,
                                                  std::string_view email, ByteView sign_pub, ByteView kem_pub,
                                                  bool verified) {
  records::Prefs prefs = sync::load_prefs(v);
  if (const records::Contact* kept = contact_of(prefs.contacts, account)) {
    const bool same = same_bytes(kept->signPub, sign_pub) && same_bytes(kept->kemPub, kem_pub);
    // Returning here keeps a plain re-pin from overwriting the verified mark with false. The name
    // and email passed in are not stored in this case either.
    if (same && !verified && kept->verified) return {};
    if (!same && !verified) {
      return std::unexpected(fmt::format(
          "{}'s keys changed since you last checked them. Compare safety words again before you trust the new ones.",
          name));
    }
  }
  // The contact is built anew instead of being edited, so name, email, both keys, mark and time
  // are replaced together.
  records::Contact pinned;
  pinned.name = std::string(name);
  pinned.email = std::string(email);
  pinned.signPub.assign(sign_pub.begin(), sign_pub.end());
  pinned.kemPub.assign(kem_pub.begin(), kem_pub.end());
  pinned.verified = verified;
  pinned.at = state::now_ms();
  prefs.contacts[std::string(account)] = std::move(pinned);
  return sync::save_prefs(v, prefs);
}

// Makes sure the device holds a signed record for the vault. With one already held it changes
// nothing, so it can be called repeatedly.
std::expected<void, std::string> resign_vault_meta(state::UnlockedVault& v, std::string_view vault) {
  if (v.device().metas.contains(std::string(vault))) return {};
  const auto rows = sync::vault_rows(v);
  const sync::VaultRow* row = sync::find_vault_record(rows, vault);
  if (!row) return std::unexpected(std::string("That vault is not on this Mac."));
  auto key = v.session().vault_key(vault);
  if (!key) return std::unexpected(std::string(kNoVaultKey));
  // Revision 1 fits because this point is reached only when no record is held. The name and
  // details come from the displayed row, sealed under the newest key and its epoch.
  auto meta = vk::sign_meta(std::string(vault), 1, row->name, false, key->first, key->second.view(), row->details,
                            v.session().account_public().accountId, v.session().account_keyset());
  if (!meta) return std::unexpected(meta.error().text());
  if (auto put = sync::put_vault_record(v, *meta, {}); !put) return std::unexpected(put.error());
  v.keep_vault_meta(std::move(*meta));
  return state::save_device_file(v.device());
}

// Moves the settings item out of a vault that is about to have members. It does nothing when the
// vault has no live settings item, so a run after a completed move has no effect.
std::expected<void, std::string> keep_settings_private(state::UnlockedVault& v, std::string_view vault) {
  auto found = find_settings_item(v, vault);
  if (!found) return {};
  // Read before either vault is written, so the copy is made from the settings as they stood
  // before the erase.
  const records::Prefs prefs = sync::load_prefs(v);
  std::string target;
  // An existing unshared vault is preferred; a new one is made only when none is left.
  if (auto other = find_other_private_vault(v, vault)) {
    target = *other;
  } else {
    auto made = make_private_vault(v);
    if (!made) return std::unexpected(made.error());
    target = *made;
  }
  const std::string text = records::write_prefs_json(prefs);
  // The private copy is saved first: a failure in between leaves the settings
  // readable in both places rather than in none.
  sync::ItemChange copy;
  copy.vault = target;
  // A copy left by an earlier attempt is updated rather than doubled.
  if (auto earlier = find_settings_item(v, target)) copy.item = earlier->id;
  copy.kind = Kind::Prefs;
  copy.fields.emplace("title", std::pair{vault_core::SecureString(sync::kSettingsTitle), vault_core::FieldKind::Text});
  copy.fields.emplace("prefs", std::pair{vault_core::SecureString(text), vault_core::FieldKind::Text});
  std::vector<sync::ItemChange> create;
  create.push_back(std::move(copy));
  if (auto saved = sync::save_items(v, std::move(create)); !saved) return std::unexpected(saved.error());

  // The shared vault's members never receive the settings' content.
  sync::ItemChange erase;
  erase.vault = std::string(vault);
  // The id was found before the copy was saved, so the erase hits the original item and not the
  // new one.
  erase.item = found->id;
  erase.kind = Kind::Prefs;
  erase.del = true;
  erase.purge = true;
  std::vector<sync::ItemChange> erased;
  erased.push_back(std::move(erase));
  if (auto saved = sync::save_items(v, std::move(erased)); !saved) return std::unexpected(saved.error());
  return {};
}

// Looks through the revisions of each item, not just the current one, because a key that sealed an
// old settings revision can still open it. Settings sealed under epochs 1, 1 and 3 give {1, 3}.
std::set<std::uint64_t> settings_epochs(const state::UnlockedVault& v, std::string_view vault) {
  std::set<std::uint64_t> out;
  for (const auto& entry : v.session().items(vault)) {
    for (const auto* r : v.session().revisions_of(vault, entry.id)) {
      if (r->payload.item.kind == Kind::Prefs) out.insert(r->envelope.epoch);
    }
  }
  return out;
}

// Returns the epochs that sealed settings, after making sure the newest key is not one of them and
// that live items no longer depend on those keys. An empty set means the vault never needed this
// and nothing was written.
std::expected<std::set<std::uint64_t>, std::string> rotate_past_settings(state::UnlockedVault& v, std::string_view vault) {
  const auto tainted = settings_epochs(v, vault);
  if (tainted.empty()) return tainted;
  auto newest = v.session().vault_key(vault);
  if (!newest) return std::unexpected(std::string(kNoVaultKey));
  // With tainted {1, 3} and newest epoch 3, a new epoch 4 is made. If 4 is already the newest, the
  // block is skipped and only the sealing below runs, so a repeated attempt does not add another
  // key.
  if (tainted.contains(newest->first)) {
    // A new epoch, one above the highest held, with a fresh key for this account alone.
    const std::string own = v.session().account_public().accountId;
    const std::uint64_t epoch = newest->first + 1;
    auto key = vk::new_vault_key();
    if (!key) return std::unexpected(key.error().text());
    auto grant = vk::grant(key->view(), std::string(vault), epoch, own, v.session().account_public().kemPub, own,
                           v.session().account_keyset());
    if (!grant) return std::unexpected(grant.error().text());
    const auto rows = sync::vault_rows(v);
    const sync::VaultRow* row = sync::find_vault_record(rows, vault);
    if (!row) return std::unexpected(std::string("That vault is not on this Mac."));
    auto held = v.device().metas.find(std::string(vault));
    // A held record at revision 5 is followed by 6; with none held, numbering starts at 1.
    const std::uint64_t rev = held == v.device().metas.end() ? 1 : held->second.rev + 1;
    // The vault's record is sealed under the new key too, so members read its name.
    auto meta = vk::sign_meta(std::string(vault), rev, row->name, false, epoch, key->view(), row->details, own,
                              v.session().account_keyset());
    if (!meta) return std::unexpected(meta.error().text());
    if (auto put = sync::put_vault_record(v, *meta, {*grant}); !put) return std::unexpected(put.error());
    // The grant must open in this session before it is kept, so a key that cannot be used is never
    // saved to the device file.
    if (auto problems = v.add_grants({*grant}); !problems.empty()) {
      return std::unexpected("The vault's new key did not open: " + problems.front());
    }
    v.keep_grants({*grant});
    v.keep_vault_meta(std::move(*meta));
    // Saved before the items are sealed again, so the device file holds the new key before any
    // item depends on it.
    if (auto saved = state::save_device_file(v.device()); !saved) return std::unexpected(saved.error());
  }
  // What members will read is written again under the newest key.
  std::vector<sync::ItemChange> again;
  for (const auto& entry : v.session().items(vault)) {
    const auto& item = entry.resolved.item;
    // Settings must not be written again here, as that would seal them under the key members are
    // to receive. Deleted items and audit entries are passed over too.
    if (entry.resolved.deleted || item.kind == Kind::Prefs || item.kind == Kind::Audit) continue;
    const auto revisions = v.session().revisions_of(vault, entry.id);
    // Relies on revisions_of listing the current revision first. Items already sealed under an
    // untainted epoch are skipped, so a second run handles only what the first left over.
    if (revisions.empty() || !tainted.contains(revisions.front()->envelope.epoch)) continue;
    sync::ItemChange c;
    c.vault = std::string(vault);
    c.item = entry.id;
    c.kind = item.kind;
    // Names, values and kinds are copied unchanged; the write is there for the new key, not to
    // edit the item.
    for (const auto& [name, field] : item.fields) c.fields.emplace(name, std::pair{field.v, std::optional(field.k)});
    again.push_back(std::move(c));
  }
  if (!again.empty()) {
    // Counted before the move below, because the vector's size cannot be relied on afterwards and
    // the message needs the total.
    const std::size_t n = again.size();
    if (auto saved = sync::save_revisions(v, std::move(again)); !saved) {
      const sync::PublishFailure& failure = saved.error();
      // A refusal is passed on in its own words. Other failures may have stored some items, so the
      // message gives the progress, such as 3 of 10.
      if (failure.refused) return std::unexpected(failure.text);
      // The member list is not sent yet: the share itself stopped here.
      const sync::VaultRow row = sync::vault_row(v, vault);
      return std::unexpected("\"" + row.name + "\" is shared only in part: " + std::to_string(failure.kept_count()) +
                             " of " + std::to_string(n) + " items were sealed again under its new key. " +
                             failure.text + " Share again to finish.");
    }
  }
  return tainted;
}

}  // namespace vault::sharing
