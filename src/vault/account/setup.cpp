/*
 * Makes this computer a device of an account, either one created here or one fetched from a
 * server. Both ways first check that no device file exists, then obtain the account's keyset and
 * auk, enrol the computer with them, keep the Secret Key in the keyring, save a device file, and
 * open and install the vault. The creating path also makes a first vault with its grant and meta,
 * while the joining path sends the new device record to the server.
 */
#include "vault/account/setup.hpp"

#include <limits>
#include <utility>

#include "vault/state/agent.hpp"
#include "vault/state/desktop.hpp"
#include "vault/state/device_key.hpp"
#include "vault/state/device_store.hpp"
#include "vault/account/open.hpp"
#include "vault/records/device_file.hpp"
#include "vault/records/sync.hpp"
#include "vault/state/state.hpp"
#include "vault/account/unlock.hpp"
#include "vault/sync/servers.hpp"
#include "vault_core/account.hpp"
#include "vault_core/device.hpp"
#include "vault_core/random.hpp"
#include "vault_core/secret_key.hpp"
#include "vault_core/vault_key.hpp"
#include "vault_native/keychain.hpp"

namespace vault::account {
namespace {

namespace vk = vault_core::vault_key;
using vault_core::SecureString;

// Owner unlock turned on when it can be: (on, why not).
std::pair<bool, Json> try_owner_unlock(records::DeviceFile& file, vault_core::ByteView auk) {
  // A failure here does not stop the caller: the reason goes out as touchIdError, and the device
  // file is still saved.
  auto enabled = state::enable_owner_unlock(file, auk);
  if (enabled) return {true, nullptr};
  return {false, enabled.error()};
}

// A device file that fails to load is refused as well, so it is not mistaken for a computer that
// was never set up.
std::expected<void, std::string> refuse_when_set_up() {
  auto loaded = state::load_device_file();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (*loaded) return std::unexpected(std::string(kAlreadySetUp));
  return {};
}

}  // namespace

// One fresh id ties the parts together: the key is created under it, and the account's keyset
// certifies a record naming that id and the key's public half. The device file is not touched and
// nothing is sent; both are left to the callers.
std::expected<EnrolledDevice, std::string> enrol_this_computer(const vault_core::account::Keyset& keyset,
                                                               vault_core::ByteView auk, std::string_view account_id) {
  auto device_id = vault_core::random::uuid();
  if (!device_id) return std::unexpected(device_id.error().text());
  auto device_key = state::create_device_key(*device_id, auk, account_id);
  if (!device_key) return std::unexpected(std::move(device_key.error()));
  auto record = vault_core::DeviceRecord::certify(keyset, *device_id, std::string(account_id), device_key->publicKey,
                                                  state::computer_name(), std::string(state::kPlatformName), state::now_ms());
  if (!record) return std::unexpected(record.error().text());
  return EnrolledDevice{std::move(*device_id), std::move(device_key->form), std::move(*record)};
}

records::DeviceFile enrolled_device_file(EnrolledDevice device, vault_core::AccountPublic account,
                                         std::optional<std::string> home_server) {
  records::DeviceFile file;
  file.v = 1;
  file.unlock = records::UnlockMode::Password;
  file.account = std::move(account);
  file.deviceId = std::move(device.deviceId);
  file.record = std::move(device.record);
  file.key = std::move(device.key);
  file.homeServer = std::move(home_server);
  return file;
}

std::expected<void, std::string> keep_secret_key(std::string_view account_id, std::string_view display) {
  auto put = vault_native::platform::secret_put(kSecretKeyService, account_id, vault_core::as_bytes(display));
  if (!put) return std::unexpected(put.error().text());
  return {};
}

std::expected<Json, std::string> setup_account() {
  if (auto fresh = refuse_when_set_up(); !fresh) return std::unexpected(std::move(fresh.error()));
  const std::string label = state::computer_name();

  auto phrase = vault_core::secret_key::recovery_phrase();
  if (!phrase) return std::unexpected(phrase.error().text());
  // The Secret Key is derived from the phrase, not drawn separately, so secret_key_from_inputs can
  // work it out again from the phrase alone, even when the keyring has lost it.
  const vault_core::SecretKey secret = vault_core::secret_key::phrase_secret_key(phrase->view());

  auto account_id = vault_core::random::uuid();
  if (!account_id) return std::unexpected(account_id.error().text());
  auto kdf = vault_core::KdfParams::recommended();
  if (!kdf) return std::unexpected(kdf.error().text());
  auto keyset = vault_core::Keyset::generate();
  if (!keyset) return std::unexpected(keyset.error().text());
  auto created = vault_core::account::create_account_with(phrase->view(), *account_id, std::move(*kdf),
                                                          secret.bytes(), std::move(*keyset));
  if (!created) return std::unexpected(created.error().text());

  auto device = enrol_this_computer(created->keyset, created->auk.view(), *account_id);
  if (!device) return std::unexpected(std::move(device.error()));

  auto vault_id = vault_core::random::uuid();
  if (!vault_id) return std::unexpected(vault_id.error().text());
  auto vault_key = vk::new_vault_key();
  if (!vault_key) return std::unexpected(vault_key.error().text());
  const auto& pub = created->public_;
  // The account grants the vault key to itself, so its id is passed twice, along with its own
  // kemPub and keyset.
  auto grant = vk::grant(vault_key->view(), *vault_id, 1, *account_id, pub.kemPub, *account_id, created->keyset);
  if (!grant) return std::unexpected(grant.error().text());
  vault_core::sealed::VaultDetails details;
  details.kind = vault_core::sealed::VaultKind::Personal;
  details.places = std::vector<std::string>{std::string(state::kLocalPlace)};
  auto meta = vk::sign_meta(*vault_id, 1, kFirstVaultName, false, 1, vault_key->view(), details, *account_id,
                            created->keyset);
  if (!meta) return std::unexpected(meta.error().text());

  records::DeviceFile file = enrolled_device_file(std::move(*device), pub, std::nullopt);
  // No server takes part in this path, so the device file itself carries the first vault's grant
  // and meta.
  file.grants.push_back(std::move(*grant));
  file.metas[*vault_id] = std::move(*meta);
  if (auto kept = keep_secret_key(*account_id, secret.display().view()); !kept) {
    return std::unexpected(std::move(kept.error()));
  }

  auto [touch_id, touch_id_error] = try_owner_unlock(file, created->auk.view());
  // Owner unlock changes the file, so it has to be tried before this save. Once the file is
  // written, refuse_when_set_up turns away another set-up; a failure before it leaves set-up free
  // to be run again.
  if (auto saved = state::save_device_file(file); !saved) return std::unexpected(std::move(saved.error()));

  Json answer = {{"recoveryPhrase", std::string(phrase->view())},
                 {"server", nullptr},
                 {"device", label},
                 {"createdAt", state::now_ms()},
                 {"touchId", touch_id},
                 {"touchIdError", touch_id_error}};
  auto opened = open_unlocked_vault(std::move(file), std::move(created->keyset), std::move(created->auk));
  if (!opened) return std::unexpected(std::move(opened.error()));
  state::install_unlocked_vault(std::move(*opened));
  return answer;
}

std::expected<Json, std::string> join_with_emergency_kit(SecureString kit_text, std::optional<SecureString> typed_key) {
  if (auto fresh = refuse_when_set_up(); !fresh) return std::unexpected(std::move(fresh.error()));
  auto server = sync::current_server_id();
  if (!server) return std::unexpected(std::string(kJoinNeedsServer));
  // A refresh passes the last sequence it saw; here the largest value is passed, and only the
  // account is taken from the reply.
  auto state = state::agent_state(*server, {std::numeric_limits<std::uint64_t>::max(), true}).read(state::kStateValues);
  if (!state) return std::unexpected(std::move(state.error()));
  std::optional<vault_core::AccountPublic> account = records::read_state_members(state->rest).account;
  if (!account) return std::unexpected(std::string(kServerHasNoAccount));
  const std::string account_id = account->accountId;

  auto normalized = normalize_unlock_text(kit_text.view());
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  auto key = secret_key_from_inputs(normalized->view(), typed_key);
  if (!key) return std::unexpected(std::move(key.error()));
  // Empty when no key was typed and the text is not a recovery phrase. For example, a recovery
  // code with a typed key of only spaces passes normalize_unlock_text but yields no key, so the
  // join stops before unlock is tried.
  if (!*key) return std::unexpected(std::string(kOlderKitNeedsKey));
  auto unlocked = vault_core::account::unlock(*account, normalized->view(), (*key)->bytes());
  if (!unlocked) return std::unexpected(unlocked.error().text());

  auto device = enrol_this_computer(unlocked->keyset, unlocked->auk.view(), account_id);
  if (!device) return std::unexpected(std::move(device.error()));

  const Json frame = {{"type", "vault_device_put"}, {"device", records::device_record_to_value(device->record)}};
  // A failed send ends the join before the keyring or device file is written, so a saved device
  // file means this send succeeded. A second try enrols again under a new id.
  if (auto sent = state::agent_server_send(*server, frame); !sent) return std::unexpected(std::move(sent.error()));
  // A later unlock with a text that yields no key reads it from this keyring item, so a failure to
  // keep it ends the join, whereas unlock_with_password only logs it.
  if (auto kept = keep_secret_key(account_id, (*key)->display().view()); !kept) {
    return std::unexpected(std::move(kept.error()));
  }

  // The server joined through becomes the home server, where renew_lost_device_key later sends a
  // replacement record.
  records::DeviceFile file = enrolled_device_file(std::move(*device), std::move(*account), *server);
  auto [touch_id, touch_id_error] = try_owner_unlock(file, unlocked->auk.view());
  if (auto saved = state::save_device_file(file); !saved) return std::unexpected(std::move(saved.error()));

  auto opened = open_device_key_and_install(std::move(file), std::move(unlocked->keyset), std::move(unlocked->auk));
  if (!opened) return std::unexpected(std::move(opened.error()));
  return Json{{"touchId", touch_id}, {"touchIdError", touch_id_error}};
}

}  // namespace vault::account
