#pragma once
// verified.bin in the device folder: the signatures this computer verified
// (vault_core/verified.hpp), sealed under a key derived from the account
// unlock key. A file that is missing or does not open only costs the checks.
#include "vault/state/state.hpp"
#include "vault_core/verified.hpp"

namespace vault::account {

// What the file holds for the vault's account; empty when it does not open.
vault_core::verified::Set load_verified_signatures(const state::UnlockedVault& v);

// Writes the session's verified signatures of the revisions it holds; a
// failed write is logged.
void keep_verified_signatures(const state::UnlockedVault& v);

}  // namespace vault::account
