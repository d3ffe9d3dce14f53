/*
 * Carries a member list from the owner's check to the server and then into the local state.
 * owned_membership decides whether this account may change the vault's list, grant_key_to_members
 * seals the vault key for each member, and send_membership publishes the list with those grants.
 * Local adoption comes only after the server accepts, so a refused request leaves the session and
 * the device file as they were. The small helpers turn device records into ids and ids into the
 * last counters seen.
 */
#include "vault/sharing/member_lists.hpp"

#include "vault/sync/account_facts.hpp"
#include "vault/sync/memberships_ingest.hpp"
#include "vault/state/agent.hpp"
#include "vault/state/device_store.hpp"
#include "vault/state/server_refusal.hpp"
#include "vault/records/sync.hpp"

namespace vault::sharing {

namespace vk = vault_core::vault_key;
using vault_core::Member;
using vault_core::Membership;

// A success can still hold nothing, so callers must test the optional as well as the expected. A
// kept list settles the matter by its owner field; the session's role is asked only when no list
// is kept.
std::expected<std::optional<Membership>, std::string> owned_membership(const state::UnlockedVault& v,
                                                                       std::string_view vault) {
  if (const Membership* list = v.session().membership(vault)) {
    if (list->owner != v.session().account_public().accountId) return std::unexpected(std::string(kOnlyOwnerChangesMembers));
    // A copy, so the caller can edit it without touching the list the session holds.
    return std::optional<Membership>(*list);
  }
  if (v.session().role(vault) == vault_core::Role::Owner) return std::optional<Membership>{};
  return std::unexpected(std::string(kVaultNotHere));
}

Member self_owner_member(const state::UnlockedVault& v) {
  Member m;
  m.account = v.session().account_public().accountId;
  m.role = vault_core::Role::Owner;
  m.signPub = v.device().account.signPub;
  m.kemPub = v.device().account.kemPub;
  m.name = v.sharing().ownName;
  return m;
}

std::expected<void, std::string> send_membership(state::UnlockedVault& v, const Membership& list,
                                                 const std::vector<vk::VaultKeyGrant>& grants) {
  // A list this account's key does not verify never reaches the server.
  if (auto ok = list.verify(v.device().account.signPub); !ok) return std::unexpected(ok.error().text());
  Json values = Json::array();
  for (const auto& g : grants) values.push_back(records::vault_key_grant_to_value(g));
  auto sent = state::agent_server_request(v.server_id(), Json{{"type", "vault_membership_put"},
                                                    {"membership", records::membership_to_value(list)},
                                                    {"grants", std::move(values)}});
  if (!sent) {
    const state::AppError& text = sent.error();
    if (state::server_too_old(text)) {
      return std::unexpected(std::string(kSharingNeedsNewer));
    }
    return std::unexpected(text);
  }
  // Adoption checks the list against the same signing key again. A failure here comes after the
  // server has taken the list, so the error does not mean that nothing was sent.
  if (auto kept = v.set_membership(list, v.device().account.signPub); !kept) {
    return std::unexpected(kept.error().text());
  }
  const bool noted = v.note_member_list(list);
  // A removal or demotion freezes authors: the account notes now what they made.
  (void)v.recheck();
  sync::keep_account_facts(v, true);
  // The grants cover all the members given, but this device keeps just those addressed to its own
  // account.
  auto mine = keep_grants_for(grants, v.session().account_public().accountId);
  // With no grant for this account, the device file is written only when note_member_list returned
  // true; otherwise the call ends in success without a save.
  if (mine.empty()) return noted ? state::save_device_file(v.device()) : std::expected<void, std::string>{};
  (void)v.add_grants(mine);
  v.keep_grants(mine);
  return state::save_device_file(v.device());
}

std::expected<std::vector<vk::VaultKeyGrant>, std::string> grant_key_to_members(const std::vector<Member>& members,
                                                                              vault_core::ByteView key,
                                                                              std::string_view vault,
                                                                              std::uint64_t epoch,
                                                                              const state::UnlockedVault& v) {
  // All or nothing: the first member whose grant fails ends the call, and the grants already made
  // are dropped. An empty member list gives an empty result, not an error.
  std::vector<vk::VaultKeyGrant> out;
  for (const auto& m : members) {
    auto g = vk::grant(key, std::string(vault), epoch, m.account, m.kemPub, v.session().account_public().accountId,
                       v.session().account_keyset());
    if (!g) return std::unexpected(g.error().text());
    out.push_back(std::move(*g));
  }
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> members_last_counters(const vault_core::Session& session,
                                                                        std::string_view vault,
                                                                        const std::vector<std::string>& devices) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  // If d1 has reached 7 and d2 has no counter, the result is (d1, 7), (d2, 0). Each id given
  // yields one pair, repeated ids included.
  for (const auto& d : devices) out.emplace_back(d, session.max_counter(d, vault).value_or(0));
  return out;
}

std::vector<std::string> device_ids_of(const std::vector<vault_core::DeviceRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.deviceId);
  return out;
}

std::vector<vk::VaultKeyGrant> keep_grants_for(const std::vector<vk::VaultKeyGrant>& grants, std::string_view account) {
  std::vector<vk::VaultKeyGrant> out;
  for (const auto& g : grants) {
    if (g.account == account) out.push_back(g);
  }
  return out;
}

std::string account_id_copy(const state::UnlockedVault& v) { return v.session().account_public().accountId; }

}  // namespace vault::sharing
