#include "vault/account/devices.hpp"

#include "vault/state/device_key.hpp"
#include "vault/state/device_store.hpp"
#include "vault/records/sync.hpp"
#include "vault/state/state.hpp"
#include "vault/account/unlock.hpp"

namespace vault {

std::expected<Json, std::string> devices_view() {
  return with_unlocked(Activity::Stamp, [](UnlockedVault& v) -> std::expected<Json, std::string> {
    Json rows = Json::array();
    for (const auto& d : v.session.devices()) rows.push_back(records::device_view_to_value(d));
    return Json{{"devices", std::move(rows)}, {"thisDevice", v.device.deviceId}};
  });
}

std::expected<void, std::string> set_touch_id(bool enabled) {
  return with_unlocked(Activity::Stamp, [enabled](UnlockedVault& v) -> std::expected<void, std::string> {
    (void)copy_device_file_aside();
    if (enabled) {
      // Changed on a copy, so a failure leaves the record as it was.
      records::DeviceFile file = v.device;
      if (auto on = enable_owner_unlock(file, v.keys.auk.view()); !on) return on;
      v.device = std::move(file);
      return save_device_file(v.device);
    }
    (void)vault_native::EnclaveKey::delete_key(older_unlock_key_name(v.device.deviceId));
    (void)vault_native::EnclaveKey::delete_key(owner_unlock_key_name(v.device.deviceId));
    v.device.touchId.reset();
    v.device.unlock = records::UnlockMode::Password;
    return save_device_file(v.device);
  });
}

std::expected<std::optional<std::string>, std::string> read_home_server() {
  return with_unlocked(Activity::Unchanged,
                       [](UnlockedVault& v) -> std::expected<std::optional<std::string>, std::string> {
                         return v.device.homeServer;
                       });
}

std::expected<bool, std::string> owner_unlock_enabled() {
  return with_unlocked(Activity::Unchanged, [](UnlockedVault& v) -> std::expected<bool, std::string> {
    return v.device.unlock == records::UnlockMode::Owner;
  });
}

}  // namespace vault
