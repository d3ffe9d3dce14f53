#pragma once
// The owner's steps of every member-list change: the list the owner may
// change, key grants to members, counters kept for demoted and removed
// people, and publishing a signed list before adopting it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault/state/state.hpp"
#include "vault_core/membership.hpp"
#include "vault_core/vault_key.hpp"

namespace vault::sharing {

inline constexpr std::string_view kOnlyOwnerChangesMembers = "Only the vault's owner can change who is in it.";
inline constexpr std::string_view kVaultNotHere = "That vault is not on this Mac.";
inline constexpr std::string_view kSharingNeedsNewer = "Sharing needs a newer Telvar on this Mac and on the server.";

// The kept list when this account owns it; none for an own vault not shared yet.
std::expected<std::optional<vault_core::Membership>, std::string> owned_membership(const state::UnlockedVault& v,
                                                                                   std::string_view vault);
// This account as the owner entry of a first list.
vault_core::Member self_owner_member(const state::UnlockedVault& v);
// Checks the list against this account's key, sends it with its grants to the
// home server, then adopts it and keeps the grants addressed to this account.
std::expected<void, std::string> send_membership(state::UnlockedVault& v, const vault_core::Membership& list,
                                                 const std::vector<vault_core::vault_key::VaultKeyGrant>& grants);
std::expected<std::vector<vault_core::vault_key::VaultKeyGrant>, std::string> grant_key_to_members(
    const std::vector<vault_core::Member>& members, vault_core::ByteView key, std::string_view vault,
    std::uint64_t epoch, const state::UnlockedVault& v);
// (device id, highest counter seen in the vault, 0 when none), in the ids' order.
std::vector<std::pair<std::string, std::uint64_t>> members_last_counters(const vault_core::Session& session,
                                                                        std::string_view vault,
                                                                        const std::vector<std::string>& devices);
std::vector<std::string> device_ids_of(const std::vector<vault_core::DeviceRecord>& records);
std::vector<vault_core::vault_key::VaultKeyGrant> keep_grants_for(
    const std::vector<vault_core::vault_key::VaultKeyGrant>& grants, std::string_view account);
std::string account_id_copy(const state::UnlockedVault& v);

}  // namespace vault::sharing
