/*
 * Holds the editing rules for vault items: named fields with a kind and a stamp, plus a history of
 * replaced secrets. Changes go through set and remove, which move old secret values into the
 * history; set then sorts, deduplicates and caps it. Other functions map kinds to their text
 * names, choose a default kind from a field name and check size limits. The end of the file splits
 * section field names and derives audit item ids from a vault and device.
 */
#include "vault_core/item.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <tuple>

#include "vault_core/bytes.hpp"
#include "vault_core/canon.hpp"
#include "vault_core/urls.hpp"
#include "tools_text.hpp"

namespace vault_core::item {
namespace {

// The position in this list is the enum's numeric value, so the entries must stay in the order of
// Kind, with "unknown" last as the fallback. The same order rule holds for kFieldKindTexts and
// FieldKind, where the lookup has no range check.
constexpr std::array<std::string_view, 13> kKindTexts = {
    "login", "note", "apiKey", "recoveryCodes", "passkey", "card", "bankAccount",
    "sshKey", "identity", "env", "prefs", "audit", "unknown"};
constexpr std::array<std::string_view, 5> kFieldKindTexts = {"text", "secret", "url", "totp", "notes"};

using tools_text::trim;

}  // namespace

std::string_view kind_text(Kind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kKindTexts.size() ? kKindTexts[i] : kKindTexts.back();
}

Kind kind_from_text(std::string_view text) {
  // Stops before the last entry: "unknown" and any unfamiliar text both end in Kind::Unknown.
  for (std::size_t i = 0; i + 1 < kKindTexts.size(); ++i) {
    if (kKindTexts[i] == text) return static_cast<Kind>(i);
  }
  return Kind::Unknown;
}

std::string_view field_kind_text(FieldKind kind) { return kFieldKindTexts[static_cast<std::size_t>(kind)]; }

std::optional<FieldKind> field_kind_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kFieldKindTexts.size(); ++i) {
    if (kFieldKindTexts[i] == text) return static_cast<FieldKind>(i);
  }
  return std::nullopt;
}

std::optional<std::string_view> Item::get(std::string_view name) const {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  // The view points into the item's own storage, so it must not be used after the field is changed
  // or removed.
  return it->second.v.view();
}

std::string_view Item::title() const { return get("title").value_or(std::string_view{}); }

std::vector<urls::Rule> Item::url_rules() const {
  const auto text = get("urls");
  return text ? urls::parse_rule_lines(*text) : std::vector<urls::Rule>{};
}

std::vector<std::string> Item::urls() const {
  std::vector<std::string> patterns;
  for (auto& rule : url_rules()) patterns.push_back(std::move(rule.pattern));
  return patterns;
}

void Item::set(std::string_view name, std::string_view value, std::optional<FieldKind> kind, const Stamp& stamp) {
  const FieldKind store = kind ? *kind : default_kind_for(name);
  auto it = fields.find(name);
  if (it != fields.end()) {
    Field& f = it->second;
    // Writing the same value and kind again leaves the field and its stamp alone, so a save
    // without changes does not look like a newer edit.
    if (!(f.v.view() == value && f.k == store)) {
      // Uses the old kind, so a secret is kept even when the new value is stored as plain text. A
      // change of kind alone adds nothing, since the value is not lost. The entry carries the
      // stamp the old value was written with, not the new one.
      if (!f.v.empty() && f.v.view() != value && (f.k == FieldKind::Secret || name == "password")) {
        history.push_back(HistoryEntry{std::string(name), std::move(f.v), f.s});
      }
      f.v.assign(value.data(), value.size());
      f.k = store;
      f.s = stamp;
    }
  } else {
    fields.emplace(std::string(name), Field{SecureString(value), store, stamp});
  }
  trim_history();
}

void Item::remove(std::string_view name) {
  auto it = fields.find(name);
  if (it == fields.end()) return;
  // Moved out before the erase, which would destroy the value that the history still needs.
  Field f = std::move(it->second);
  fields.erase(it);
  if (f.k == FieldKind::Secret && !f.v.empty()) {
    history.push_back(HistoryEntry{std::string(name), std::move(f.v), std::move(f.s)});
  }
}

void Item::trim_history() {
  // std::unique removes only neighbouring duplicates, so equal entries have to be brought together
  // first.
  std::sort(history.begin(), history.end());
  history.erase(std::unique(history.begin(), history.end()), history.end());
  // Newest first; equal stamps by field, then value. After the sort above
  // this equals a stable sort on the stamp alone.
  std::stable_sort(history.begin(), history.end(),
                   [](const HistoryEntry& a, const HistoryEntry& b) { return b.s < a.s; });
  // What to keep is decided before anything is moved, because the keys of counts are views into
  // the history's field names. The inner block ends the map's life before the moves below. Walking
  // newest first means the oldest entries of a field go once it is over the limit.
  std::vector<bool> keep(history.size());
  {
    std::map<std::string_view, std::size_t, std::less<>> counts;
    for (std::size_t i = 0; i < history.size(); ++i) keep[i] = ++counts[history[i].field] <= kMaxHistoryPerField;
  }
  std::vector<HistoryEntry> kept;
  kept.reserve(history.size());
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(history[i]));
  }
  history = std::move(kept);
}

// The limits are inclusive and sizes are in bytes, so accented letters use more than one. Only the
// fields are checked, not the history.
Result<void> Item::validate() const {
  if (fields.size() > kMaxFields) return error::fail(Error::invalid("too many fields"));
  for (const auto& [name, f] : fields) {
    if (name.empty() || name.size() > kMaxFieldName) return error::fail(Error::invalid("bad field name"));
    if (f.v.size() > kMaxFieldValue) return error::fail(Error::invalid(fmt::format("field {} is too large", name)));
  }
  return {};
}

FieldKind default_kind_for(std::string_view name) {
  // Section fields are decided by their last part alone: "section:Bank:value" is secret, while
  // "section:Bank:password" is plain text because the list of secret names below is not consulted.
  if (auto sec = sections::split(name)) {
    if (sec->second == "value") return FieldKind::Secret;
    if (sec->second == "notes") return FieldKind::Notes;
    return FieldKind::Text;
  }
  static constexpr std::string_view kSecretNames[] = {"password", "passphrase", "privateKey", "apiKey",
                                                      "number",   "expiry",     "cvv",        "pin",
                                                      "iban",     "codes",      "accountNumber"};
  for (auto s : kSecretNames) {
    if (name == s) return FieldKind::Secret;
  }
  if (name == "urls") return FieldKind::Url;
  if (name == "totp") return FieldKind::Totp;
  if (name == "notes") return FieldKind::Notes;
  return FieldKind::Text;
}

std::optional<std::string> identity_line(const Item& item) {
  std::string name_part;
  const auto full = item.get("fullName");
  if (full && !trim(*full).empty()) {
    name_part = std::string(*full);
  } else {
    const auto given = trim(item.get("givenName").value_or(""));
    const auto family = trim(item.get("familyName").value_or(""));
    // Trimming the joined text removes the space left when one half is missing: "Ann" with no
    // family name gives "Ann " and then "Ann". With both missing the result is empty.
    const std::string joined = fmt::format("{} {}", given, family);
    name_part = std::string(trim(joined));
  }
  const auto city = trim(item.get("city").value_or(""));
  if (!name_part.empty() && !city.empty()) return fmt::format("{}, {}", name_part, city);
  if (!name_part.empty()) return name_part;
  if (!city.empty()) return std::string(city);
  return std::nullopt;
}

}  // namespace vault_core::item

namespace vault_core::sections {

std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view name) {
  constexpr std::string_view kPrefix = "section:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kPrefix.size());
  // Cuts at the first colon after the prefix, so a section name cannot contain one but a field
  // name can: "section:Bank:a:b" gives "Bank" and "a:b".
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto section = rest.substr(0, colon);
  const auto field = rest.substr(colon + 1);
  if (section.empty() || field.empty()) return std::nullopt;
  return std::pair{section, field};
}

}  // namespace vault_core::sections

namespace vault_core::audit {
namespace {

constexpr std::size_t kPrefixLen = 24;

// Hashes a label with the vault and device and keeps the first 12 bytes as 24 hex digits. With the
// vault in the hash, one device gets a different prefix in each vault.
std::string id_prefix(std::string_view vault, std::string_view device) {
  const Bytes input = Canon::make(labels::kAuditItem).text(vault).text(device).finish();
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), input.data(), input.size());
  return to_hex(ByteView(digest.data(), kPrefixLen / 2));
}

}  // namespace

// The number is padded to eight hex digits, so 26 ends the id with "-0000001a". From 2^32 on it
// takes more digits, and is_of no longer accepts the id.
std::string item_id(std::string_view vault, std::string_view device, std::uint64_t n) {
  return fmt::format("{}-{:08x}", id_prefix(vault, device), n);
}

bool is_of(std::string_view id, std::string_view vault, std::string_view device) {
  // The length must be 24 + 1 + 8 = 33. Testing it first keeps the index of the dash in range, and
  // the hash is computed only if both cheap tests pass.
  return id.size() == kPrefixLen + 9 && id[kPrefixLen] == '-' && id.substr(0, kPrefixLen) == id_prefix(vault, device);
}

}  // namespace vault_core::audit
