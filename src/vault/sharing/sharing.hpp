#pragma once
// Sharing views (member lists, invitations, directory people), pinning a
// person's keys as a contact, and the two preparations before a vault is
// shared: its signed vault record and moving the settings out of it.
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vault/records/args.hpp"
#include "vault/records/json.hpp"
#include "vault/state/state.hpp"
#include "vault_core/bytes.hpp"
#include "vault_core/membership.hpp"

namespace vault::sharing {

inline constexpr std::string_view kNoVaultKey = "No key for that vault.";
inline constexpr std::string_view kPrivateVaultName = "Private";

using Contacts = std::map<std::string, records::Contact>;

// Whether inviting people to the vault needs compared safety words.
bool vault_requires_verified(const state::UnlockedVault& v, std::string_view vault);
// One waiting invitation; none when the list's owner is not among its members.
std::optional<Json> membership_view(const state::UnlockedVault& v, std::string_view own_account,
                                    const vault_core::Membership& list);
Json invitation_rows(const state::UnlockedVault& v);
Json member_rows(std::string_view vault, const vault_core::Membership& list, const Contacts& contacts,
                 const state::UnlockedVault& v);
Json removed_rows(const std::vector<vault_core::Removed>& removed);
// One person of a directory answer; none when its "account" does not read.
std::optional<Json> account_keys_view(const Contacts& contacts, vault_core::ByteView own_sign_pub,
                                      vault_core::ByteView own_kem_pub, const Json& person);
Json directory_people_rows(const Contacts& contacts, vault_core::ByteView own_sign_pub,
                           vault_core::ByteView own_kem_pub, const Json& people);

// Trust on first use: pins the keys, or refuses changed keys unless `verified`.
std::expected<void, std::string> pin_contact_keys(state::UnlockedVault& v, std::string_view account, std::string_view name,
                                                  std::string_view email, vault_core::ByteView sign_pub,
                                                  vault_core::ByteView kem_pub, bool verified);

// Signs and publishes a vault record for a vault that has none.
std::expected<void, std::string> resign_vault_meta(state::UnlockedVault& v, std::string_view vault);
// Moves the settings item out of the vault about to be shared or deleted,
// into another vault only this account opens ("Private", made when there is
// none). The copy is saved before the old one is erased.
std::expected<void, std::string> keep_settings_private(state::UnlockedVault& v, std::string_view vault);
// The epochs of the vault's key that sealed a revision of a settings item,
// deleted ones included.
std::set<std::uint64_t> settings_epochs(const state::UnlockedVault& v, std::string_view vault);
// Before members are granted keys of a vault that once held the settings:
// when the newest key sealed a settings revision, a new epoch is started for
// this account alone (with the vault record sealed under it), and every live
// item whose newest revision is under such a key is written again under the
// newest one. The epochs members must not be granted.
std::expected<std::set<std::uint64_t>, std::string> rotate_past_settings(state::UnlockedVault& v, std::string_view vault);

}  // namespace vault::sharing
