#pragma once
// The sharing command bodies: inviting, leaving, accepting, pinning, roles,
// removing with a new key epoch, compared safety words, and the member and
// invitation views. Each takes the vault-state lock for its whole run.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vault/records/args.hpp"
#include "vault/records/json.hpp"
#include "vault/state/app_error.hpp"
#include "vault/sharing/sharing.hpp"

namespace vault::sharing {

inline constexpr std::string_view kKeepOnServerToShare =
    "Keep this vault on a Telvar server first (Sync & sharing). Then you can share it with people there.";

std::expected<Json, state::AppError> invite_members(std::string_view vault, const std::vector<records::Invitee>& people);
std::expected<Json, std::string> leave_vault(std::string_view vault);
std::expected<Json, std::string> accept_invitation(std::string_view vault, bool verified);
std::expected<Json, std::string> pin_contact(const vault_core::account::AccountPublic& account, std::string_view name,
                                             std::string_view email, bool verified);
std::expected<Json, std::string> set_member_role(std::string_view vault, std::string_view account,
                                                 vault_core::Role role);
std::expected<Json, std::string> remove_member(std::string_view vault, std::string_view account);
std::expected<Json, std::string> set_require_verified(std::string_view vault, bool on);
std::expected<Json, std::string> members_view(std::string_view vault);
std::expected<Json, std::string> invitations_view();

// What a directory lookup needs, copied out under the lock.
struct DirectoryContext {
  std::string serverId;
  Contacts contacts;
  vault_core::Bytes signPub;
  vault_core::Bytes kemPub;
};
std::expected<DirectoryContext, std::string> directory_context();
// The server's directory through the agent, without the lock: {"people": rows}.
std::expected<Json, std::string> directory_lookup(const DirectoryContext& context, const std::string& query);

}  // namespace vault::sharing
