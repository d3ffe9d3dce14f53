#pragma once
// An unlocked vault made in memory for tests: a new account with this
// computer's certified software device key and vaults keyed for the account,
// kept at the places given.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vault/records/json.hpp"
#include "vault/records/sync.hpp"
#include "vault/state/state.hpp"
#include "vault_core/device.hpp"
#include "vault_core/membership.hpp"
#include "vault_core/session.hpp"
#include "vault_core/vault_key.hpp"

namespace test_support {

inline vault_core::account::Keyset test_keyset() {
  auto keyset = vault_core::account::Keyset::generate();
  if (!keyset) std::abort();
  return std::move(*keyset);
}

inline vault::state::UnlockedVault make_vault(std::string server_id = "local", std::string account_id = "acct-1",
                                              std::string device_id = "de-1") {
  auto keyset = test_keyset();
  vault_core::AccountPublic account;
  account.accountId = account_id;
  account.signPub = keyset.sign_pub();
  account.kemPub = keyset.kem_pub();
  auto key = vault_core::SoftwareDeviceKey::generate(device_id);
  if (!key) std::abort();
  auto record = vault_core::DeviceRecord::certify(keyset, device_id, account_id, key->public_key(), "Test computer",
                                                  "linux", 1700000000000);
  if (!record) std::abort();
  vault::records::DeviceFile file;
  file.account = account;
  file.deviceId = device_id;
  file.record = *record;
  if (server_id != "local") file.homeServer = server_id;
  vault_core::Session session(account, keyset);
  session.set_devices({*record});
  vault_core::SecureBytes auk(32, 5);
  auto keys = vault::state::UnlockedKeys::of(auk.view(), keyset);
  return vault::state::UnlockedVault(std::move(file), std::move(server_id), std::move(session),
                                     vault::state::OpenedDeviceKey(std::move(*key)), std::move(keys), 1700000000000);
}

// Adds a vault keyed for the account; with places or a kind, also its record.
// Changes the record's sharing facts as a state reply would.
template <class F>
void edit_sharing(vault::state::UnlockedVault& v, F&& edit) {
  vault::state::SharingFacts facts = v.sharing();
  edit(facts);
  v.take_sharing_facts(std::move(facts));
}

inline void add_vault(vault::state::UnlockedVault& v, const std::string& id, const std::string& name,
                      std::optional<std::vector<std::string>> places = std::nullopt,
                      vault_core::sealed::VaultKind kind = vault_core::sealed::VaultKind::Personal,
                      bool record = true) {
  auto key = vault_core::vault_key::new_vault_key();
  if (!key) std::abort();
  auto keyset = v.keys().keyset();
  const auto& acct = v.session().account_public();
  auto grant = vault_core::vault_key::grant(key->view(), id, 1, acct.accountId, acct.kemPub, acct.accountId, keyset);
  if (!grant) std::abort();
  if (!v.add_grants({*grant}).empty()) std::abort();
  v.keep_grants({*grant});
  if (!record) return;
  vault_core::sealed::VaultDetails details;
  details.kind = kind;
  details.places = places;
  auto meta = vault_core::vault_key::sign_meta(id, 1, name, false, 1, key->view(), details, acct.accountId, keyset);
  if (!meta) std::abort();
  v.keep_vault_meta(*meta);
}

// A login change for a new item.
inline vault_core::session::ItemChange login(const std::string& vault, const std::string& title, const std::string& user,
                                   const std::string& password) {
  vault_core::session::ItemChange c;
  c.vault = vault;
  c.kind = vault_core::item::Kind::Login;
  c.fields.emplace("title", std::pair{vault_core::SecureString(title), std::nullopt});
  c.fields.emplace("username", std::pair{vault_core::SecureString(user), std::nullopt});
  c.fields.emplace("password", std::pair{vault_core::SecureString(password), std::nullopt});
  return c;
}

using TextFields = std::vector<std::pair<std::string, std::string>>;

// A change for a new item of `kind` with text fields.
inline vault_core::session::ItemChange item_change(const std::string& vault, vault_core::item::Kind kind,
                                                   const TextFields& fields) {
  vault_core::session::ItemChange c;
  c.vault = vault;
  c.kind = kind;
  for (const auto& [k, val] : fields) c.fields.emplace(k, std::pair{vault_core::SecureString(val), std::nullopt});
  return c;
}

// Resets the vault state and installs an unlocked vault holding the vaults
// (id, name) given.
inline void install_test_vault(const std::vector<std::pair<std::string, std::string>>& vaults) {
  vault::state::reset_vault_state_for_tests();
  auto v = make_vault("local");
  for (const auto& [id, name] : vaults) add_vault(v, id, name);
  vault::state::install_unlocked_vault(std::move(v));
}

// The frame that puts the account, this computer and its vault key grants on a server.
inline vault::Json account_put_frame(const vault::state::UnlockedVault& v) {
  vault::Json grants = vault::Json::array();
  for (const auto& g : v.device().grants) grants.push_back(vault::records::vault_key_grant_to_value(g));
  return vault::Json{{"type", "vault_account_put"},
                     {"account", vault::records::account_public_to_value(v.device().account)},
                     {"device", vault::records::device_record_to_value(v.device().record)},
                     {"grants", grants}};
}

// The vault becomes another account's ("acct-bob"): Bob lists this account
// as a viewer whose earlier writes there still count, grants it the vault's
// key and signs its vault record. False when that could not be made or taken.
inline bool share_as_viewer(vault::state::UnlockedVault& v, const std::string& vault) {
  const auto& acct = v.session().account_public();
  static const auto bob = test_keyset();
  auto key = v.session().vault_key(vault);
  if (!key) return false;
  const auto written = v.session().envelopes(vault);
  vault_core::membership::Counters frozen;
  if (auto last = v.session().max_counter(v.device().deviceId, vault)) frozen[v.device().deviceId] = *last;
  vault_core::Member owner{"acct-bob", vault_core::Role::Owner, bob.sign_pub(), bob.kem_pub(), "Bob", {}};
  vault_core::Member me{acct.accountId, vault_core::Role::Viewer, acct.signPub, acct.kemPub, "Me", frozen};
  auto list = vault_core::Membership::sign(vault, 1, key->first, "acct-bob", {owner, me}, {}, false, bob);
  auto grant = vault_core::vault_key::grant(key->second.view(), vault, key->first, acct.accountId, acct.kemPub,
                                            "acct-bob", bob);
  if (!list || !grant) return false;
  // Held as this account's own until now: its own grant and key go.
  v.drop_vault(vault);
  v.drop_grants_of(vault);
  if (!v.set_membership(*list, bob.sign_pub()).value_or(false)) return false;
  if (!v.add_grants({*grant}).empty() || !v.ingest(written).empty()) return false;
  if (auto meta = v.device().metas.find(vault); meta != v.device().metas.end()) {
    auto opened = vault_core::vault_key::open_meta(meta->second, key->second.view());
    const auto details = opened && *opened ? **opened : vault_core::sealed::VaultDetails{};
    auto resigned = vault_core::vault_key::sign_meta(vault, meta->second.rev, meta->second.name, false, key->first,
                                                     key->second.view(), details, "acct-bob", bob);
    if (!resigned) return false;
    v.keep_vault_meta(*resigned);
  }
  return true;
}

// Makes this account's vault shared, with the account as its only member.
inline bool share_owned_alone(vault::state::UnlockedVault& v, const std::string& vault) {
  const auto& acct = v.session().account_public();
  vault_core::Member me{acct.accountId, vault_core::Role::Owner, acct.signPub, acct.kemPub, "Me", {}};
  auto list = vault_core::Membership::sign(vault, 1, 1, acct.accountId, {me}, {}, false, v.session().account_keyset());
  return list && v.set_membership(*list, acct.signPub).value_or(false);
}

// HOME in a fresh temporary folder for the device file writes of a test.
class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/vault-home-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("HOME", dir_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace test_support
