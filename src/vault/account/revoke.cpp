// Revoking a device of the account on every server in use.
#include "vault/account/revoke.hpp"

#include "vault/state/agent.hpp"
#include "vault/sync/account_facts.hpp"
#include "vault/sync/places.hpp"
#include "vault/records/sync.hpp"

namespace vault::account {

vault_core::device::Counters device_last_counters(const vault_core::Session& session, std::string_view device,
                                          const std::vector<std::string>& vaults) {
  vault_core::device::Counters out;
  for (const auto& vault : vaults) out[vault] = session.max_counter(device, vault).value_or(0);
  return out;
}

std::expected<void, std::string> revoke_device(state::UnlockedVault& v, std::string_view device) {
  const vault_core::DeviceRecord* held = v.session().own_device(device);
  if (!held) return std::unexpected(std::string("That device is not registered with your account."));
  // A repeat call for a revoked device succeeds without signing or sending anything, so the time
  // and counters of the first revocation stay as they were signed.
  if (held->revokedAt) return {};
  // Worked on as a copy: the session's own record stays unrevoked until the sends below are
  // through.
  vault_core::DeviceRecord record = *held;
  record.revoke(v.session().account_keyset(), state::now_ms(),
                device_last_counters(v.session(), device, vault_core::session::session_vault_ids(v.session())));
  const Json frame{{"type", "vault_device_put"}, {"device", records::device_record_to_value(record)}};
  std::optional<std::string> other_failure;
  for (const auto& server : sync::servers_in_use(v)) {
    if (server == state::kLocalPlace) continue;
    auto sent = state::agent_server_request(server, frame);
    if (sent) continue;
    // A failure at the vault's own server ends the call before anything changes in the session.
    // Failures elsewhere are remembered, the first one only, and the loop goes on so that the
    // remaining servers still get the record.
    if (server == v.server_id()) return std::unexpected(std::move(sent.error()));
    if (!other_failure) other_failure = std::move(sent.error());
  }
  // Held here at once, and account-wide, whatever a server serves later.
  std::vector<vault_core::DeviceRecord> devices;
  for (const auto& [id, r] : v.session().own_devices()) devices.push_back(id == record.deviceId ? record : r);
  // Records the session holds as problems are listed too, so that the list given to set_devices
  // covers both groups and not only the accepted ones.
  for (const auto& [id, bad] : v.session().device_problems()) devices.push_back(bad.first);
  v.set_devices(std::move(devices));
  (void)v.recheck();
  sync::keep_revocation(v, record);
  // By this point the revocation is already held here, so this error reports servers left behind,
  // not a revocation undone.
  if (other_failure) {
    return std::unexpected("Removed on your main server, but not yet on every other server: " + *other_failure +
                           ". Try again when they are reachable.");
  }
  return {};
}

std::expected<void, std::string> revoke_other_device(std::string_view device) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<void, std::string> {
    if (device == v.device().deviceId) return std::unexpected(std::string("To remove this Mac, use Forget this Mac."));
    return revoke_device(v, device);
  });
}

}  // namespace vault::account
