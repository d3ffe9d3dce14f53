#pragma once
// Member lists, member devices and the other sharing facts of a home-server
// state reply, kept on the unlocked record.
#include <vector>

#include "vault/state/agent.hpp"
#include "vault/state/state.hpp"

namespace vault {

// Takes the reply's policy, own name, left vaults, member lists (kept only
// when they verify against this account's key or a pinned contact's), member
// devices, grants and the vault records signed by a kept list's owner. Never
// fails; what does not read or verify is skipped.
void ingest_memberships(UnlockedVault& v, const Json& reply);
// Asks the home server for this account's own name when it is not known yet
// (it arrives with the next refresh after the account first goes there).
// Leaves the name as it is when the server does not answer.
void learn_own_name(UnlockedVault& v);
// The grants of grantsSeen given by others, leaving out vaults this account
// left or whose kept member list no longer names it, so a dropped vault
// does not come back with its old keys.
std::vector<vault_core::vault_key::VaultKeyGrant> shared_grants_to_open(const UnlockedVault& v);

}  // namespace vault
