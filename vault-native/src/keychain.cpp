/*
 * Reads, stores and deletes secrets through a replaceable keychain backend, trying the
 * data-protection store first and the legacy store second. A missing entitlement on the first
 * store sends the work on to the legacy one, while other unexpected statuses end the call as an
 * Error. A secret found only in the legacy store is also copied forward when it is read. The calls
 * share one backend slot, which set_keychain_backend() refills.
 */
#include "vault_native/keychain.hpp"

#include <fmt/format.h>

#include "backend_slot.hpp"
#include "vault_native/backends.hpp"

namespace vault_native {

namespace ks = keychain_status;

namespace {

// A function-local static, so the slot is built on first use and start-up order between source
// files does not matter.
BackendSlot<KeychainBackend>& keychain_slot() {
  static BackendSlot<KeychainBackend> slot(backends::system_keychain);
  return slot;
}

// A status with code 5 and no message becomes "Keychain: error code 5".
Error keychain_error(const KeychainStatus& status) {
  const std::string text = status.message.empty() ? fmt::format("error code {}", status.code) : status.message;
  return Error::failed("Keychain: " + text);
}

// Add, or update when the item exists: the item holds `data` afterwards.
KeychainStatus write(KeychainBackend& backend, bool data_protection, std::string_view service,
                     std::string_view account, vault_core::ByteView data) {
  KeychainStatus status = backend.add(data_protection, service, account, data);
  if (status.code == ks::kDuplicateItem) status = backend.update(data_protection, service, account, data);
  return status;
}

}  // namespace

std::shared_ptr<KeychainBackend> set_keychain_backend(std::shared_ptr<KeychainBackend> backend) {
  return keychain_slot().set(std::move(backend));
}

std::shared_ptr<KeychainBackend> keychain_backend() { return keychain_slot().get(); }

Result<bool> secret_exists(std::string_view service, std::string_view account, bool data_protection) {
  const KeychainStatus status = keychain_backend()->find(data_protection, service, account);
  if (status.ok()) return true;
  // A store this process has no entitlement for counts as not holding the item. The other store is
  // not tried here; data_protection picks the one to ask.
  if (status.code == ks::kItemNotFound || status.code == ks::kMissingEntitlement) return false;
  return fail(keychain_error(status));
}

namespace platform {

Result<std::optional<vault_core::SecureBytes>> secret_get(std::string_view service, std::string_view account) {
  // Held for the whole call, so the lookup and the move below use the same backend even if the
  // slot is refilled meanwhile.
  auto backend = keychain_backend();
  using Found = std::optional<vault_core::SecureBytes>;
  vault_core::SecureBytes data;
  const KeychainStatus first = backend->copy_data(true, service, account, data);
  if (first.ok()) return Found(std::move(data));
  if (first.code != ks::kMissingEntitlement && first.code != ks::kItemNotFound) return fail(keychain_error(first));

  vault_core::SecureBytes legacy;
  const KeychainStatus second = backend->copy_data(false, service, account, legacy);
  if (second.code == ks::kItemNotFound) return Found{};
  if (!second.ok()) return fail(keychain_error(second));
  // Only after a plain not-found: with a missing entitlement the write would meet the same
  // refusal.
  if (first.code == ks::kItemNotFound) {
    // Move the item forward; the legacy copy stays, a failed move is not an error.
    (void)write(*backend, true, service, account, legacy.view());
  }
  return Found(std::move(legacy));
}

Result<void> secret_put(std::string_view service, std::string_view account, vault_core::ByteView data) {
  auto backend = keychain_backend();
  const KeychainStatus status = write(*backend, true, service, account, data);
  if (status.ok()) return {};
  if (status.code != ks::kMissingEntitlement) return fail(keychain_error(status));
  const KeychainStatus legacy = write(*backend, false, service, account, data);
  if (legacy.ok()) return {};
  return fail(keychain_error(legacy));
}

Result<void> secret_delete(std::string_view service, std::string_view account) {
  auto backend = keychain_backend();
  const KeychainStatus first = backend->remove(true, service, account);
  if (!first.ok() && first.code != ks::kMissingEntitlement && first.code != ks::kItemNotFound) {
    return fail(keychain_error(first));
  }
  // The legacy copy has to go too, or the next secret_get() would find it and write it back to the
  // protected store.
  const KeychainStatus legacy = backend->remove(false, service, account);
  if (legacy.ok() || legacy.code == ks::kItemNotFound) return {};
  return fail(keychain_error(legacy));
}

}  // namespace platform
}  // namespace vault_native
