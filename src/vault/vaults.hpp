#pragma once
// Listing, making, changing and deleting the account's vaults.
#include <expected>
#include <string>
#include <string_view>

#include "vault/agent.hpp"
#include "vault/records/args.hpp"
#include "vault/state.hpp"

namespace vault {

// {"vaults": rows in display order}.
Json list_vaults(const UnlockedVault& v);
// A new vault granted to this account at epoch 1 with its record at revision 1,
// put on its server and kept in the device file; {"id"}.
std::expected<Json, std::string> create_vault(UnlockedVault& v, const records::VaultArgs& args);
// A new record of an owned vault with the given name, kind and colour; {"id", "rev"}.
std::expected<Json, std::string> update_vault(UnlockedVault& v, std::string_view vault, const records::VaultArgs& args);
// Writes a backup, then marks the owned vault deleted on its servers and drops
// it here; {"backup": the backup's path}.
std::expected<Json, std::string> delete_vault(UnlockedVault& v, std::string_view vault, std::string_view typed_name);

}  // namespace vault
