#pragma once
// Records that travel only sealed: a revision's payload, the account keyset,
// a device link's secret and a vault's details, with their JSON forms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vault_core/bytes.hpp"
#include "vault_core/error.hpp"
#include "vault_core/item.hpp"
#include "vault_core/item_json.hpp"
#include "vault_core/json.hpp"
#include "vault_core/secure.hpp"

namespace vault_core::sealed {

// The content of one revision of an item.
struct Payload {
  std::uint32_t v = 1;
  std::vector<std::string> parents;
  Stamp stamp;
  bool deleted = false;
  Item item;

  bool operator==(const Payload&) const = default;
};

// The account's secret seeds, each as standard base64 text.
struct KeysetJson {
  std::uint32_t v = 1;
  SecureString sign_seed;
  SecureString kem_seed;
  SecureString backup_seed;

  bool operator==(const KeysetJson&) const = default;
};

// What an account's Mac hands to a joining Mac. The two secrets are wiped,
// spare capacity included, whenever the record goes away.
struct LinkSecret {
  std::string account_id;
  SecureString auk;
  SecureString secret_key;

  bool operator==(const LinkSecret&) const = default;
};

enum class VaultKind : std::uint8_t {
  Personal = 0,
  Shared = 1,
  Wallet = 2,
  Other = 3,
};

// Settings of a vault that only its members can read.
struct VaultDetails {
  VaultKind kind = VaultKind::Personal;
  std::optional<std::string> color;
  std::optional<bool> require_verified;
  std::optional<std::vector<std::string>> places;

  bool operator==(const VaultDetails&) const = default;
};

const json::Record<Payload>& json_record(std::type_identity<Payload>);
const json::Record<KeysetJson>& json_record(std::type_identity<KeysetJson>);
const json::Record<LinkSecret>& json_record(std::type_identity<LinkSecret>);
const json::Record<VaultDetails>& json_record(std::type_identity<VaultDetails>);
// Unknown kind texts read as VaultKind::Other.
const json::Enum<VaultKind>& json_enum(std::type_identity<VaultKind>);

// Readers of a whole decrypted document; the error is the reader's text.
json::Expected<Payload> payload_from_json(ByteView json);
json::Expected<KeysetJson> keyset_from_json(ByteView json);
json::Expected<LinkSecret> link_secret_from_json(ByteView json);
json::Expected<VaultDetails> vault_details_from_json(ByteView json);

// Compact writers appending to `out`. Payload, KeysetJson and LinkSecret hold
// secrets: the caller wipes `out` when done with it.
void write_payload(std::string& out, const Payload& payload);
void write_keyset(std::string& out, const KeysetJson& keyset);
void write_link_secret(std::string& out, const LinkSecret& secret);
void write_vault_details(std::string& out, const VaultDetails& details);

// The readers with the errors their callers answer: Invalid "revision payload
// is not valid JSON", Invalid "keyset is not valid JSON", Decrypt, and Invalid
// "vault details: {reader's text}".
Result<Payload> read_payload(ByteView json);
Result<KeysetJson> read_keyset(ByteView json);
Result<LinkSecret> read_link_secret(ByteView json);
Result<VaultDetails> read_vault_details(ByteView json);

}  // namespace vault_core::sealed

namespace vault_core {
using sealed::KeysetJson;
using sealed::LinkSecret;
using sealed::Payload;
using sealed::VaultDetails;
using sealed::VaultKind;
}  // namespace vault_core
