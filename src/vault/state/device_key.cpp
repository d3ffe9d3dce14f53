/*
 * Makes, seals, opens and deletes the key this computer signs with, and sets up the owner key that
 * can unlock the vault. choose_platform_key_store runs first and decides which stores the rest
 * consult; its results live in statics guarded by one mutex. create_device_key seals a new
 * software key under a subkey of the account unlock key, and open_device_key reverses that or
 * loads a platform key, whichever form the device file names. Both give an OpenedDeviceKey, which
 * hides the difference from signers.
 */
#include "vault/state/device_key.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "vault/state/data_dirs.hpp"
#include "vault/state/log.hpp"
#include "vault_core/aead.hpp"
#include "vault_core/b64.hpp"
#include "vault_core/canon.hpp"
#include "vault_core/random.hpp"
#include "vault_core/secure.hpp"
#include "vault_native/backends.hpp"

namespace vault::state {
namespace {

using vault_core::Bytes;
using vault_core::ByteView;
using vault_native::EnclaveAccess;
using vault_native::EnclaveKey;

// Starts the associated data of a sealed key, so changing it would leave device files already
// written unopenable.
constexpr std::string_view kDeviceKeyLabel = "telvar-vault/v1/device-key";
constexpr std::string_view kDeviceKeyCannotOpen = "This Mac's device key could not be opened.";
constexpr std::string_view kDeviceKeyMissing =
    "This Mac's device key is missing from the Secure Enclave. Forget this Mac and set it up again.";

// Guards both caps_answer and older_signing_keys. It is not recursive, so code holding it must not
// call enclave_capabilities or older_signing_store.
std::mutex& caps_mutex() {
  static std::mutex m;
  return m;
}

std::optional<vault_native::platform::Capabilities>& caps_answer() {
  static std::optional<vault_native::platform::Capabilities> a;
  return a;
}

// The TPM's key files of an earlier version's device signing keys, when any are left.
std::shared_ptr<vault_native::EnclaveBackend>& older_signing_keys() {
  static std::shared_ptr<vault_native::EnclaveBackend> keys;
  return keys;
}

// Hands out a copy of the pointer, so callers use the older store without holding the lock, and it
// outlives a replacement meanwhile.
std::shared_ptr<vault_native::EnclaveBackend> older_signing_store() {
  std::lock_guard lock(caps_mutex());
  return older_signing_keys();
}

// The account id goes into the derivation, so sealing and opening must pass the same one.
vault_core::SecureBytes sealing_key(ByteView auk, std::string_view account_id) {
  return vault_core::account::auk_subkey(auk, vault_core::as_bytes(account_id), "device-key");
}

std::string with_id(std::string_view prefix, std::string_view id, std::string_view suffix) {
  std::string s(prefix);
  s += id;
  s += suffix;
  return s;
}

}  // namespace

// For the id "ab12" this gives "com.telvar.vault.ab12.sign"; stored keys are looked up by this
// name, so its spelling must stay.
std::string device_sign_key_name(std::string_view id) { return with_id("com.telvar.vault.", id, ".sign"); }
std::string owner_unlock_key_name(std::string_view id) { return with_id("com.telvar.vault.", id, ".owner"); }
std::string older_unlock_key_name(std::string_view id) { return with_id("com.telvar.vault.", id, ".unlock"); }

// The clean-up and the search for older signing keys come first, and happen even when false is
// answered, so an older device key can still sign without the key service.
bool choose_platform_key_store(const std::optional<std::string>& tcti, bool key_service,
                               const std::string& bus_address) {
  auto base = app_support_dir();
  if (base) {
    // Owner keys an earlier version kept in the TPM itself have an empty
    // authorization: any process of the user could use them with the file.
    // They go; the recovery words open the vault, and make owner unlock anew
    // through the key service.
    const std::filesystem::path folder = *base / "vault" / "mac";
    if (const auto n = vault_native::backends::remove_tpm_key_files(folder); n > 0) {
      log_line("[vault] removed " + std::to_string(n) + " owner keys of the TPM; only the key service keeps them");
    }
    // A device signing key an earlier version made in the TPM keeps signing
    // while that TPM answers.
    std::shared_ptr<vault_native::EnclaveBackend> older;
    if (vault_native::backends::tpm_key_files_in(folder)) {
      // tpm2-tss writes its own lines to standard error; every failure is answered here.
      ::setenv("TSS2_LOG", "all+none", 0);
      older = vault_native::backends::tpm_signing_keys(tcti ? *tcti : vault_native::backends::configured_tcti(),
                                                       folder);
    }
    // This scope must close before reset_enclave_capabilities below, which locks the same mutex.
    std::lock_guard lock(caps_mutex());
    older_signing_keys() = std::move(older);
  }
  // Owner keys only through the key service: without it, owner unlock is not offered.
  if (!key_service || !vault_native::backends::key_service_present(bus_address)) return false;
  vault_native::set_enclave_backend(vault_native::backends::key_service_store(bus_address));
  // Dropped after the new store is in place; the other way round, a caller in between could keep
  // the old store's answer.
  reset_enclave_capabilities();
  return true;
}

// The lock is held while the platform is asked, so callers arriving together share one query and
// the later ones wait for it.
vault_native::platform::Capabilities enclave_capabilities() {
  std::lock_guard lock(caps_mutex());
  if (!caps_answer()) caps_answer() = vault_native::platform::capabilities();
  return *caps_answer();
}

bool enclave_can_keep() { return enclave_capabilities().can_keep; }

void reset_enclave_capabilities() {
  std::lock_guard lock(caps_mutex());
  caps_answer().reset();
}

std::string OpenedDeviceKey::device_id() const {
  if (auto* soft = std::get_if<vault_core::SoftwareDeviceKey>(&form_)) return soft->device_id();
  return std::get<Platform>(form_).deviceId;
}

vault_core::Result<Bytes> OpenedDeviceKey::sign(ByteView message) {
  if (auto* soft = std::get_if<vault_core::SoftwareDeviceKey>(&form_)) return soft->sign(message);
  // Native errors become Invalid here, so callers see one error type for both kinds of key.
  auto signature = std::get<Platform>(form_).key.sign(message);
  if (!signature) return vault_core::error::fail(vault_core::Error::invalid(signature.error().text()));
  return std::move(*signature);
}

const Bytes* OpenedDeviceKey::held_public_key() const {
  const auto* soft = std::get_if<vault_core::SoftwareDeviceKey>(&form_);
  return soft ? soft->held_public_key() : nullptr;
}

// Binds the sealed bytes to the device id: a sealed key copied into a file with another id fails
// to open.
Bytes device_key_associated_data(std::string_view device_id) {
  return vault_core::Canon::make(kDeviceKeyLabel).text(device_id).finish();
}

std::expected<NewDeviceKey, std::string> create_device_key(std::string_view device_id, ByteView auk,
                                                           std::string_view account_id) {
  auto key = vault_core::SoftwareDeviceKey::generate(std::string(device_id));
  if (!key) return std::unexpected(key.error().text());
  vault_core::SecureBytes seal_key = sealing_key(auk, account_id);
  auto nonce = vault_core::random::bytes(vault_core::aead::kNonceLen);
  if (!nonce) return std::unexpected(vault_core::Error::no_random().text());
  Bytes sealed = vault_core::aead::seal_with_nonce(seal_key.view(), nonce->view(), key->secret_bytes().view(),
                                                   device_key_associated_data(device_id));
  records::KeyForm form{records::KeyForm::Kind::Software, vault_core::b64::encode(sealed)};
  Bytes pub = key->public_key();
  return NewDeviceKey{std::move(form), OpenedDeviceKey(std::move(*key)), std::move(pub)};
}

std::expected<OpenedDeviceKey, std::string> open_device_key(const records::DeviceFile& file, ByteView auk) {
  if (file.key.kind == records::KeyForm::Kind::Enclave) {
    const std::string name = device_sign_key_name(file.deviceId);
    // The older TPM store is asked first. A failed lookup ends the call, so that a TPM in trouble
    // is not reported as a missing key; an empty answer goes on to the current key store.
    if (auto older = older_signing_store()) {
      auto kept = older->find(name, std::nullopt);
      if (!kept) return std::unexpected(kept.error().text());
      if (*kept) return OpenedDeviceKey(OpenedDeviceKey::Platform{file.deviceId, EnclaveKey(std::move(**kept))});
    }
    auto found = EnclaveKey::load_with(name);
    if (!found) return std::unexpected(found.error().text());
    if (!*found) return std::unexpected(std::string(kDeviceKeyMissing));
    return OpenedDeviceKey(OpenedDeviceKey::Platform{file.deviceId, std::move(**found)});
  }
  vault_core::SecureBytes seal_key = sealing_key(auk, file.account.accountId);
  auto sealed = vault_core::b64::decode(file.key.sealed);
  if (!sealed) return std::unexpected(sealed.error().text());
  if (sealed->size() < vault_core::aead::kOverhead) return std::unexpected(std::string(kDeviceKeyCannotOpen));
  // aead::open takes nonce ‖ ciphertext ‖ tag as laid out by seal_with_nonce.
  auto scalar = vault_core::aead::open(seal_key.view(), *sealed, device_key_associated_data(file.deviceId));
  // Wiped before the result is checked, so failure and success both clear the buffer.
  vault_core::wipe(sealed->data(), sealed->size());
  // A wrong unlock key, another device id and altered bytes look the same to authenticated
  // decryption, hence one message.
  if (!scalar) return std::unexpected(std::string(kDeviceKeyCannotOpen));
  auto key = vault_core::SoftwareDeviceKey::from_secret(file.deviceId, scalar->view());
  if (!key) return std::unexpected(key.error().text());
  return OpenedDeviceKey(std::move(*key));
}

void delete_device_sign_key(std::string_view device_id) {
  const std::string name = device_sign_key_name(device_id);
  // Tidying keys of no further use: a failure is logged, and the key stays unused.
  if (auto older = older_signing_store()) {
    if (auto gone = older->remove(name); !gone) log_line("[vault] " + name + " stays in the TPM: " + gone.error().text());
  }
  if (auto gone = EnclaveKey::delete_key(name); !gone) {
    log_line("[vault] " + name + " stays in the key store: " + gone.error().text());
  }
}

// The store's own reason wins only when the store verifies the owner and gave one; otherwise the
// caller's text is answered. The reason comes from the kept capabilities, so it stays the same
// until they are reset.
std::string owner_unlock_unavailable(std::string_view without_service) {
  const auto caps = enclave_capabilities();
  if (vault_native::enclave_backend()->verifies_owner() && !caps.why.empty()) return caps.why;
  return std::string(without_service);
}

// The file's fields change only after the key exists and the encryption has succeeded, so an error
// leaves the record as it was.
std::expected<void, std::string> enable_owner_unlock(records::DeviceFile& file, ByteView auk) {
  if (!enclave_can_keep()) return std::unexpected(owner_unlock_unavailable(kKeyServiceNotInstalled));
  auto created = EnclaveKey::create(owner_unlock_key_name(file.deviceId), EnclaveAccess::UserPresence);
  if (!created) return std::unexpected(created.error().text());
  auto ciphertext = created->encrypt(auk);
  if (!ciphertext) return std::unexpected(ciphertext.error().text());
  file.touchId = vault_core::b64::encode(*ciphertext);
  file.unlock = records::UnlockMode::Owner;
  // The earlier version's unlock key is replaced by the one above.
  if (auto gone = EnclaveKey::delete_key(older_unlock_key_name(file.deviceId)); !gone) {
    log_line("[vault] the earlier unlock key stays in the key store: " + gone.error().text());
  }
  return {};
}

}  // namespace vault::state
