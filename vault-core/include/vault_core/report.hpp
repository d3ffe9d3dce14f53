#pragma once
// Read-only views over whole items: the security report, duplicate logins,
// the merge of chosen entries' fields, an item's timeline, its sections, and
// environment values (variable names, dotenv text, references).
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault_core/item.hpp"
#include "vault_core/sealed.hpp"
#include "vault_core/secure.hpp"

namespace vault_core::report {

// One current item, as the caller gathers it for the reports.
struct Entry {
  // `ms` of the "password" field's stamp; none without that field.
  std::optional<std::uint64_t> password_time;
  std::string vault;
  std::string id;
  const item::Item* item = nullptr;  // never null
  bool deleted = false;
};

enum class FindingLevel : std::uint8_t { Weak = 0, Reused = 1, Old = 2, NoTotp = 3 };
// "weak", "reused", "old", "noTotp".
std::string_view level_text(FindingLevel level);

struct Finding {
  std::string vault;
  std::string id;
  std::string detail;
  FindingLevel level = FindingLevel::Weak;

  bool operator==(const Finding&) const = default;
};

enum class EventKind : std::uint8_t { Created = 0, Changed = 1, Deleted = 2, Restored = 3, Merged = 4 };
// "created", "changed", "deleted", "restored", "merged".
std::string_view event_kind_text(EventKind kind);

struct Event {
  std::string rev;
  std::string device;
  std::vector<std::string> changed;
  std::vector<std::string> removed;
  std::uint64_t at = 0;
  EventKind kind = EventKind::Created;

  bool operator==(const Event&) const = default;
};

// One revision of an item for the timeline.
struct Revision {
  std::string rev;
  std::string device;
  const sealed::Payload* payload = nullptr;  // never null
};

// (vault id, item id) pairs, at least two.
using DuplicateGroup = std::vector<std::pair<std::string, std::string>>;
// A field's value and kind.
using FieldValue = std::pair<SecureString, item::FieldKind>;
// (section name, field name → value) in ascending order of section name.
using Sections = std::vector<std::pair<std::string, std::map<std::string, FieldValue>>>;

struct MergeResult {
  std::vector<item::HistoryEntry> history;
  std::map<std::string, FieldValue> fields;
};

// The payload of a revision id, or none.
using PayloadLookup = std::function<const sealed::Payload*(std::string_view rev)>;
// The current item of (vault id, item id), or none.
using ItemLookup = std::function<const item::Item*(std::string_view vault, std::string_view id)>;

// Weak, reused, old (when `old_days` is given) and no-one-time-code (when
// `no_totp` is set) findings of the live logins, in entry order.
std::vector<Finding> security(const std::vector<Entry>& entries, std::uint64_t now_ms,
                              std::optional<std::uint64_t> old_days, bool no_totp);
// Live logins of one vault sharing a site and a user name.
std::vector<DuplicateGroup> duplicates(const std::vector<Entry>& entries);
std::vector<Event> timeline(const std::vector<Revision>& revisions, const PayloadLookup& lookup);
Sections sections_of(const item::Item& item);
// Merges the fields of the entries into the one with id `keep`; `choice`
// names, per field, the item id whose value the person chose.
MergeResult merge_fields(std::string_view keep, const std::vector<std::pair<std::string, const item::Item*>>& entries,
                         const std::map<std::string, std::string>& choice);
// KEY='value' lines; values holding ' or a line feed are written escaped in
// double quotes. Pairs with an unusable name are skipped.
SecureString dotenv(const std::vector<std::pair<std::string, SecureString>>& pairs);
// The value a reference points at, or the text of why it cannot be followed.
std::expected<SecureString, std::string> follow(const item::EnvRef& ref, const ItemLookup& lookup);
// An environment variable name for a field name.
std::string var_name(std::string_view field_name);

}  // namespace vault_core::report
