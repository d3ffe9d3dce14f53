#pragma once
// This computer's device signing key (a platform key, or a software key sealed
// under the account unlock key in device.json) and the owner-unlock key.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vault/records/device_file.hpp"
#include "vault_core/bytes.hpp"
#include "vault_core/device.hpp"
#include "vault_native/backends.hpp"
#include "vault_native/enclave.hpp"

namespace vault::state {

// Key names in the platform key store; {} is the device id.
std::string device_sign_key_name(std::string_view device_id);   // "com.telvar.vault.{}.sign"
std::string owner_unlock_key_name(std::string_view device_id);  // "com.telvar.vault.{}.owner"
std::string older_unlock_key_name(std::string_view device_id);  // "com.telvar.vault.{}.unlock"

// Chooses the platform key store once, at start. Owner keys are kept only by
// the key service on the system bus (`bus_address`; tests pass a private one),
// used when it is installed and `key_service` allows it; without it owner unlock is not offered. Owner keys
// an earlier version kept in the TPM itself are removed; its device signing
// keys there are still read, from the TPM on `tcti` (or the configured one).
// Answers whether the key service was chosen.
bool choose_platform_key_store(const std::optional<std::string>& tcti, bool key_service = true,
                               const std::string& bus_address = std::string(vault_native::backends::kSystemBusAddress));

// What the platform's key store can do: asked once per process, on first need.
vault_native::platform::Capabilities enclave_capabilities();
bool enclave_can_keep();
// Forgets the kept answer so the next need asks again (tests swap key stores).
void reset_enclave_capabilities();

// The device key opened for one unlocked session; the signer of every revision
// this computer writes.
class OpenedDeviceKey final : public vault_core::DeviceSigner {
 public:
  struct Platform {
    std::string deviceId;
    vault_native::EnclaveKey key;
  };

  explicit OpenedDeviceKey(vault_core::SoftwareDeviceKey key) : form_(std::move(key)) {}
  explicit OpenedDeviceKey(Platform key) : form_(std::move(key)) {}
  OpenedDeviceKey(OpenedDeviceKey&&) noexcept = default;
  OpenedDeviceKey& operator=(OpenedDeviceKey&&) noexcept = default;

  bool is_software() const { return std::holds_alternative<vault_core::SoftwareDeviceKey>(form_); }

  std::string device_id() const override;
  // A platform signing failure is Invalid with the native error's text.
  vault_core::Result<vault_core::Bytes> sign(vault_core::ByteView message) override;
  // The software key's; none for a platform key.
  const vault_core::Bytes* held_public_key() const override;
  // The software key signs on any thread; a platform key one signature at a time.
  bool signs_concurrently() const override { return is_software(); }

 private:
  std::variant<vault_core::SoftwareDeviceKey, Platform> form_;
};

struct NewDeviceKey {
  records::KeyForm form;
  OpenedDeviceKey key;
  vault_core::Bytes publicKey;  // SEC1
};

// A new device key: a software key sealed under a subkey of the unlock key.
// The platform's key store keeps only keys that need the person (owner
// unlock), so losing it (a cleared or replaced TPM) costs only owner unlock.
std::expected<NewDeviceKey, std::string> create_device_key(std::string_view device_id, vault_core::ByteView auk,
                                                           std::string_view account_id);

// Deletes this device id's platform signing key wherever it is kept.
void delete_device_sign_key(std::string_view device_id);

// Opens the device file's key form with the account unlock key.
std::expected<OpenedDeviceKey, std::string> open_device_key(const records::DeviceFile& file,
                                                            vault_core::ByteView auk);

// The associated data of a sealed software key.
vault_core::Bytes device_key_associated_data(std::string_view device_id);

// Turns on owner unlock: a new owner key, the unlock key encrypted to it in
// "touchId", unlock mode "owner". The caller saves the file.
std::expected<void, std::string> enable_owner_unlock(records::DeviceFile& file, vault_core::ByteView auk);

// No key service keeps owner keys here.
inline constexpr std::string_view kKeyServiceNotInstalled =
    "Owner unlock needs Telvar Vault's key service, which is not installed on this computer yet. Install it with "
    "scripts/install-key-service.sh (after building the app), then turn owner unlock on; until then, unlock with "
    "your recovery phrase.";

// Why owner unlock cannot be turned on or used here: no key service, or what
// the key service answered (no TPM, a locked-out TPM, …).
std::string owner_unlock_unavailable(std::string_view without_service);

}  // namespace vault::state
