/*
 * Converts the sealed record types to and from JSON. One table per type lists its members, and the
 * generic reader and writer find that table through overloads chosen by type. Writers of secrets
 * first compute an upper bound for the text and reserve it, then write; readers parse and turn a
 * failure into an error of the library.
 */
#include "vault_core/sealed.hpp"

#include <algorithm>

namespace vault_core::sealed {
namespace {

// Room reserved up front so that writing secrets does not leave copies behind
// in buffers the string outgrows. Escaping takes at most six bytes per byte.
constexpr std::size_t kMaxReserve = std::size_t{1} << 20;
// A flat allowance for the member names, punctuation and numbers that surround the variable texts.
constexpr std::size_t kPerMember = 96;

// The extra two bytes are the quotes: a text of 10 bytes counts as 62.
std::size_t text_bound(std::string_view s) { return 6 * s.size() + 2; }

// A field with a name of 8 bytes, a value of 20 and a device id of 16 adds 50 + 122 + 98 + 96 =
// 366. A new text member in Item has to be counted here too, or the reservation can come out
// short.
std::size_t item_bound(const Item& it) {
  std::size_t n = kPerMember;
  for (const auto& [name, f] : it.fields) n += text_bound(name) + text_bound(f.v.view()) + text_bound(f.s.d) + kPerMember;
  for (const auto& h : it.history) n += text_bound(h.field) + text_bound(h.v.view()) + text_bound(h.s.d) + kPerMember;
  if (it.conflict) {
    for (const auto& c : it.conflict->fields) n += text_bound(c) + 1;
  }
  return n;
}

void reserve(std::string& out, std::size_t bound) {
  // A bound above 1 MiB is cut down to it, so a larger text can still make the string grow during
  // the write.
  bound = std::min(bound, kMaxReserve);
  // Room is measured beyond what the string already holds, and a string with enough spare capacity
  // is left where it is.
  if (out.capacity() - out.size() < bound) out.reserve(out.size() + bound);
}

}  // namespace

// The type_identity argument only selects the overload and carries no data. The table is a
// function-local static, built once on first use even with several threads, so the returned
// reference stays valid. The quoted names are part of the sealed format: renaming one makes
// existing payloads unreadable, while the C++ member can be renamed freely.
const json::Record<Payload>& json_record(std::type_identity<Payload>) {
  static const json::Record<Payload> r{"Payload",
                                       {
                                           json::required("v", &Payload::v),
                                           json::required("parents", &Payload::parents),
                                           json::required("stamp", &Payload::stamp),
                                           json::defaulted("deleted", &Payload::deleted),
                                           json::required("item", &Payload::item),
                                       }};
  return r;
}

const json::Record<KeysetJson>& json_record(std::type_identity<KeysetJson>) {
  static const json::Record<KeysetJson> r{"KeysetJson",
                                          {
                                              json::required("v", &KeysetJson::v),
                                              json::required("signSeed", &KeysetJson::sign_seed),
                                              json::required("kemSeed", &KeysetJson::kem_seed),
                                              json::required("backupSeed", &KeysetJson::backup_seed),
                                          }};
  return r;
}

const json::Record<LinkSecret>& json_record(std::type_identity<LinkSecret>) {
  static const json::Record<LinkSecret> r{"LinkSecret",
                                          {
                                              json::required("accountId", &LinkSecret::account_id),
                                              json::required("auk", &LinkSecret::auk),
                                              json::required("secretKey", &LinkSecret::secret_key),
                                          }};
  return r;
}

// No member is marked required in this table, unlike in the three above.
const json::Record<VaultDetails>& json_record(std::type_identity<VaultDetails>) {
  static const json::Record<VaultDetails> r{"VaultDetails",
                                            {
                                                json::defaulted("kind", &VaultDetails::kind),
                                                json::optional("color", &VaultDetails::color).omit_if_empty(),
                                                json::optional("requireVerified", &VaultDetails::require_verified)
                                                    .omit_if_empty(),
                                                json::optional("places", &VaultDetails::places).omit_if_empty(),
                                            }};
  return r;
}

const json::Enum<VaultKind>& json_enum(std::type_identity<VaultKind>) {
  // The list holds names without their values, so its order has to follow the order of the
  // enumerators.
  static const json::Enum<VaultKind> e{{"personal", "shared", "wallet", "other"}, VaultKind::Other};
  return e;
}

json::Expected<Payload> payload_from_json(ByteView json) { return json::from_text<Payload>(json); }
json::Expected<KeysetJson> keyset_from_json(ByteView json) { return json::from_text<KeysetJson>(json); }
json::Expected<LinkSecret> link_secret_from_json(ByteView json) { return json::from_text<LinkSecret>(json); }
json::Expected<VaultDetails> vault_details_from_json(ByteView json) { return json::from_text<VaultDetails>(json); }

void write_payload(std::string& out, const Payload& payload) {
  std::size_t bound = item_bound(payload.item) + text_bound(payload.stamp.d) + kPerMember;
  // The extra byte is the comma between parents.
  for (const auto& p : payload.parents) bound += text_bound(p) + 1;
  reserve(out, bound);
  json::write(out, payload);
}

void write_keyset(std::string& out, const KeysetJson& keyset) {
  reserve(out, text_bound(keyset.sign_seed.view()) + text_bound(keyset.kem_seed.view()) +
                   text_bound(keyset.backup_seed.view()) + kPerMember);
  json::write(out, keyset);
}

void write_link_secret(std::string& out, const LinkSecret& secret) {
  reserve(out, text_bound(secret.account_id) + text_bound(secret.auk.view()) + text_bound(secret.secret_key.view()) +
                   kPerMember);
  json::write(out, secret);
}

// Writes without reserving first, so the string grows as needed.
void write_vault_details(std::string& out, const VaultDetails& details) { json::write(out, details); }

Result<Payload> read_payload(ByteView json) {
  auto r = payload_from_json(json);
  // The parser's message is dropped, so nothing it says about the decrypted text reaches the
  // caller. Only the form is checked here; the payload version is left to revision::open_with.
  if (!r) return error::fail(Error::invalid("revision payload is not valid JSON"));
  return std::move(*r);
}

Result<KeysetJson> read_keyset(ByteView json) {
  auto r = keyset_from_json(json);
  if (!r) return error::fail(Error::invalid("keyset is not valid JSON"));
  return std::move(*r);
}

Result<LinkSecret> read_link_secret(ByteView json) {
  auto r = link_secret_from_json(json);
  // Reported as a decryption failure, so a caller cannot tell malformed JSON from a ciphertext
  // that did not open.
  if (!r) return error::fail(Error::decrypt());
  return std::move(*r);
}

Result<VaultDetails> read_vault_details(ByteView json) {
  auto r = vault_details_from_json(json);
  // Here the parser's own message is passed on, which the other readers do not do.
  if (!r) return error::fail(Error::invalid("vault details: " + r.error()));
  return std::move(*r);
}

}  // namespace vault_core::sealed
