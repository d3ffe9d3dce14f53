/*
 * Answers what the unlocked vault knows of its devices and switches owner unlock, through
 * callbacks handed to state::with_unlocked. Listing the devices and switching owner unlock pass
 * Activity::Stamp, the two plain reads Activity::Unchanged. The last two functions form a pair:
 * state_lacks_device judges a server's raw answer, and resend_device_record sends the record that
 * was missing. Opening a vault judges first, while the answer is whole, and sends once the answer
 * has been taken in.
 */
#include "vault/account/devices.hpp"

#include <algorithm>

#include "vault/state/agent.hpp"
#include "vault/state/device_key.hpp"
#include "vault/state/log.hpp"
#include "vault/state/device_store.hpp"
#include "vault/records/sync.hpp"
#include "vault/state/state.hpp"
#include "vault/account/unlock.hpp"

namespace vault::account {

std::expected<Json, std::string> devices_view() {
  return state::with_unlocked(state::Activity::Stamp, [](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    Json rows = Json::array();
    for (const auto& d : v.session().devices()) rows.push_back(records::device_view_to_value(d));
    return Json{{"devices", std::move(rows)}, {"thisDevice", v.device().deviceId}};
  });
}

std::expected<void, std::string> set_touch_id(bool enabled) {
  return state::with_unlocked(state::Activity::Stamp, [enabled](state::UnlockedVault& v) -> std::expected<void, std::string> {
    (void)state::copy_device_file_aside();
    if (enabled) {
      // Changed on a copy, so a failure leaves the record as it was.
      records::DeviceFile file = v.device();
      if (auto on = state::enable_owner_unlock(file, v.keys().auk.view()); !on) return on;
      // Only touchId is taken from the copy; whatever else changed in it is dropped with it.
      v.set_owner_unlock(std::move(file.touchId));
      return state::save_device_file(v.device());
    }
    (void)vault_native::EnclaveKey::delete_key(state::older_unlock_key_name(v.device().deviceId));
    (void)vault_native::EnclaveKey::delete_key(state::owner_unlock_key_name(v.device().deviceId));
    // Both deletes above are best effort: their results are dropped, so a key that is already gone
    // does not keep the setting from being cleared and saved.
    v.set_owner_unlock(std::nullopt);
    return state::save_device_file(v.device());
  });
}

std::expected<std::optional<std::string>, std::string> read_home_server() {
  return state::with_unlocked(state::Activity::Unchanged,
                              [](state::UnlockedVault& v) -> std::expected<std::optional<std::string>, std::string> {
                                return v.device().homeServer;
                              });
}

std::expected<bool, std::string> owner_unlock_enabled() {
  return state::with_unlocked(state::Activity::Unchanged, [](state::UnlockedVault& v) -> std::expected<bool, std::string> {
    return v.device().unlock == records::UnlockMode::Owner;
  });
}

// An answer that is not an object, or names no account or another one, gives false, so silence
// about the account never counts as a missing device. With the right account and devices A and B
// listed, asking for C gives true and for B false; an empty list gives true.
bool state_lacks_device(const Json& state, std::string_view account, std::string_view device_id) {
  if (!state.is_object()) return false;
  auto acct = state.find("account");
  if (acct == state.end() || !acct->is_object()) return false;
  auto id = acct->find("accountId");
  if (id == acct->end() || !id->is_string() || id->get_ref<const std::string&>() != account) return false;
  const auto devices = records::list_skipping<vault_core::DeviceRecord>(state, "devices");
  return std::none_of(devices.begin(), devices.end(), [&](const auto& d) { return d.deviceId == device_id; });
}

bool resend_device_record(const state::UnlockedVault& v) {
  if (!v.device().homeServer) return false;
  // The frame and the server name are held as own values, so the send does not read the vault's
  // record while the lock may be released.
  const Json frame = {{"type", "vault_device_put"}, {"device", records::device_record_to_value(v.device().record)}};
  // Sent with the state lock released when the caller's lock allows it.
  const std::string home = *v.device().homeServer;
  if (auto sent = state::outside_state_lock(v, [&] { return state::agent_server_send(home, frame); }); !sent) {
    state::log_line("[vault] the home server still lacks this computer's device record: " + sent.error().text);
    return false;
  }
  state::log_line("[vault] sent this computer's device record to the home server again");
  return true;
}

}  // namespace vault::account
