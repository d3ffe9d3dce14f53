/*
 * Carries out the sharing actions on a vault: inviting, leaving, accepting, changing roles,
 * removing members and demanding compared safety words, plus the views and directory search behind
 * them. Apart from the directory search, each public function runs inside state::with_unlocked and
 * works on the UnlockedVault handed to it. The owner's changes build new member and removed lists,
 * sign them as a new version of the membership with the account's keys, and send them along with
 * any vault key grants. Checks that can refuse come before steps that send or save, so a refusal
 * there leaves things as they were. Settings and contacts come from the prefs, which several
 * actions load and save again.
 */
#include "vault/sharing/sharing_bodies.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vault/state/agent.hpp"
#include "vault/state/device_store.hpp"
#include "vault/state/server_refusal.hpp"
#include "vault/sharing/member_lists.hpp"
#include "vault/sync/account_facts.hpp"
#include "vault/sync/memberships_ingest.hpp"
#include "vault/sync/place_edit.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault_core/vault_key.hpp"

namespace vault::sharing {
namespace {

namespace vk = vault_core::vault_key;
using vault_core::Member;
using vault_core::Membership;
using vault_core::Role;
using Result = std::expected<Json, std::string>;

constexpr std::string_view kNotShared = "That vault is not shared.";
constexpr std::string_view kNotInVault = "That person is not in this vault.";
constexpr std::string_view kNeedsWordsWithOwner =
    "This vault needs compared safety words. Compare them with its owner first.";

// Copies the text into an unexpected value, which converts to whichever expected type the calling
// lambda returns, so the same helper serves both string and AppError results.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Looks in both device maps of the session, because the account may be this one or another
// member's. An account with no known devices gives an empty list, and the counters frozen from it
// are then built from no device ids.
std::vector<std::string> device_ids_of_account(const vault_core::Session& s, std::string_view account) {
  std::vector<std::string> ids;
  for (const auto& [id, record] : s.own_devices()) {
    if (record.accountId == account) ids.push_back(id);
  }
  for (const auto& [id, record] : s.member_devices()) {
    if (record.accountId == account) ids.push_back(id);
  }
  return ids;
}

// Turns the last counters of the given devices in this vault into the keyed form that a Member or
// a Removed entry stores. They are a snapshot: later changes in the session do not reach the
// signed list.
vault_core::membership::Counters frozen_counters(const vault_core::Session& s, std::string_view vault,
                                                 const std::vector<std::string>& devices) {
  vault_core::membership::Counters out;
  for (auto& [device, counter] : members_last_counters(s, vault, devices)) out[device] = counter;
  return out;
}

// The pointer leads into the vector passed in, so it is good only until that vector grows, shrinks
// or is moved from. Null means the account is not a member.
Member* find_member(std::vector<Member>& members, std::string_view account) {
  auto it = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.account == account; });
  return it == members.end() ? nullptr : &*it;
}

// Vault and owner are taken over from the old list and the version comes from next_list_version,
// so callers hand in only what may change. The epoch is a separate argument because remove_member
// raises it while the other callers keep it. Nothing is sent when signing fails.
std::expected<void, std::string> resign_and_send(state::UnlockedVault& v, const Membership& list, std::uint64_t epoch,
                                                 std::vector<Member> members, std::vector<vault_core::Removed> removed,
                                                 bool require, const std::vector<vk::VaultKeyGrant>& grants) {
  auto signed_list = Membership::sign(list.vault, sync::next_list_version(v, list.vault), epoch, list.owner, std::move(members),
                                      std::move(removed), require, v.session().account_keyset());
  if (!signed_list) return std::unexpected(signed_list.error().text());
  return send_membership(v, *signed_list, grants);
}

// The single row members_view shows for a vault without a member list, where there is no signed
// list to take a name from. An empty own name becomes "You".
Json own_member_row(const state::UnlockedVault& v) {
  return Json{{"account", v.session().account_public().accountId},
              {"name", v.sharing().ownName.empty() ? std::string("You") : v.sharing().ownName},
              {"role", "owner"},
              {"me", true}};
}

// Gives JSON null when the session knows no role for the vault, so the key is still present in the
// answer.
Json role_value(std::optional<Role> role) {
  return role ? Json(std::string(vault_core::membership::role_text(*role))) : Json(nullptr);
}

}  // namespace

// Works in four stages: check every person, prepare the vault, build and send the list with its
// grants, then pin the new contacts. One person who fails a check stops the whole invitation, and
// no one is invited.
std::expected<Json, state::AppError> invite_members(std::string_view vault, const std::vector<records::Invitee>& people) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<Json, state::AppError> {
    auto current = owned_membership(v, vault);
    if (!current) return std::unexpected(std::move(current.error()));
    if (people.empty()) return fail("Pick someone to share with.");
    const bool require = vault_requires_verified(v, vault);
    const records::Prefs prefs = sync::load_prefs(v);
    // This loop only reads. Keep new checks in here, before the calls below that change the vault,
    // so that a refusal for the third person does not leave work done for the first two.
    for (const auto& person : people) {
      if (person.role == Role::Owner) return fail("A vault has one owner.");
      const std::string& id = person.account.accountId;
      auto contact = prefs.contacts.find(id);
      if (contact != prefs.contacts.end()) {
        // Both public keys must match the pinned ones. The signing key identifies the person's
        // signatures and the other one receives the vault keys, so a change in either stops the
        // invitation.
        if (contact->second.signPub != person.account.signPub || contact->second.kemPub != person.account.kemPub) {
          return std::unexpected(fmt::format(
              "{}'s keys changed since you last checked them. Compare safety words again first.", person.name));
        }
      }
      // When words are required, a person who is not yet a contact is refused just like an
      // unverified one. Without the requirement, an unknown person passes and is pinned as
      // unverified at the end.
      if (require && (contact == prefs.contacts.end() || !contact->second.verified)) {
        return std::unexpected(
            fmt::format("This vault needs compared safety words. Compare them with {} first.", person.name));
      }
      if (*current && std::any_of((*current)->members.begin(), (*current)->members.end(),
                                  [&](const Member& m) { return m.account == id; })) {
        return std::unexpected(fmt::format("{} is already in this vault.", person.name));
      }
    }
    // The order from here matters: the settings leave the vault first, then rotate_past_settings
    // deals with the keys that sealed them, and only then is the newest key read. Reading it
    // earlier could sign the list with an epoch that is withheld from the members.
    if (auto kept = sync::share_server_for_vault(v, vault, std::nullopt, "To share it"); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    if (auto meta = resign_vault_meta(v, vault); !meta) return std::unexpected(std::move(meta.error()));
    if (auto moved = keep_settings_private(v, vault); !moved) return std::unexpected(std::move(moved.error()));
    // Members never get a key that sealed the settings.
    auto withheld = rotate_past_settings(v, vault);
    if (!withheld) return std::unexpected(std::move(withheld.error()));
    sync::learn_own_name(v);
    auto newest = v.session().vault_key(vault);
    if (!newest) return fail(kNoVaultKey);
    const std::uint64_t epoch = newest->first;

    std::vector<Member> members;
    std::vector<vault_core::Removed> removed;
    const std::uint64_t version = sync::next_list_version(v, vault);
    if (*current) {
      members = (*current)->members;
      removed = (*current)->removed;
    } else {
      // The first invitation creates the list, so the owner has to be put in as a member before
      // the people invited.
      members.push_back(self_owner_member(v));
    }
    const auto epochs = v.session().vault_epochs(vault);
    const std::string own = v.session().account_public().accountId;
    std::vector<vk::VaultKeyGrant> grants;
    for (const auto& person : people) {
      const std::string& id = person.account.accountId;
      // Someone removed earlier and now invited back must not stand in both lists.
      std::erase_if(removed, [&](const vault_core::Removed& r) { return r.account == id; });
      members.push_back(Member{id, person.role, person.account.signPub, person.account.kemPub, person.name, {}});
      // Each person gets one grant per epoch that is not withheld, so older items stay readable to
      // them. With epochs 1, 2 and 3 and epochs 1 and 2 withheld, two people get two grants in
      // total, both for epoch 3.
      for (std::uint64_t e : epochs) {
        if (withheld->contains(e)) continue;
        auto key = v.session().vault_key_at(vault, e);
        // A missing key for a listed epoch ends the invitation before anything is signed, instead
        // of leaving the new members with a gap.
        if (!key) return fail(sync::kVaultKeyMissing);
        auto g = vk::grant(key->view(), std::string(vault), e, id, person.account.kemPub, own, v.session().account_keyset());
        if (!g) return std::unexpected(g.error().text());
        grants.push_back(std::move(*g));
      }
    }
    // Refreshes the owner's name on each invitation, since an existing list may carry an older
    // one. An empty own name leaves the entry as it is.
    if (Member* me = find_member(members, own); me && !v.sharing().ownName.empty()) me->name = v.sharing().ownName;
    auto list = Membership::sign(std::string(vault), version, epoch, own, std::move(members), std::move(removed),
                                 require, v.session().account_keyset());
    if (!list) return std::unexpected(list.error().text());
    if (auto sent = send_membership(v, *list, grants); !sent) return std::unexpected(std::move(sent.error()));
    // Pinning waits until the list is sent, so a failed send adds no contacts. People already in
    // the contacts are skipped because their keys were compared above, and a verified mark they
    // have must not be replaced by an unverified pin.
    for (const auto& person : people) {
      if (prefs.contacts.contains(person.account.accountId)) continue;
      if (auto pinned = pin_contact_keys(v, person.account.accountId, person.name, person.email,
                                         person.account.signPub, person.account.kemPub, false);
          !pinned) {
        return std::unexpected(std::move(pinned.error()));
      }
    }
    return Json{{"ok", true}};
  });
}

Result leave_vault(std::string_view vault) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> Result {
    // Only a known list that names this account as owner blocks leaving. Without a list the
    // request goes on, and the server's answer decides.
    if (const Membership* list = v.session().membership(vault); list && list->owner == v.session().account_public().accountId) {
      return fail("You own this vault. Delete it, or remove the others, instead.");
    }
    // The server is asked first. If it refuses, the vault stays on this device and is not marked
    // as declined.
    if (auto sent = state::agent_server_request(v.server_id(), Json{{"type", "vault_leave"}, {"vault", std::string(vault)}});
        !sent) {
      return std::unexpected(std::move(sent.error()));
    }
    records::Prefs prefs = sync::load_prefs(v);
    // The vault is noted once in the declined list, and saved before the local copy is dropped.
    // accept_invitation takes the note away again.
    if (std::find(prefs.declined.begin(), prefs.declined.end(), vault) == prefs.declined.end()) {
      prefs.declined.emplace_back(vault);
      if (auto saved = sync::save_prefs(v, prefs); !saved) return std::unexpected(std::move(saved.error()));
    }
    v.drop_invitation(vault);
    v.drop_vault(vault);
    return Json(nullptr);
  });
}

Result accept_invitation(std::string_view vault, bool verified) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> Result {
    auto it = std::find_if(v.sharing().invitations.begin(), v.sharing().invitations.end(),
                           [&](const Membership& m) { return m.vault == vault; });
    if (it == v.sharing().invitations.end()) return fail("That invitation is gone.");
    // A copy, because drop_invitation below removes the stored entry. The owner iterator points
    // into this copy and so stays good to the end.
    const Membership list = *it;
    if (list.requireVerified && !verified) return fail(kNeedsWordsWithOwner);
    auto owner = std::find_if(list.members.begin(), list.members.end(),
                              [&](const Member& m) { return m.account == list.owner; });
    if (owner == list.members.end()) return fail("The invitation has no owner.");
    // The owner's keys are pinned before anything else is stored, so changed keys that were not
    // compared stop the acceptance here. The list carries no email address, hence the empty one.
    if (auto pinned = pin_contact_keys(v, owner->account, owner->name, "", owner->signPub, owner->kemPub, verified);
        !pinned) {
      return std::unexpected(std::move(pinned.error()));
    }
    // An earlier leave may have put this vault among the declined ones. The prefs are written only
    // if there was such an entry.
    records::Prefs prefs = sync::load_prefs(v);
    if (auto d = std::find(prefs.declined.begin(), prefs.declined.end(), vault); d != prefs.declined.end()) {
      prefs.declined.erase(d);
      if (auto saved = sync::save_prefs(v, prefs); !saved) return std::unexpected(std::move(saved.error()));
    }
    // The signing key used here comes out of the list itself, so by itself it proves little. The
    // pin above is what ties it to the contact, which is why the two must stay in this order.
    if (auto kept = v.set_membership(list, owner->signPub); !kept) return std::unexpected(kept.error().text());
    if (v.note_member_list(list)) {
      if (auto saved = state::save_device_file(v.device()); !saved) return std::unexpected(std::move(saved.error()));
    }
    v.drop_invitation(vault);
    // With the membership in place, the known member devices are handed in again, then the waiting
    // grants are opened, then ingest runs with an empty batch. The results of the last two are
    // dropped on purpose of the flow: the acceptance stands even if no key could be opened yet.
    v.set_member_devices(v.sharing().memberDevices);
    (void)v.add_grants(sync::shared_grants_to_open(v));
    (void)v.ingest({});
    // The owner accepted here holds on every computer of the account.
    sync::keep_account_facts(v, true);
    return Json(nullptr);
  });
}

// Uses the same pinning as inviting and accepting, but here the caller supplies both the email
// address and whether the words were compared.
Result pin_contact(const vault_core::account::AccountPublic& account, std::string_view name, std::string_view email,
                   bool verified) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> Result {
    if (auto pinned = pin_contact_keys(v, account.accountId, name, email, account.signPub, account.kemPub, verified);
        !pinned) {
      return std::unexpected(std::move(pinned.error()));
    }
    return Json(nullptr);
  });
}

Result set_member_role(std::string_view vault, std::string_view account, Role role) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> Result {
    auto current = owned_membership(v, vault);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current) return fail(kNotShared);
    // Refuses both making someone else an owner and changing the owner's own entry, so the list
    // keeps its one owner.
    if (role == Role::Owner || account == v.session().account_public().accountId) return fail("The owner's role cannot change.");
    const auto devices = device_ids_of_account(v.session(), account);
    const Membership& list = **current;
    std::vector<Member> members = list.members;
    Member* member = find_member(members, account);
    if (!member) return fail(kNotInVault);
    // Counters are frozen only on the step down to viewer. Setting viewer again keeps the first
    // snapshot: a device frozen at 7 stays at 7 even if a higher counter is known by now. Becoming
    // an editor clears the snapshot.
    if (role == Role::Viewer && member->role != Role::Viewer) {
      member->frozen = frozen_counters(v.session(), vault, devices);
    } else if (role == Role::Editor) {
      member->frozen.clear();
    }
    member->role = role;
    // The epoch stays and no grants go along, since the person already belongs to the vault and a
    // role change does not bring a new key.
    if (auto sent = resign_and_send(v, list, list.epoch, std::move(members), list.removed, list.requireVerified, {});
        !sent) {
      return std::unexpected(std::move(sent.error()));
    }
    return Json(nullptr);
  });
}

// Removal starts a new key epoch and grants its key to the remaining members only. The removed
// person is kept in the signed list of removed people with the counters their devices had reached.
Result remove_member(std::string_view vault, std::string_view account) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> Result {
    auto current = owned_membership(v, vault);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current) return fail(kNotShared);
    if (account == v.session().account_public().accountId) return fail("You own this vault. Delete it instead.");
    const Membership& list = **current;
    std::vector<Member> members = list.members;
    Member* member = find_member(members, account);
    if (!member) return fail(kNotInVault);
    const auto devices = device_ids_of_account(v.session(), account);
    const auto epochs = v.session().vault_epochs(vault);
    // Counts on from the newest epoch held here, which can be ahead of the list, because
    // rotate_past_settings may start one for this account alone. With epochs 1, 2 and 3 held and
    // the list at 2, the new one is 4. The list's epoch serves only when no epochs are held.
    const std::uint64_t epoch = (epochs.empty() ? list.epoch : *std::max_element(epochs.begin(), epochs.end())) + 1;
    auto key = vk::new_vault_key();
    if (!key) return fail("No secure random numbers are available on this machine.");
    std::vector<vault_core::Removed> removed = list.removed;
    // Has to run before the erase below, because member points into that vector. The epoch noted
    // is the one of the old list, not the new one.
    removed.push_back(vault_core::Removed{member->account, member->signPub, list.epoch,
                                          frozen_counters(v.session(), vault, devices), member->name});
    std::erase_if(members, [&](const Member& m) { return m.account == account; });
    // The members were already thinned out, so no grant for the new key is made for the removed
    // account.
    auto grants = grant_key_to_members(members, key->view(), vault, epoch, v);
    if (!grants) return std::unexpected(std::move(grants.error()));
    if (auto sent = resign_and_send(v, list, epoch, std::move(members), std::move(removed), list.requireVerified,
                                    *grants);
        !sent) {
      return std::unexpected(std::move(sent.error()));
    }
    return Json(nullptr);
  });
}

// The demand lives in two signed places: the vault record, which exists for unshared vaults too,
// and the member list, if there is one. The record is written first, then the list is brought in
// line.
Result set_require_verified(std::string_view vault, bool on) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> Result {
    // The organisation's rule can be matched but not undercut: switching on is still allowed,
    // switching off is not.
    if (!on && v.sharing().orgRequiresVerified) {
      return fail("Your organisation requires compared safety words for every shared vault.");
    }
    auto current = owned_membership(v, vault);
    if (!current) return std::unexpected(std::move(current.error()));
    const auto rows = sync::vault_rows(v);
    const sync::VaultRow* row = sync::find_vault_record(rows, vault);
    if (!row) return fail(kVaultNotHere);
    auto key = v.session().vault_key(vault);
    if (!key) return fail(kNoVaultKey);
    auto held = v.device().metas.find(std::string(vault));
    // A record's revision has to move past the one held: none held gives 1, and revision 4 held
    // gives 5.
    const std::uint64_t rev = held == v.device().metas.end() ? 1 : held->second.rev + 1;
    // Starts from the current details so that only this one setting differs in the newly signed
    // record.
    auto details = row->details;
    details.require_verified = on;
    auto meta = vk::sign_meta(std::string(vault), rev, row->name, false, key->first, key->second.view(), details,
                              v.session().account_public().accountId, v.session().account_keyset());
    if (!meta) return std::unexpected(meta.error().text());
    // The record is kept in memory and saved to the device file only after this succeeds, so a
    // failure leaves the held revision unchanged.
    if (auto put = sync::put_vault_record(v, *meta, {}); !put) return std::unexpected(std::move(put.error()));
    v.keep_vault_meta(std::move(*meta));
    if (auto saved = state::save_device_file(v.device()); !saved) return std::unexpected(std::move(saved.error()));
    // The list is signed again only if its flag differs, which avoids a new version without a
    // change. The copy is there because the pointer leads into the session, which sending a new
    // list may alter.
    if (const Membership* list = v.session().membership(vault); list && list->requireVerified != on) {
      const Membership copy = *list;
      if (auto sent = resign_and_send(v, copy, copy.epoch, copy.members, copy.removed, on, {}); !sent) {
        return std::unexpected(std::move(sent.error()));
      }
    }
    return Json(nullptr);
  });
}

// Answers in two shapes. An unshared vault has no owner, version or removed entries, so readers
// must look at "shared" before using those keys.
Result members_view(std::string_view vault) {
  return state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) -> Result {
    const records::Prefs prefs = sync::load_prefs(v);
    const bool require = vault_requires_verified(v, vault);
    const Json role = role_value(v.session().role(vault));
    if (const Membership* list = v.session().membership(vault)) {
      return Json{{"shared", true},
                  {"owner", list->owner},
                  {"role", role},
                  {"version", list->version},
                  {"requireVerified", list->requireVerified || v.sharing().orgRequiresVerified},
                  {"orgRequires", v.sharing().orgRequiresVerified},
                  {"members", member_rows(vault, *list, prefs.contacts, v)},
                  {"removed", removed_rows(list->removed)}};
    }
    return Json{{"shared", false},
                {"role", role},
                {"requireVerified", require},
                {"orgRequires", v.sharing().orgRequiresVerified},
                {"members", Json::array({own_member_row(v)})}};
  });
}

Result invitations_view() {
  return state::with_unlocked(state::Activity::Unchanged,
                              [&](state::UnlockedVault& v) -> Result { return Json{{"invitations", invitation_rows(v)}}; });
}

// Gathers what a directory search needs from the unlocked vault, so that directory_lookup can run
// without entering with_unlocked and wait for the server outside it. The contacts are those of
// this moment; one pinned later needs a new context.
std::expected<DirectoryContext, std::string> directory_context() {
  return state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) -> std::expected<DirectoryContext, std::string> {
    return DirectoryContext{v.server_id(), sync::load_prefs(v).contacts, v.device().account.signPub, v.device().account.kemPub};
  });
}

std::expected<Json, std::string> directory_lookup(const DirectoryContext& context, const std::string& query) {
  // A vault place on this computer has no server and so no directory to ask.
  if (context.serverId == state::kLocalPlace) return fail(kKeepOnServerToShare);
  auto reply = state::agent_server_request(context.serverId, Json{{"type", "vault_directory"}, {"query", query}});
  if (!reply) {
    const state::AppError& text = reply.error();
    // A server that does not know this request gets its own message, while other errors are passed
    // on as they came.
    if (state::server_too_old(text)) {
      return fail(kSharingNeedsNewer);
    }
    return std::unexpected(text);
  }
  // Stays null when the reply is not an object or has no "people", and the answer is then an empty
  // array instead of an error. The pointer leads into reply, which lives until the return.
  const Json* people = nullptr;
  if (reply->is_object()) {
    if (auto it = reply->find("people"); it != reply->end()) people = &*it;
  }
  return Json{{"people", people ? directory_people_rows(context.contacts, context.signPub, context.kemPub, *people)
                                : Json::array()}};
}

}  // namespace vault::sharing
