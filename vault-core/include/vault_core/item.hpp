#pragma once
// Items: fields, stamps, history and conflicts, and the rules every writer of
// items shares.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault_core/error.hpp"
#include "vault_core/secure.hpp"

namespace vault_core::urls {
struct Rule;
}  // namespace vault_core::urls

namespace vault_core::item {

// What an item is. The numbers decide which kind wins when a merge must choose.
enum class Kind : std::uint8_t {
  Login = 0,
  Note = 1,
  ApiKey = 2,
  RecoveryCodes = 3,
  Passkey = 4,
  Card = 5,
  BankAccount = 6,
  SshKey = 7,
  Identity = 8,
  Env = 9,
  Prefs = 10,
  Audit = 11,
  Unknown = 12,
};

// How a field's value is treated.
enum class FieldKind : std::uint8_t {
  Text = 0,
  Secret = 1,
  Url = 2,
  Totp = 3,
  Notes = 4,
};

std::string_view kind_text(Kind kind);
// Every text other than the first twelve kinds, "unknown" included, is Unknown.
Kind kind_from_text(std::string_view text);
std::string_view field_kind_text(FieldKind kind);
std::optional<FieldKind> field_kind_from_text(std::string_view text);

// When and by whom a value was written; ordered by ms, then c, then d (bytes).
struct Stamp {
  std::uint64_t ms = 0;
  std::uint32_t c = 0;
  std::string d;

  bool operator==(const Stamp&) const = default;
  std::strong_ordering operator<=>(const Stamp&) const = default;
};

struct Field {
  SecureString v;
  FieldKind k = FieldKind::Text;
  Stamp s;

  bool operator==(const Field&) const = default;
};

// Ordered by field, then v, then s.
struct HistoryEntry {
  std::string field;
  SecureString v;
  Stamp s;

  bool operator==(const HistoryEntry&) const = default;
  std::strong_ordering operator<=>(const HistoryEntry&) const = default;
};

struct Conflict {
  // Ascending byte order, no duplicates; may hold "deleted".
  std::vector<std::string> fields;

  bool operator==(const Conflict&) const = default;
};

// A reference from an environment entry to a field of another item.
struct EnvRef {
  std::string vault;
  std::string item;
  std::string field;

  bool operator==(const EnvRef&) const = default;
};

// Limits an item must keep before it is sealed.
inline constexpr std::size_t kMaxFields = 100;
inline constexpr std::size_t kMaxFieldName = 200;
inline constexpr std::size_t kMaxFieldValue = 65536;
// History entries kept per field name.
inline constexpr std::size_t kMaxHistoryPerField = 50;

struct Item {
  Kind kind = Kind::Login;
  std::map<std::string, Field, std::less<>> fields;
  std::vector<HistoryEntry> history;
  std::optional<Conflict> conflict;

  bool operator==(const Item&) const = default;

  std::optional<std::string_view> get(std::string_view name) const;
  // The "title" value, empty when absent.
  std::string_view title() const;
  // Pattern texts of the website rules in "urls".
  std::vector<std::string> urls() const;
  // Website rules of "urls".
  std::vector<urls::Rule> url_rules() const;

  // Sets a field; a kind of none means the default kind for the name.
  void set(std::string_view name, std::string_view value, std::optional<FieldKind> kind, const Stamp& stamp);
  // Takes a field out; a non-empty secret goes to the history (not normalised).
  void remove(std::string_view name);
  // Sorts, deduplicates and caps the history.
  void trim_history();
  void resolve_conflict() { conflict.reset(); }
  // Invalid "too many fields", "bad field name" or "field {} is too large".
  Result<void> validate() const;
};

FieldKind default_kind_for(std::string_view name);
// "{name}, {city}", the name or the city alone, or none.
std::optional<std::string> identity_line(const Item& item);

// Each "env:" field, in name order: the rest of the name and the reference read
// from the value, or the reader's error text.
std::vector<std::pair<std::string, std::expected<EnvRef, std::string>>> env_refs(const Item& item);

}  // namespace vault_core::item

namespace vault_core::sections {
// "section:{section}:{field}" → (section, field), both non-empty, borrowed from the name.
std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view name);
}  // namespace vault_core::sections

namespace vault_core::audit {
// Id of a device's audit item of one vault: 24 hex characters, "-", n in hex (8+ digits).
std::string item_id(std::string_view vault, std::string_view device, std::uint64_t n);
bool is_of(std::string_view id, std::string_view vault, std::string_view device);
}  // namespace vault_core::audit

namespace vault_core {
using item::Conflict;
using item::EnvRef;
using item::Field;
using item::FieldKind;
using item::HistoryEntry;
using item::Item;
using item::Stamp;
}  // namespace vault_core
