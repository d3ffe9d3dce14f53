#pragma once
// Where a vault is kept ("local" or sync servers by normalised address), and
// the mapping of places to the agent's server ids.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vault/state/state.hpp"
#include "vault/sync/servers.hpp"
#include "vault_core/sealed.hpp"

namespace vault::sync {

// Unicode white space trimmed, trailing "/" removed, ASCII lower-cased.
std::string normalize_server_url(std::string_view address);
// The normalised address of the unlocked vault's server in the list, or "".
std::string server_url_by_id(const state::UnlockedVault& v, const std::vector<ServerInfo>& servers);

// The vault's opened details; the defaults when they cannot be opened.
vault_core::sealed::VaultDetails vault_details(const state::UnlockedVault& v, std::string_view vault);
// The vault's place ids (never empty).
std::vector<std::string> vault_place_ids(const state::UnlockedVault& v, std::string_view vault,
                                         std::string_view default_place);
// The agent server ids that keep the vault, sorted and unique; may hold "local".
std::vector<std::string> place_server_ids(const state::UnlockedVault& v, std::string_view vault,
                                          const std::vector<ServerInfo>& servers);
std::vector<std::string> without_local(std::vector<std::string> ids);
// place_server_ids over a fresh server list, without "local".
std::vector<std::string> vault_server_ids(const state::UnlockedVault& v, std::string_view vault);
// Every server id keeping any vault of this computer, sorted.
std::vector<std::string> servers_in_use(const state::UnlockedVault& v);
// The vaults to look at: the session's keyed vaults and the device file's records.
std::set<std::string, std::less<>> known_vault_ids(const state::UnlockedVault& v);

// The places whose normalised form differs from the target.
std::vector<std::string> places_without(const std::vector<std::string>& places, std::string_view target);
bool url_differs(std::string_view target, std::string_view place);
bool url_not_in_set(std::string_view url, const std::set<std::string, std::less<>>& places);
// The agent's servers a vault can still be added to.
Json server_rows(const std::vector<ServerInfo>& servers, const std::set<std::string, std::less<>>& places);

}  // namespace vault::sync
