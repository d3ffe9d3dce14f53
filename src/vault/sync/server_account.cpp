/*
 * Puts the account on a sync server and, for a computer without a home server, makes that server
 * its home. put_account_on_server checks the id, notes whether a home was set and leaves the work
 * to put_account. That reads the server's state, sends the account if none is there, then sends
 * the computers the server does not list. Only the first server leads on to new vault records and
 * a write of the device file, and only then are errors reworded.
 */
#include "vault/sync/server_account.hpp"

#include <limits>
#include <set>

#include "vault/state/agent.hpp"
#include "vault/state/device_store.hpp"
#include "vault/sync/places.hpp"
#include "vault/records/sync.hpp"

namespace vault::sync {
namespace {

namespace vk = vault_core::vault_key;

// Both unreachable codes get the same text, since either way the vaults stay here and a later try
// may work. Other errors, such as DifferentAccount, pass through unchanged.
state::AppError map_first_server_error(state::AppError e) {
  if (e.code == state::ErrorCode::ServerTurnedOff) return std::string(kTurnedOffForYou);
  if (e.code == state::ErrorCode::ServerUnreachable || e.code == state::ErrorCode::AgentUnreachable) {
    return std::string(kFirstServerUnreachable);
  }
  return e;
}

std::expected<bool, state::AppError> put_account(state::UnlockedVault& v, std::string_view server_id,
                                                 const std::vector<vk::VaultKeyGrant>& grants, bool had_home) {
  auto state = state::agent_state(server_id, {std::numeric_limits<std::uint64_t>::max(), true}).read(state::kStateValues);
  if (!state) return std::unexpected(std::move(state.error()));

  bool put_now = false;
  if (auto id = records::read_state_members(state->rest).account_id) {
    // Compared before anything is sent, so a server holding another account gets neither this
    // account nor its computers.
    if (*id != v.session().account_public().accountId) {
      return std::unexpected<state::AppError>(std::in_place, state::ErrorCode::DifferentAccount, std::string(kDifferentAccount));
    }
  } else {
    // Grants matter only when the account is new to the server; with the account already there an
    // empty list is fine.
    if (grants.empty()) return std::unexpected(std::string(kAccountNeedsVault));
    Json list = Json::array();
    for (const auto& g : grants) list.push_back(records::vault_key_grant_to_value(g));
    auto sent = state::agent_server_request(server_id, Json{{"type", "vault_account_put"},
                                                     {"account", records::account_public_to_value(v.device().account)},
                                                     {"device", records::device_record_to_value(v.device().record)},
                                                     {"grants", std::move(list)}});
    if (!sent) return std::unexpected(std::move(sent.error()));
    put_now = true;
  }

  // Computers the server already lists are not sent again. With d1 listed and d1, d2 in the
  // session, only d2 goes out.
  std::set<std::string> listed;
  if (auto devices = state->rest.find("devices"); devices != state->rest.end()) {
    for (auto& id : device_ids_of_objects(*devices)) listed.insert(std::move(id));
  }
  for (const auto& row : v.session().devices()) {
    // The account request above already carried this computer's record, and the state read before
    // it cannot list it yet.
    if (put_now && row.deviceId == v.device().deviceId) continue;
    if (listed.contains(row.deviceId)) continue;
    const vault_core::DeviceRecord* own = v.session().own_device(row.deviceId);
    if (!own) continue;
    auto sent = state::agent_server_request(
        server_id, Json{{"type", "vault_device_put"}, {"device", records::device_record_to_value(*own)}});
    if (!sent) return std::unexpected(std::move(sent.error()));
    listed.insert(row.deviceId);
  }
  if (had_home) return put_now;

  // The first server: unlisted own vaults stay where they are, at "local".
  const std::string account = v.session().account_public().accountId;
  // The ids are a copy, so the loop holds no iterator into metas while keep_vault_meta runs.
  for (const auto& id : own_vault_ids(v.device().metas, account)) {
    auto details = vault_details(v, id);
    // Absent and empty places both count as unlisted; a vault with a place keeps its record as it
    // is.
    if (details.places && !details.places->empty()) continue;
    auto key = v.session().vault_key(id);
    if (!key) continue;
    const auto& old = v.device().metas.at(id);
    details.places = std::vector<std::string>{std::string(state::kLocalPlace)};
    // The changed places need a newly signed record one revision up, so rev 4 becomes 5, with the
    // name kept. Without the vault's key it cannot be made, hence the skip above.
    auto meta = vk::sign_meta(id, old.rev + 1, old.name, false, key->first, key->second.view(), details, account,
                              v.session().account_keyset());
    if (!meta) return std::unexpected(meta.error().text());
    v.keep_vault_meta(std::move(*meta));
  }
  // Set after the server calls, so an error from one of them leaves the next try still counting as
  // the first server. The save below then writes the new records and the home together.
  v.set_home_server(server_id);
  if (auto saved = state::save_device_file(v.device()); !saved) return std::unexpected(std::move(saved.error()));
  return put_now;
}

}  // namespace

std::vector<std::string> device_ids_of_objects(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  // Entries of the wrong shape are passed over: [{"deviceId": "d1"}, 7, {"deviceId": 3}] gives
  // just "d1".
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    auto id = e.find("deviceId");
    if (id != e.end() && id->is_string()) out.push_back(id->get<std::string>());
  }
  return out;
}

std::vector<std::string> own_vault_ids(const std::map<std::string, vault_core::VaultMeta>& metas,
                                       std::string_view account) {
  std::vector<std::string> out;
  for (const auto& [id, meta] : metas) {
    if (meta.by == account && !meta.deleted) out.push_back(id);
  }
  return out;
}

std::expected<bool, state::AppError> put_account_on_server(state::UnlockedVault& v, std::string_view server_id,
                                                       const std::vector<vk::VaultKeyGrant>& grants) {
  if (server_id.empty() || server_id == state::kLocalPlace) return std::unexpected(std::string(kNotATelvarServer));
  // Read before put_account, which may set the home server itself; asked afterwards, it could no
  // longer tell the first server from a later one.
  const bool had_home = v.device().homeServer.has_value();
  auto result = put_account(v, server_id, grants, had_home);
  if (!result && !had_home) return std::unexpected(map_first_server_error(std::move(result.error())));
  if (!result) return std::unexpected(std::move(result.error()));
  return *result;
}

}  // namespace vault::sync
