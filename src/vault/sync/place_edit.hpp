#pragma once
// Keeping a vault this account owns in more places or fewer, the places view,
// and making sure a vault is on a server before it is shared.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/records/json.hpp"
#include "vault/state/app_error.hpp"
#include "vault/state/state.hpp"
#include "vault_core/vault_key.hpp"

namespace vault::sync {

inline constexpr std::string_view kOnlyOwnUnsharedAdd =
    "Only a vault you own and have not shared can be kept in more places. A shared vault stays on the server it is "
    "shared from.";
inline constexpr std::string_view kOnlyOwnUnsharedMove =
    "Only a vault you own and have not shared can be moved between places.";
inline constexpr std::string_view kAlreadyKeptThere = "The vault is already kept there.";
inline constexpr std::string_view kNotConnectedToServer = "This Mac is not connected to that server.";
inline constexpr std::string_view kNoPlaceNamed = "Choose a place: this Mac or a server address.";
inline constexpr std::string_view kNotKeptThere = "The vault is not kept there.";
inline constexpr std::string_view kKeepSomewhere = "A vault must be kept somewhere. Add another place first.";
inline constexpr std::string_view kHomeStays =
    "Your other computers find this vault through {}, so it stays there while the vault is kept on other servers.";
inline constexpr std::string_view kVaultKeyMissing = "A vault key is missing on this Mac.";

// One grant to `account` (with its own X-Wing key) per epoch given, in order.
std::expected<std::vector<vault_core::vault_key::VaultKeyGrant>, std::string> grant_every_epoch(
    const state::UnlockedVault& v, std::string_view vault, const std::vector<std::uint64_t>& epochs,
    std::string_view account);
// A grant to this account itself of every key epoch the session holds.
std::expected<std::vector<vault_core::vault_key::VaultKeyGrant>, std::string> self_grants(const state::UnlockedVault& v,
                                                                                        std::string_view vault);

// Keeps the vault in one more place ("local" or a server address); answers
// the number of revisions copied there.
std::expected<std::uint64_t, state::AppError> add_vault_place(state::UnlockedVault& v, std::string_view vault,
                                                              std::string_view place);
// Makes sure the vault is kept on a server before it is shared.
std::expected<void, state::AppError> share_server_for_vault(state::UnlockedVault& v, std::string_view vault,
                                                            const std::optional<std::string>& server_id,
                                                            std::string_view purpose);

// Command bodies; each takes the vault-state lock for its whole run.
std::expected<Json, std::string> places_view(std::string_view vault);
std::expected<Json, state::AppError> add_place(std::string_view vault, std::string_view place);
std::expected<Json, std::string> remove_place(std::string_view vault, std::string_view place);
std::expected<Json, std::string> sync_places_now();

}  // namespace vault::sync
