/*
 * Builds read-only reports and conversions over vault items: password findings, duplicate logins,
 * a revision timeline, field merging, and the export of values as environment variables. The
 * functions take their input by reference and return fresh results, so they share no state and
 * need no order of calls. Ordered maps and sets do the grouping, which keeps much of the output
 * independent of input order. Lookups supplied by the caller may return null, and that case is
 * handled in each place.
 */
#include "vault_core/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "tools_text.hpp"
#include "vault_core/generator.hpp"
#include "vault_core/text_case.hpp"
#include "vault_core/urls.hpp"

namespace vault_core::report {
namespace {

constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::uint32_t kWeakBelow = 50;

// The deleted flag is tested first, so the item pointer is not touched for a deleted entry.
bool live_login(const Entry& e) { return !e.deleted && e.item->kind == item::Kind::Login; }

const item::Item* item_of(const std::vector<std::pair<std::string, const item::Item*>>& entries,
                          std::string_view id) {
  for (const auto& [eid, it] : entries) {
    if (eid == id) return it;
  }
  return nullptr;
}

const item::Field* field_of(const item::Item* it, std::string_view name) {
  if (it == nullptr) return nullptr;
  const auto f = it->fields.find(name);
  return f == it->fields.end() ? nullptr : &f->second;
}

}  // namespace

// The enumerator's value is the index, so the texts must stay in the declaration order of
// FindingLevel.
std::string_view level_text(FindingLevel level) {
  static constexpr std::string_view kTexts[] = {"weak", "reused", "old", "noTotp"};
  return kTexts[static_cast<std::size_t>(level)];
}

// Indexed the same way, by the value of EventKind.
std::string_view event_kind_text(EventKind kind) {
  static constexpr std::string_view kTexts[] = {"created", "changed", "deleted", "restored", "merged"};
  return kTexts[static_cast<std::size_t>(kind)];
}

// Works in two passes, because reuse can only be judged once every password has been counted.
// Counting spans all the entries given, so a password shared between two vaults is reported for
// both. Logins without a password are left out of every check, the one for a missing totp
// included.
std::vector<Finding> security(const std::vector<Entry>& entries, std::uint64_t now_ms,
                              std::optional<std::uint64_t> old_days, bool no_totp) {
  // The keys are views and do not own the password text.
  std::map<std::string_view, std::size_t> uses;
  for (const auto& e : entries) {
    if (!live_login(e)) continue;
    const auto pw = e.item->get("password");
    if (pw && !pw->empty()) ++uses[*pw];
  }
  std::vector<Finding> out;
  for (const auto& e : entries) {
    if (!live_login(e)) continue;
    const auto pw = e.item->get("password");
    if (!pw || pw->empty()) continue;
    auto add = [&](FindingLevel level, std::string detail) {
      out.push_back(Finding{e.vault, e.id, std::move(detail), level});
    };
    const std::uint32_t bits = generator::estimate_bits(*pw);
    if (bits < kWeakBelow) add(FindingLevel::Weak, fmt::format("about {} bits", bits));
    const std::size_t n = uses[*pw];
    if (n >= 2) add(FindingLevel::Reused, fmt::format("used by {} entries", n));
    if (old_days && e.password_time) {
      // Counts whole days, so 89 days and 23 hours is 89 and does not reach a limit of 90. A
      // password time at or after now gives age 0 instead of wrapping around.
      const std::uint64_t age = now_ms > *e.password_time ? (now_ms - *e.password_time) / kDayMs : 0;
      if (age >= *old_days) add(FindingLevel::Old, fmt::format("{} days old", age));
    }
    if (no_totp && !e.item->fields.contains("totp")) add(FindingLevel::NoTotp, "");
  }
  return out;
}

// Groups logins that share a vault, a site and a user name. Names are trimmed and case-folded
// first, so " Ann" and "ann" meet. An entry with several sites is filed under each of them.
std::vector<DuplicateGroup> duplicates(const std::vector<Entry>& entries) {
  // (vault, site key, user name) → item ids; both ordered by bytes.
  std::map<std::tuple<std::string, std::string, std::string>, std::set<std::string>> by_key;
  for (const auto& e : entries) {
    if (!live_login(e)) continue;
    const auto user = e.item->get("username");
    if (!user) continue;
    const std::string name = text_case::fold(tools_text::trim(*user));
    if (name.empty()) continue;
    // A set, because several rules of one entry can lead to the same site key.
    std::set<std::string> sites;
    for (const auto& rule : e.item->url_rules()) {
      if (rule.match == urls::Match::Regex) continue;
      std::string key = urls::site_key(rule.pattern);
      if (!key.empty()) sites.insert(std::move(key));
    }
    for (const auto& site : sites) by_key[{e.vault, site, name}].insert(e.id);
  }
  std::vector<DuplicateGroup> out;
  std::set<std::vector<std::string>> reported;
  for (const auto& [key, ids] : by_key) {
    if (ids.size() < 2) continue;
    std::vector<std::string> list(ids.begin(), ids.end());
    // Two logins that share both a.com and b.com would come up under each site; the id list is
    // remembered so the pair appears once. If a third login shares only a.com, the lists differ
    // and both groups are reported.
    if (!reported.insert(list).second) continue;
    DuplicateGroup group;
    for (auto& id : list) group.emplace_back(std::get<0>(key), std::move(id));
    out.push_back(std::move(group));
  }
  return out;
}

// Turns each revision into one event and sorts them by time, then by revision where times are
// equal. The payload pointer of every revision must be set.
std::vector<Event> timeline(const std::vector<Revision>& revisions, const PayloadLookup& lookup) {
  std::vector<Event> out;
  out.reserve(revisions.size());
  for (const auto& r : revisions) {
    const sealed::Payload& p = *r.payload;
    Event ev;
    ev.rev = r.rev;
    ev.device = r.device;
    ev.at = p.stamp.ms;
    for (const auto& [name, f] : p.item.fields) {
      // A field whose stamp equals the payload's own was written by this very revision; older
      // stamps were carried over.
      if (f.s == p.stamp) ev.changed.push_back(name);
    }
    // Only the first parent is compared, even for a merge. If the lookup does not find it, no
    // removals are listed and the parent counts as not deleted.
    const sealed::Payload* parent = p.parents.empty() ? nullptr : lookup(p.parents.front());
    if (parent != nullptr) {
      for (const auto& [name, f] : parent->item.fields) {
        if (!p.item.fields.contains(name)) ev.removed.push_back(name);
      }
    }
    const bool parent_deleted = parent != nullptr && parent->deleted;
    // The order decides overlapping cases: a revision with two parents that deletes a live entry
    // is Deleted, not Merged.
    if (p.parents.empty()) ev.kind = EventKind::Created;
    else if (p.deleted && !parent_deleted) ev.kind = EventKind::Deleted;
    else if (!p.deleted && parent_deleted) ev.kind = EventKind::Restored;
    else ev.kind = p.parents.size() == 1 ? EventKind::Changed : EventKind::Merged;
    out.push_back(std::move(ev));
  }
  std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) {
    return std::tie(a.at, a.rev) < std::tie(b.at, b.rev);
  });
  return out;
}

// Regroups flat field names into sections. Names that do not split are skipped, and the maps leave
// both the sections and their fields sorted by name.
Sections sections_of(const item::Item& it) {
  std::map<std::string, std::map<std::string, FieldValue>> by_section;
  for (const auto& [name, f] : it.fields) {
    const auto parts = sections::split(name);
    if (!parts) continue;
    by_section[std::string(parts->first)].insert_or_assign(std::string(parts->second), FieldValue{f.v, f.k});
  }
  Sections out;
  for (auto& [section, fields] : by_section) out.emplace_back(section, std::move(fields));
  return out;
}

// Combines several entries into one set of fields. For each name the chosen entry wins, then the
// kept one, then the first entry that has the field. The url rules are the exception: they are
// joined, not chosen.
MergeResult merge_fields(std::string_view keep, const std::vector<std::pair<std::string, const item::Item*>>& entries,
                         const std::map<std::string, std::string>& choice) {
  MergeResult out;
  const item::Item* kept = item_of(entries, keep);
  std::set<std::string_view> names;
  for (const auto& [id, it] : entries) {
    for (const auto& [name, f] : it->fields) names.insert(name);
  }
  for (const std::string_view name : names) {
    if (name == "urls") {
      std::vector<urls::Rule> rules;
      auto collect = [&](const item::Item* it) {
        for (auto& rule : it->url_rules()) {
          if (std::find(rules.begin(), rules.end(), rule) == rules.end()) rules.push_back(std::move(rule));
        }
      };
      // The kept entry's rules go first and so hold their place at the front; rules from the
      // others are added only if not already present.
      if (kept != nullptr) collect(kept);
      for (const auto& [id, it] : entries) {
        if (id != keep) collect(it);
      }
      const std::string text = urls::format_rules(rules);
      if (!text.empty()) out.fields.insert_or_assign("urls", FieldValue{SecureString(text), item::FieldKind::Url});
      continue;
    }
    const item::Field* source = nullptr;
    if (const auto c = choice.find(std::string(name)); c != choice.end()) {
      source = field_of(item_of(entries, c->second), name);
    }
    if (source == nullptr) source = field_of(kept, name);
    // Ends with a source in every case, because each name was collected from one of these entries.
    // The dereferences below depend on that.
    for (std::size_t i = 0; source == nullptr && i < entries.size(); ++i) source = field_of(entries[i].second, name);
    for (const auto& [id, it] : entries) {
      const item::Field* f = field_of(it, name);
      // Values that lose and differ from the winner go to the history with their own stamp, if
      // they are of the kinds below; empty or equal ones would add nothing.
      if (f == nullptr || f->v.empty() || f->v == source->v) continue;
      const bool kept_kind = f->k == item::FieldKind::Secret || f->k == item::FieldKind::Text ||
                             f->k == item::FieldKind::Notes || name == "password";
      if (kept_kind) out.history.push_back(item::HistoryEntry{std::string(name), f->v, f->s});
    }
    out.fields.insert_or_assign(std::string(name), FieldValue{source->v, source->k});
  }
  // Earlier histories of the other entries are appended, but the kept entry's own history is not
  // part of the result.
  for (const auto& [id, it] : entries) {
    if (id != keep) out.history.insert(out.history.end(), it->history.begin(), it->history.end());
  }
  return out;
}

// Writes one NAME='value' line per pair. A pair whose name is empty, too long, starts with a digit
// or has characters outside A-Z, 0-9 and underscore is silently left out.
SecureString dotenv(const std::vector<std::pair<std::string, SecureString>>& pairs) {
  SecureString out;
  for (const auto& [name, value] : pairs) {
    const bool name_ok = !name.empty() && name.size() <= 100 && !(name[0] >= '0' && name[0] <= '9') &&
                         std::all_of(name.begin(), name.end(), [](char c) {
                           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                         });
    if (!name_ok) continue;
    out.append(name.data(), name.size());
    out.push_back('=');
    // Single quotes keep everything literal but cannot contain a single quote themselves, so such
    // values, and those with newlines, take the escaped form. The value it's $5 is written as
    // "it's \$5".
    if (value.find('\'') == SecureString::npos && value.find('\n') == SecureString::npos) {
      out.push_back('\'');
      out.append(value.data(), value.size());
      out.push_back('\'');
    } else {
      // Inside double quotes a shell would still expand \ " $ and `.
      out.push_back('"');
      for (char c : value) {
        switch (c) {
          case '\\': out += "\\\\"; break;
          case '"': out += "\\\""; break;
          case '$': out += "\\$"; break;
          case '`': out += "\\`"; break;
          case '\n': out += "\\n"; break;
          default: out.push_back(c);
        }
      }
      out.push_back('"');
    }
    out.push_back('\n');
  }
  return out;
}

// Resolves a reference to its value, going through at most one link. The error texts say which
// step failed.
std::expected<SecureString, std::string> follow(const item::EnvRef& ref, const ItemLookup& lookup) {
  const item::Item* it = lookup(ref.vault, ref.item);
  if (it == nullptr) return std::unexpected("the entry it points at is gone");
  if (const auto v = it->get(ref.field)) return SecureString(*v);
  const auto parts = sections::split(ref.field);
  if (parts && parts->second == "value") {
    // When the value field of a section is missing, its ref field may say where the key went, as
    // vault/item. A link v1/i1 is split at the first slash, and apiKey is read from item i1 in
    // vault v1.
    const std::string ref_name = fmt::format("section:{}:ref", parts->first);
    if (const auto link = it->get(ref_name)) {
      const auto slash = link->find('/');
      if (slash == std::string_view::npos) return std::unexpected("a moved key's link is broken");
      const item::Item* moved = lookup(link->substr(0, slash), link->substr(slash + 1));
      if (moved == nullptr) return std::unexpected("the key was moved to an entry that is gone");
      const auto key = moved->get("apiKey");
      if (!key) return std::unexpected("the moved key has no value");
      return SecureString(*key);
    }
  }
  return std::unexpected(fmt::format("the field {} is gone", ref.field));
}

// Makes an environment variable name: ASCII letters are raised to upper case and each run of other
// characters becomes one underscore, dropped at either end. "api-key (2)" gives API_KEY_2.
// Different field names can give the same result, as "a b" and "a-b" do.
std::string var_name(std::string_view field_name) {
  std::string out;
  bool in_run = false;
  for (std::size_t i = 0; i < field_name.size();) {
    // next advances i past the whole character, which is why the loop header has no increment.
    const char32_t c = tools_text::next(field_name, i);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
      in_run = false;
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      in_run = false;
    } else if (!in_run) {
      if (!out.empty()) out.push_back('_');
      in_run = true;
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  // A variable name cannot start with a digit, so 2fa becomes KEY_2FA; a name with no usable
  // character becomes KEY_.
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(0, "KEY_");
  return out;
}

}  // namespace vault_core::report
