#pragma once
// Member lists, member devices and the other sharing facts of a home-server
// state reply, kept on the unlocked record.
#include <cstdint>
#include <string_view>
#include <vector>

#include "vault/records/json.hpp"
#include "vault/state/state.hpp"

namespace vault::sync {

// Takes the reply's policy, own name, left vaults, member lists (kept only
// when they verify against this account's key or a pinned contact's, keep
// the owner and are not older than one this Mac verified before), member
// devices, grants and the vault records signed by a kept list's owner. Never
// fails; what does not read or verify is skipped.
void ingest_memberships(state::UnlockedVault& v, const Json& reply);
// Whether the list keeps the vault's owner: the owner this Mac noted for the
// vault in its device file, the owner of the list kept for the vault, or
// this account for a vault it holds as its own. Lists that fail
// are refused, never offered as invitations, and their grants and vault
// records go unused.
bool owner_continues(const state::UnlockedVault& v, const vault_core::Membership& list);
// The version the vault's next member list takes: one above both the list
// held and the highest this Mac has verified.
std::uint64_t next_list_version(const state::UnlockedVault& v, std::string_view vault);
// Whether the vault is this account's own: never one shared with it by
// someone else, whatever this Mac holds of its member list now.
bool vault_owned(const state::UnlockedVault& v, std::string_view vault);
// Asks the home server for this account's own name when it is not known yet
// (it arrives with the next refresh after the account first goes there).
// Leaves the name as it is when the server does not answer.
void learn_own_name(state::UnlockedVault& v);
// The grants of grantsSeen given by others, leaving out vaults this account
// left, whose kept member list no longer names it or whose vault record says
// deleted, so a dropped vault does not come back with its old keys, and
// grants from anyone but the vault's owner.
std::vector<vault_core::vault_key::VaultKeyGrant> shared_grants_to_open(const state::UnlockedVault& v);

}  // namespace vault::sync
