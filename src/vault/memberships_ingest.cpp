/*
 * Replaces grantsSeen with the grants of this reply, so earlier ones do not accumulate.
 */
#include "vault/memberships_ingest.hpp"

#include "vault/records/sync.hpp"

namespace vault {

void ingest_memberships(UnlockedVault& v, const Json& reply) {
  v.grantsSeen = records::list_skipping<vault_core::vault_key::VaultKeyGrant>(reply, "grants");
}

}  // namespace vault
