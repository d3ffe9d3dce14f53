#pragma once
// Putting this account (its public record, its computers and the first
// vault's grants) on a sync server before a vault is kept there.
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vault/records/json.hpp"
#include "vault/state/app_error.hpp"
#include "vault/state/state.hpp"
#include "vault_core/vault_key.hpp"

namespace vault::sync {

inline constexpr std::string_view kNotATelvarServer = "That is not a Telvar server.";
inline constexpr std::string_view kDifferentAccount =
    "That server already has a different Telvar Vault account for you, made on another device. To use it here, "
    "choose Join that vault instead: this Mac's vaults move into it. Or keep this vault on this Mac only.";
inline constexpr std::string_view kAccountNeedsVault = "A vault account goes to a server with at least one vault.";
inline constexpr std::string_view kTurnedOffForYou =
    "Your vaults stay on this Mac. To keep one on that server, Vault must be on for you there: an admin turns it "
    "on at /flags (Vault).";
inline constexpr std::string_view kFirstServerUnreachable =
    "Your vaults stay on this Mac. That server is not reachable right now; try again when it is.";

// Makes sure the account is on the server: true when it was put now, false
// when it was there already. A computer without a home server takes this
// server as its home and pins its unlisted own vaults to "local". Another account there is
// ErrorCode::DifferentAccount.
std::expected<bool, state::AppError> put_account_on_server(
    state::UnlockedVault& v, std::string_view server_id, const std::vector<vault_core::vault_key::VaultKeyGrant>& grants);

// The "deviceId" texts of the objects in the list, in order.
std::vector<std::string> device_ids_of_objects(const Json& list);
// This account's live vault records, in vault-id order.
std::vector<std::string> own_vault_ids(const std::map<std::string, vault_core::VaultMeta>& metas,
                                       std::string_view account);

}  // namespace vault::sync
