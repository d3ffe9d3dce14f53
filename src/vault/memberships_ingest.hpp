#pragma once
// Member lists, member devices and the other sharing facts of a home-server
// state reply, kept on the unlocked record.
#include "vault/agent.hpp"
#include "vault/state.hpp"

namespace vault {

// Keeps every grant of the reply as `grantsSeen`. Member lists are not taken
// in yet.
void ingest_memberships(UnlockedVault& v, const Json& reply);

}  // namespace vault
