/*
 * Works on this device's record and keys while the vault is unlocked: it lists devices, switches
 * owner unlock on or off, reads two settings, and answers a link request with sealed account
 * secrets. Every function runs its body inside with_unlocked, which supplies the UnlockedVault.
 * The two setting reads pass Activity::Unchanged, and the others pass Activity::Stamp.
 */
#include "vault/devices.hpp"

#include "vault/device_key.hpp"
#include "vault/device_store.hpp"
#include "vault/records/sync.hpp"
#include "vault/device_link.hpp"
#include "vault/state.hpp"
#include "vault/unlock.hpp"
#include "vault_core/b64.hpp"
#include "vault_native/keychain.hpp"

namespace vault {

std::expected<Json, std::string> devices_view() {
  return with_unlocked(Activity::Stamp, [](UnlockedVault& v) -> std::expected<Json, std::string> {
    Json rows = Json::array();
    for (const auto& d : v.session.devices()) rows.push_back(records::device_view_to_value(d));
    // The device's own id goes along so that the reader can tell which row is this one.
    return Json{{"devices", std::move(rows)}, {"thisDevice", v.device.deviceId}};
  });
}

std::expected<void, std::string> set_touch_id(bool enabled) {
  return with_unlocked(Activity::Stamp, [enabled](UnlockedVault& v) -> std::expected<void, std::string> {
    (void)copy_device_file_aside();
    if (enabled) {
      // Changed on a copy, so a failure leaves the record as it was.
      records::DeviceFile file = v.device;
      // A failure returns before v.device is assigned, so neither the record in memory nor the
      // saved file changes.
      if (auto on = enable_owner_unlock(file, v.keys.auk.view()); !on) return on;
      v.device = std::move(file);
      return save_device_file(v.device);
    }
    (void)vault_native::EnclaveKey::delete_key(older_unlock_key_name(v.device.deviceId));
    (void)vault_native::EnclaveKey::delete_key(owner_unlock_key_name(v.device.deviceId));
    // The key deletions above ignore their results, so a key that is already gone does not block
    // the switch. The stored data and the mode are changed together, then saved once.
    v.device.touchId.reset();
    v.device.unlock = records::UnlockMode::Password;
    return save_device_file(v.device);
  });
}

std::expected<std::optional<std::string>, std::string> read_home_server() {
  return with_unlocked(Activity::Unchanged,
                       [](UnlockedVault& v) -> std::expected<std::optional<std::string>, std::string> {
                         // The outer expected carries a failure to reach the vault, while an empty
                         // inner optional means that no home server is recorded.
                         return v.device.homeServer;
                       });
}

std::expected<bool, std::string> owner_unlock_enabled() {
  return with_unlocked(Activity::Unchanged, [](UnlockedVault& v) -> std::expected<bool, std::string> {
    return v.device.unlock == records::UnlockMode::Owner;
  });
}

std::expected<void, std::string> seal_link_answer(const vault_core::LinkRequest& request, std::string_view server_id,
                                                  std::string_view link_id) {
  return with_unlocked(Activity::Stamp, [&](UnlockedVault& v) -> std::expected<void, std::string> {
    const std::string& account = v.device.account.accountId;
    auto stored = vault_native::macos::secret_get(kSecretKeyService, account);
    // A failed lookup and a lookup that finds nothing are separate cases: the first passes on its
    // own error, the second reports that there is no key to link with.
    if (!stored) return std::unexpected(stored.error().text());
    if (!*stored) return std::unexpected(std::string(kNoSecretKeyToLink));
    const std::string_view text(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
    if (auto bad = utf8_error_text(text)) return std::unexpected(std::move(*bad));

    vault_core::LinkSecret secret;
    secret.account_id = account;
    secret.secret_key = vault_core::SecureString(text);
    std::string auk = vault_core::b64::encode(v.keys.auk.view());
    secret.auk = vault_core::SecureString(auk);
    // The encoded key sits in an ordinary string, so its bytes are wiped here. This must come
    // after secret.auk is built, or zeros would be sealed instead.
    vault_core::wipe(auk.data(), auk.size());
    auto sealed = vault_core::link::seal_answer(request, secret);
    if (!sealed) return std::unexpected(sealed.error().text());
    // Only the sealed bytes enter the frame, in base64 because JSON carries text. The link id ties
    // the answer to its request.
    const Json frame =
        link_frame("answer", Json{{"linkId", link_id}, {"sealed", vault_core::b64::encode(*sealed)}});
    if (auto sent = agent_server_request(server_id, frame); !sent) {
      return std::unexpected(link_error_text(std::move(sent.error())));
    }
    return {};
  });
}

}  // namespace vault
