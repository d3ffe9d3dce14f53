#pragma once
// Keychain secrets: generic-password items found by service and account.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vault_core/bytes.hpp"
#include "vault_core/secure.hpp"
#include "vault_native/error.hpp"

namespace vault_native {

// Status codes that decide the keychain flow.
namespace keychain_status {
inline constexpr int kSuccess = 0;
inline constexpr int kItemNotFound = -25300;
inline constexpr int kDuplicateItem = -25299;
inline constexpr int kMissingEntitlement = -34018;
inline constexpr int kNotAvailable = -25291;
}  // namespace keychain_status

// A status code with the system's description of it (empty when it has none).
struct KeychainStatus {
  int code = keychain_status::kSuccess;
  std::string message;
  bool ok() const { return code == keychain_status::kSuccess; }
};

// The platform's keychain. `data_protection` selects the data-protection
// keychain, else the legacy one.
class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;
  virtual KeychainStatus add(bool data_protection, std::string_view service, std::string_view account,
                             vault_core::ByteView data) = 0;
  virtual KeychainStatus update(bool data_protection, std::string_view service, std::string_view account,
                                vault_core::ByteView data) = 0;
  virtual KeychainStatus copy_data(bool data_protection, std::string_view service, std::string_view account,
                                   vault_core::SecureBytes& out) = 0;
  // Looks the item up without reading its data.
  virtual KeychainStatus find(bool data_protection, std::string_view service, std::string_view account) = 0;
  virtual KeychainStatus remove(bool data_protection, std::string_view service, std::string_view account) = 0;
};

// Replaces the process-wide keychain (the default is the system's); answers the old one.
std::shared_ptr<KeychainBackend> set_keychain_backend(std::shared_ptr<KeychainBackend> backend);
std::shared_ptr<KeychainBackend> keychain_backend();

// Whether the item exists (data-protection keychain when the flag is set, else legacy).
Result<bool> secret_exists(std::string_view service, std::string_view account, bool data_protection);

namespace platform {
Result<std::optional<vault_core::SecureBytes>> secret_get(std::string_view service, std::string_view account);
Result<void> secret_put(std::string_view service, std::string_view account, vault_core::ByteView data);
Result<void> secret_delete(std::string_view service, std::string_view account);
}  // namespace platform

}  // namespace vault_native
