#include "vault/account/unlock.hpp"

#include <utility>

#include "vault/state/agent.hpp"
#include "vault/state/clock.hpp"
#include "vault/state/desktop.hpp"
#include "vault/state/device_key.hpp"
#include "vault/state/device_store.hpp"
#include "vault/state/log.hpp"
#include "vault/account/open.hpp"
#include "vault/account/setup.hpp"
#include "vault/records/sync.hpp"
#include "vault_core/account.hpp"
#include "vault_core/device.hpp"
#include "vault_core/random.hpp"
#include "vault_core/b64.hpp"
#include "vault_core/text_case.hpp"
#include "vault_core/utf8.hpp"
#include "vault_native/auth.hpp"
#include "vault_native/enclave.hpp"
#include "vault_native/keychain.hpp"

namespace vault::account {
namespace {

namespace native = vault_native;
using vault_core::SecretKey;
using vault_core::SecureString;

// Whether the keychain lacks the item in both keychains; a failing probe
// counts as lacking it.
bool keychain_lacks_key(std::string_view account) {
  auto modern = native::secret_exists(kSecretKeyService, account, true);
  if (!modern) return true;
  if (*modern) return false;
  auto legacy = native::secret_exists(kSecretKeyService, account, false);
  return !legacy || !*legacy;
}

// Gives `file` a new device when its platform device key no longer opens (a
// cleared or replaced TPM): a new id and software key, certified by the
// account as set-up does and, with a home server, sent there (a failed send
// is left to the next sync). The old record stays among the former records
// so what the old key signed still verifies. Changes only `file`; answers
// whether it did.
std::expected<bool, std::string> renew_lost_device_key(records::DeviceFile& file,
                                                       const vault_core::account::Keyset& keyset,
                                                       vault_core::ByteView auk) {
  if (file.key.kind != records::KeyForm::Kind::Enclave) return false;
  auto opened = state::open_device_key(file, auk);
  if (opened) return false;
  state::log_line("[vault] this computer's device key is gone, making a new one: " + opened.error());

  auto device = enrol_this_computer(keyset, auk, file.account.accountId);
  if (!device) return std::unexpected(std::move(device.error()));
  if (file.homeServer) {
    const Json frame = {{"type", "vault_device_put"}, {"device", records::device_record_to_value(device->record)}};
    if (auto sent = state::agent_server_send(*file.homeServer, frame); !sent) {
      state::log_line("[vault] the new device record waits for the next sync: " + sent.error().text);
    }
  }
  file.formerRecords.push_back(std::move(file.record));
  file.deviceId = std::move(device->deviceId);
  file.record = std::move(device->record);
  file.key = std::move(device->key);
  // The owner key belonged to the old device; owner unlock is made anew below
  // when this computer can keep keys.
  file.touchId.reset();
  if (!state::enclave_can_keep()) file.unlock = records::UnlockMode::Password;
  return true;
}

std::expected<SecretKey, std::string> stored_secret_key(std::string_view account) {
  auto got = native::platform::secret_get(kSecretKeyService, account);
  if (!got) return std::unexpected(got.error().text());
  if (!*got) return std::unexpected(std::string(kSecretKeyGone));
  const std::string_view text(reinterpret_cast<const char*>((*got)->data()), (*got)->size());
  if (auto bad = vault_core::utf8::error_text(text)) return std::unexpected(std::move(*bad));
  auto key = SecretKey::parse(text);
  if (!key) return std::unexpected(key.error().text());
  return std::move(*key);
}

}  // namespace

std::expected<SecureString, std::string> normalize_unlock_text(std::string_view text) {
  auto phrase = vault_core::secret_key::parse_recovery_phrase(text);
  if (!phrase) return std::unexpected(phrase.error().text());
  if (*phrase) return std::move(**phrase);
  auto code = vault_core::secret_key::parse_recovery_code(text);
  if (!code) return std::unexpected(code.error().text());
  if (*code) return std::move(**code);
  return SecureString(text);
}

bool typed_key_given(const std::optional<SecureString>& typed) {
  return typed && !vault_core::text_case::trim_space(typed->view()).empty();
}

std::expected<std::optional<SecretKey>, std::string> secret_key_from_inputs(std::string_view password,
                                                                            const std::optional<SecureString>& typed) {
  if (typed_key_given(typed)) {
    auto key = SecretKey::parse(typed->view());
    if (!key) return std::unexpected(key.error().text());
    return std::optional<SecretKey>(std::move(*key));
  }
  auto phrase = vault_core::secret_key::parse_recovery_phrase(password);
  if (phrase && *phrase) return std::optional<SecretKey>(vault_core::secret_key::phrase_secret_key((*phrase)->view()));
  return std::optional<SecretKey>{};
}

std::expected<Json, std::string> unlock_with_password(SecureString text, std::optional<SecureString> typed_key) {
  auto loaded = state::load_device_file();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::unexpected(std::string(kNotSetUp));
  records::DeviceFile file = std::move(**loaded);
  const std::string account_id = file.account.accountId;

  auto normalized = normalize_unlock_text(text.view());
  if (!normalized) return std::unexpected(std::move(normalized.error()));

  auto found = secret_key_from_inputs(normalized->view(), typed_key);
  if (!found) return std::unexpected(std::move(found.error()));
  bool store = false;
  std::optional<SecretKey> key = std::move(*found);
  if (key) {
    store = typed_key_given(typed_key) || keychain_lacks_key(account_id);
  } else {
    auto stored = stored_secret_key(account_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    key.emplace(std::move(*stored));
  }

  // The agent makes its answer while the password is hashed.
  state::AskedState home = ask_home_state(file);
  state::PhaseClock clock;
  auto unlocked = vault_core::account::unlock(file.account, normalized->view(), key->bytes());
  if (state::PhaseClock::logged()) state::log_line("[vault] unlock: " + clock.lap("hashing"));
  if (!unlocked) return std::unexpected(unlocked.error().text());

  // The words or the typed key open the vault even when the keyring cannot
  // keep the key (the recovery words are the way back in); the failure is
  // logged, and the next unlock asks for the key again.
  if (store) {
    if (auto kept = keep_secret_key(account_id, key->display().view()); !kept) {
      state::log_line("[vault] the Secret Key was not kept in the keyring: " + kept.error());
    }
  }

  // Every change is made on a copy, and device.json is written only once the
  // copy is whole.
  records::DeviceFile updated = file;
  const std::string old_device = file.deviceId;
  auto renewed = renew_lost_device_key(updated, unlocked->keyset, unlocked->auk.view());
  if (!renewed) return std::unexpected(std::move(renewed.error()));
  const bool keep = state::enclave_can_keep();
  bool repaired = false;
  if (updated.unlock == records::UnlockMode::Owner && keep) {
    records::DeviceFile copy = updated;
    if (state::enable_owner_unlock(copy, unlocked->auk.view())) {
      updated = std::move(copy);
      repaired = true;
    }
  }
  if (*renewed || repaired) {
    (void)state::copy_device_file_aside();
    if (auto saved = state::save_device_file(updated); !saved) return std::unexpected(std::move(saved.error()));
    file = std::move(updated);
  }
  if (*renewed) {
    // Whatever the key store still holds of the old device is of no use.
    state::delete_device_sign_key(old_device);
    if (auto gone = native::EnclaveKey::delete_key(state::owner_unlock_key_name(old_device)); !gone) {
      state::log_line("[vault] the old device's owner key stays in the key store: " + gone.error().text());
    }
  }
  const bool can_switch = file.unlock != records::UnlockMode::Owner && keep;

  // A new device record went to the server after the state was asked: it is asked again.
  if (*renewed) home = ask_home_state(file);
  auto opened = open_device_key_and_install(std::move(file), std::move(unlocked->keyset), std::move(unlocked->auk),
                                            &home);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return Json{{"canSwitchToOwner", can_switch}, {"repairedOwnerUnlock", repaired}};
}

std::expected<void, state::AppError> unlock_with_touch_id(bool embedded, std::string_view reason) {
  auto loaded = state::load_device_file();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::unexpected(std::string(kNotSetUp));
  records::DeviceFile file = std::move(**loaded);
  if (!file.touchId) return std::unexpected(std::string(kTouchIdOff));
  // Owner keys live only in the key service: without it none can be used.
  if (!embedded && !state::enclave_can_keep()) return std::unexpected(state::owner_unlock_unavailable(kOwnerUnlockNeedsKeyService));

  const bool owner = file.unlock == records::UnlockMode::Owner;
  std::optional<native::LAContext> context;
  const state::AppError embedded_unavailable(state::ErrorCode::EmbeddedUnavailable, std::string(kEmbeddedUnavailable));
  if (embedded && !owner) return std::unexpected(embedded_unavailable);
  if (embedded) {
    auto checked = native::platform::verify_owner_embedded(reason);
    if (!checked) return std::unexpected(state::native_failure(checked.error()));
    if (!*checked) return std::unexpected(embedded_unavailable);
    context = std::move(**checked);
  } else if (owner && !native::enclave_backend()->verifies_owner()) {
    auto checked = native::platform::verify_owner(reason);
    if (!checked) return std::unexpected(state::native_failure(checked.error()));
    context = std::move(*checked);
  }
  const std::string name = owner ? state::owner_unlock_key_name(file.deviceId) : state::older_unlock_key_name(file.deviceId);
  auto loaded_key = native::EnclaveKey::load_with(name, context);
  if (!loaded_key) return std::unexpected(state::native_failure(loaded_key.error()));
  if (!*loaded_key) return std::unexpected(std::string(owner ? kOwnerKeyGone : kOlderKeyGone));

  auto sealed = vault_core::b64::decode(*file.touchId);
  if (!sealed) return std::unexpected(sealed.error().text());
  auto auk = (*loaded_key)->decrypt(*sealed);
  if (!auk) return std::unexpected(state::native_failure(auk.error()));
  if (auk->size() != 32) return std::unexpected(std::string(kTouchIdDataDamaged));

  auto keyset = vault_core::account::unlock_with_auk(file.account, auk->view());
  if (!keyset) return std::unexpected(keyset.error().text());
  return open_device_key_and_install(std::move(file), std::move(*keyset), std::move(*auk));
}

}  // namespace vault::account
