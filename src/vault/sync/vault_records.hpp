#pragma once
// Signed vault records on the servers that keep each vault, their ingest, and
// the one order of the vault list.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault/records/json.hpp"
#include "vault/state/state.hpp"
#include "vault_core/sealed.hpp"
#include "vault_core/vault_key.hpp"

namespace vault::sync {

struct VaultRow {
  std::string id;
  std::string name;
  vault_core::sealed::VaultDetails details;
};

// Sends "vault_vault_put" with the record and grants to every server keeping
// the vault, stopping at the first failure; `taken`, when given, gets how many
// servers took it.
std::expected<void, std::string> put_vault_record(state::UnlockedVault& v, const vault_core::VaultMeta& meta,
                                                  const std::vector<vault_core::vault_key::VaultKeyGrant>& grants,
                                                  std::size_t* taken = nullptr);
// Pending grants for one server id.
using PendingGrants = std::vector<std::pair<std::string, std::vector<vault_core::vault_key::VaultKeyGrant>>>;
// Re-signs the vault's record with a new list of places, sends it to the
// servers of that list and writes the device file.
std::expected<void, std::string> put_vault_on_server(state::UnlockedVault& v, std::string_view vault,
                                                     const std::vector<std::string>& places,
                                                     const PendingGrants& pending);
// Takes this account's verified vault records (higher rev wins) and name
// records from a state answer; answers the ids of vaults marked deleted.
std::set<std::string, std::less<>> ingest_vault_records(state::UnlockedVault& v, const Json& answer);

VaultRow vault_row(const state::UnlockedVault& v, std::string_view vault);
std::vector<VaultRow> collect_vault_rows(const std::vector<std::string>& ids, const state::UnlockedVault& v,
                                         const std::set<std::string, std::less<>>& granted);
std::vector<VaultRow> vault_rows(const state::UnlockedVault& v);
const VaultRow* find_vault_record(const std::vector<VaultRow>& rows, std::string_view vault);
// {"people", "role", "owner"} of a shared vault, else null.
Json vault_sharing_summary(const state::UnlockedVault& v, std::string_view vault);
Json vault_row_value(const state::UnlockedVault& v, const VaultRow& row);
Json vaults_view(const state::UnlockedVault& v);
std::optional<std::string> default_vault_id(const state::UnlockedVault& v);

}  // namespace vault::sync
