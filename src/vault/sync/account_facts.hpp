#pragma once
// What the account decided, kept in its settings item so that each of its
// computers holds it and no server can undo it: the owner accepted for each
// shared vault, the newest vault records (deletions among them), the revoked
// devices' signed records, and the revisions each frozen author had made.
// Read once the settings item is in, applied over what a server serves, and
// noted from what this computer verified.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vault/records/args.hpp"
#include "vault/state/state.hpp"

namespace vault::sync {

// Most revisions noted for one frozen author in one vault.
inline constexpr std::size_t kMaxFrozenNoted = 4000;

// The facts the settings item holds now (empty without one).
records::AccountFacts account_facts(const state::UnlockedVault& v);

// Logs a refusal and keeps it for the sync status (each text once).
void note_refusal(state::UnlockedVault& v, std::string line);

// `records` with the revocations in `facts` put back: a record that lacks a
// known revocation takes the known one (and is noted as refused), and a
// revoked device a server leaves out comes back, so its earlier writes stay.
std::vector<vault_core::DeviceRecord> with_known_revocations(state::UnlockedVault& v,
                                                             std::vector<vault_core::DeviceRecord> records,
                                                             const records::AccountFacts& facts, bool own);

// Applies the facts once the settings item is in: owners and versions into
// the device file's lists (a held list naming another owner is dropped),
// newer vault records into its metas (a deleted vault leaves the session),
// known revocations over the session's device records, the frozen authors'
// revisions into the session, then checks frozen authors' revisions again.
// Answers the vaults known deleted.
std::set<std::string, std::less<>> apply_account_facts(state::UnlockedVault& v);

// Notes in the settings item what this computer verified and the account had
// not noted: list owners and versions, vault records, revocations, and the
// revisions of authors frozen since. Writes the settings only on a change;
// makes a settings item only when `may_create` (a server's state was read).
void keep_account_facts(state::UnlockedVault& v, bool may_create);

// Notes one revoked record at once (the revoking computer).
void keep_revocation(state::UnlockedVault& v, const vault_core::DeviceRecord& record);

}  // namespace vault::sync
