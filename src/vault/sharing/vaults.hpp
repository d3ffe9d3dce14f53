#pragma once
// Listing, making, changing and deleting the account's vaults.
#include <expected>
#include <string>
#include <string_view>

#include "vault/records/args.hpp"
#include "vault/records/json.hpp"
#include "vault/state/state.hpp"
#include "vault_core/sealed.hpp"

namespace vault::sharing {

// {"vaults": rows in display order}.
Json list_vaults(const state::UnlockedVault& v);
// A new vault granted to this account at epoch 1 with its record at revision 1
// (`name`, `details`), put on its server and kept in the device file; its id.
std::expected<std::string, std::string> add_own_vault(state::UnlockedVault& v, const std::string& name,
                                                       const vault_core::sealed::VaultDetails& details);
// add_own_vault with the arguments' name, kind (Personal unless given) and colour; {"id"}.
std::expected<Json, std::string> create_vault(state::UnlockedVault& v, const records::VaultArgs& args);
// A new record of an owned vault with the given name, kind and colour; {"id", "rev"}.
std::expected<Json, std::string> update_vault(state::UnlockedVault& v, std::string_view vault, const records::VaultArgs& args);
// Writes a backup, then marks the owned vault deleted on its servers and drops
// it here; {"backup": the backup's path}.
std::expected<Json, std::string> delete_vault(state::UnlockedVault& v, std::string_view vault, std::string_view typed_name);

// The same for the vault commands, under the state lock; "The vault is
// locked." when locked. All but the list mark the time of last use.
std::expected<Json, std::string> list_vaults();
std::expected<Json, std::string> create_vault(const records::VaultArgs& args);
std::expected<Json, std::string> update_vault(std::string_view vault, const records::VaultArgs& args);
std::expected<Json, std::string> delete_vault(std::string_view vault, std::string_view typed_name);

}  // namespace vault::sharing
