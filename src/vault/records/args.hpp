#pragma once
// Settings records and command-argument records: the person's settings with
// contacts, browser and card settings, generator options, and the structured
// arguments of the commands. Read from values (object or array form) and,
// for the settings, from and to compact text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vault_core/bytes.hpp"
#include "vault_core/generator.hpp"
#include "vault_core/item.hpp"
#include "vault_core/json.hpp"
#include "vault_core/json_enums.hpp"
#include "vault_core/sealed.hpp"
#include "vault_core/secure.hpp"
#include "vault/records/sync.hpp"
#include "vault_core/urls.hpp"

namespace vault_core::generator {
// All members defaulted; every key written.
const json::Record<Options>& json_record(std::type_identity<Options>);
}  // namespace vault_core::generator

namespace vault_core::urls {
const json::Record<Rule>& json_record(std::type_identity<Rule>);
}  // namespace vault_core::urls

namespace vault::records {

namespace json = vault_core::json;

// A person whose keys the user holds.
struct Contact {
  std::string name;
  std::string email;
  vault_core::Bytes signPub;
  vault_core::Bytes kemPub;
  bool verified = false;
  std::uint64_t at = 0;  // ms since the Unix epoch
  bool operator==(const Contact&) const = default;
};
const json::Record<Contact>& json_record(std::type_identity<Contact>);

// The card-issuing settings.
struct RampSettings {
  std::string vault;
  std::string item;
  bool sandbox = false;
  std::string userEmail;
  std::optional<std::string> userId;
  std::uint64_t defaultLimitCents = 0;
  std::uint64_t maxLimitCents = 0;
  bool operator==(const RampSettings&) const = default;
};
const json::Record<RampSettings>& json_record(std::type_identity<RampSettings>);

struct BrowserSettings {
  std::optional<std::string> loginsVault;
  std::optional<std::string> keysVault;
  std::optional<std::string> walletVault;
  std::optional<RampSettings> ramp;
  std::vector<std::string> neverShow;
  std::vector<std::string> neverSave;
  bool operator==(const BrowserSettings&) const = default;
};
const json::Record<BrowserSettings>& json_record(std::type_identity<BrowserSettings>);

// A shared vault's owner as the account accepted it, and the highest version
// of its member list verified.
struct OwnerFact {
  std::string owner;
  std::uint64_t version = 0;
  bool operator==(const OwnerFact&) const = default;
};
const json::Record<OwnerFact>& json_record(std::type_identity<OwnerFact>);

// A frozen author's revisions in one vault as the account held them when it
// saw the freeze whose last counter is `last`: counter (decimal) → the first
// digits of the revision id.
struct FrozenNote {
  std::uint64_t last = 0;
  std::map<std::string, std::string> revs;
  bool operator==(const FrozenNote&) const = default;
};
const json::Record<FrozenNote>& json_record(std::type_identity<FrozenNote>);

// What the account decided or saw, kept where each of its computers reads it:
// the accepted owner of each shared vault, the newest vault record of each
// vault (a deletion among them), the revoked devices' signed records, and
// per frozen author the revisions the account held when it saw the freeze.
struct AccountFacts {
  std::map<std::string, OwnerFact> owners;                    // vault id
  std::map<std::string, vault_core::VaultMeta> vaults;        // vault id
  std::map<std::string, vault_core::DeviceRecord> revoked;    // device id
  std::map<std::string, std::map<std::string, FrozenNote>> frozen;  // vault id → device id
  bool operator==(const AccountFacts&) const = default;
};
const json::Record<AccountFacts>& json_record(std::type_identity<AccountFacts>);

// The person's vault-wide settings.
struct Prefs {
  std::string defaultUsername;
  std::optional<vault_core::generator::Options> gen;
  std::vector<json::Value> recent;
  std::map<std::string, Contact> contacts;  // by account id
  std::vector<std::string> declined;
  std::vector<json::Value> agentLog;
  std::optional<BrowserSettings> browser;
  std::optional<AccountFacts> trust;  // none until the account noted a fact
  bool operator==(const Prefs&) const = default;
};
const json::Record<Prefs>& json_record(std::type_identity<Prefs>);

json::Expected<Prefs> prefs_from_json(std::string_view text);
std::string write_prefs_json(const Prefs& p);

// Where the embedded authentication view is placed.
struct ViewRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool operator==(const ViewRect&) const = default;
};
const json::Record<ViewRect>& json_record(std::type_identity<ViewRect>);

// One field of a save. Read errors may quote the value: never logged.
struct FieldArg {
  std::string name;
  vault_core::SecureString value;
  std::optional<vault_core::item::FieldKind> kind;  // none: the name's default kind
};
const json::Record<FieldArg>& json_record(std::type_identity<FieldArg>);

struct SaveArgs {
  std::optional<std::string> vault;  // none: the default vault
  std::optional<std::string> item;   // none: a new item
  vault_core::item::Kind kind = vault_core::item::Kind::Unknown;
  std::vector<FieldArg> fields;
  bool delete_ = false;  // "delete"
  bool resolveConflict = false;
  std::vector<std::string> base;  // the item's revisions the editor started from
};
const json::Record<SaveArgs>& json_record(std::type_identity<SaveArgs>);

struct BackupSettingsArgs {
  std::optional<std::string> dir;
  std::optional<std::uint32_t> intervalDays;
  std::optional<std::uint32_t> keep;
  bool operator==(const BackupSettingsArgs&) const = default;
};
const json::Record<BackupSettingsArgs>& json_record(std::type_identity<BackupSettingsArgs>);

// Connecting the card-issuing service. Read errors may quote the secret: never logged.
struct ConnectArgs {
  std::string clientId;
  vault_core::SecureString clientSecret;
  bool sandbox = false;
  std::string userEmail;
  std::uint64_t defaultLimitCents = 0;
  std::uint64_t maxLimitCents = 0;
  std::string vault;
};
const json::Record<ConnectArgs>& json_record(std::type_identity<ConnectArgs>);

struct SecurityArgs {
  bool noTotp = false;
  std::optional<std::uint64_t> oldAfterDays;
  bool operator==(const SecurityArgs&) const = default;
};
const json::Record<SecurityArgs>& json_record(std::type_identity<SecurityArgs>);

struct MergeArgs {
  std::string vault;
  std::string keep;
  std::vector<std::string> ids;
  std::map<std::string, std::string> picks;  // field name → entry id
  bool operator==(const MergeArgs&) const = default;
};
const json::Record<MergeArgs>& json_record(std::type_identity<MergeArgs>);

// The name and look of a new or changed vault; unknown kind texts read as other.
struct VaultArgs {
  std::string name;
  std::optional<vault_core::sealed::VaultKind> kind;
  std::optional<std::string> color;
  bool operator==(const VaultArgs&) const = default;
};
const json::Record<VaultArgs>& json_record(std::type_identity<VaultArgs>);

// The person's answer to a pending browser request.
struct Choice {
  std::optional<std::string> vault;
  std::optional<std::string> item;
  bool again = false;
  std::optional<std::uint64_t> limitCents;
  std::optional<double> hours;
  std::optional<std::vector<std::string>> actions;
  std::optional<std::vector<std::string>> sites;
  bool operator==(const Choice&) const = default;
};
const json::Record<Choice>& json_record(std::type_identity<Choice>);

// One person invited to a vault.
struct Invitee {
  vault_core::account::AccountPublic account;
  std::string name;
  std::string email;
  vault_core::membership::Role role = vault_core::membership::Role::Viewer;
  bool operator==(const Invitee&) const = default;
};
const json::Record<Invitee>& json_record(std::type_identity<Invitee>);

// A command argument read from a value: object, array, or
// "invalid type: {}, expected struct {}".
template <class T>
json::Expected<T> arg_from_value(json::Value v) {
  return json::from_value<T>(std::move(v));
}
// The `rules` argument and the `fields` list: arrays read element by element,
// the first failing element's error ends the read.
json::Expected<std::vector<vault_core::urls::Rule>> rules_from_value(json::Value v);
json::Expected<std::vector<Invitee>> invitees_from_value(json::Value v);

}  // namespace vault::records
