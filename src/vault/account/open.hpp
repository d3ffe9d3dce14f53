#pragma once
// Opening the vault once the account's keys are known: the device key, a new
// session, the agent's copy for this computer's server, the copies kept at the
// vault's other places; and the ingest of a state reply that refresh shares.
#include <expected>
#include <string>

#include "vault/records/device_file.hpp"
#include "vault/records/json.hpp"
#include "vault/records/sync.hpp"
#include "vault/state/agent.hpp"
#include "vault/state/state.hpp"
#include "vault/sync/place_sync.hpp"
#include "vault_core/account.hpp"
#include "vault_core/secure.hpp"

namespace vault::account {

// The record ready to install. The keys are wiped when opening fails.
// `home`, when given, is the state of this computer's server asked already
// (with agent_state(server, {0, true})); it is asked here otherwise.
std::expected<state::UnlockedVault, std::string> open_unlocked_vault(records::DeviceFile file,
                                                                     vault_core::account::Keyset keyset,
                                                                     vault_core::SecureBytes auk,
                                                                     state::AskedState* home = nullptr);
// open_unlocked_vault, then install_unlocked_vault.
std::expected<void, std::string> open_device_key_and_install(records::DeviceFile file,
                                                             vault_core::account::Keyset keyset,
                                                             vault_core::SecureBytes auk,
                                                             state::AskedState* home = nullptr);
// The state open_unlocked_vault reads first, asked now: the agent makes its
// answer while this process hashes the password.
state::AskedState ask_home_state(const records::DeviceFile& file);
// Takes a state reply into the record; problems are logged, never answered.
// With `ask`, the copies of the other places are asked once the vault
// records are in, and go there.
void ingest_agent_state(state::UnlockedVault& v, records::StateReply reply, sync::AskedCopies* ask = nullptr);
void ingest_agent_state(state::UnlockedVault& v, const Json& reply);

}  // namespace vault::account
