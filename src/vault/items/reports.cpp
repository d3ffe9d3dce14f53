/*
 * Turns the items of an open vault into JSON answers and one dotenv text, and saves nothing
 * itself. The reports over the whole vault begin with all_items, whose rows are either handed to
 * the core's report functions or filtered here. The environment reports begin with one live item
 * and go through collect_env_rows, so the listing and the dotenv text agree on which variables
 * resolve. Every view exists twice: one form takes an open vault, and the form near the end gets
 * it from state::with_unlocked and calls the first.
 */
#include "vault/items/reports.hpp"

#include <map>
#include <optional>

#include "vault/sync/purge.hpp"
#include "vault/records/sync.hpp"
#include "vault_core/item_json.hpp"
#include "vault_core/urls.hpp"

namespace vault::items {
namespace {

using vault_core::EnvRef;
using vault_core::SecureString;
using vault_core::item::Item;
using vault_core::item::Kind;
using vault_core::session::CurrentItem;
namespace report = vault_core::report;

constexpr std::string_view kDot = " \xC2\xB7 ";  // " · "

std::vector<CurrentItem> all_items(const state::UnlockedVault& v) {
  return vault_item_rows(v.session(), vault_core::session::session_vault_ids(v.session()));
}

std::string joined(std::string_view a, std::string_view b) {
  std::string out(a);
  out += kDot;
  out += b;
  return out;
}

// One variable of an environment item, followed to its value or its problem.
struct EnvEntry {
  std::string var;
  // Empty when the variable's value did not read as a reference. It is set even when following the
  // reference failed, so test value, not ref, to learn whether the variable resolved.
  std::optional<EnvRef> ref;
  std::expected<SecureString, std::string> value;
};

// Live items looked up once each; deleted or missing ones are none.
class LiveItems {
 public:
  explicit LiveItems(const state::UnlockedVault& v) : v_(v) {}
  // A miss is cached as an empty optional, so a missing item is looked up once too. The returned
  // pointer stays good for the life of this object, because a std::map does not move its entries
  // when others are added.
  const Item* find(std::string_view vault, std::string_view id) {
    auto key = std::pair{std::string(vault), std::string(id)};
    auto it = cache_.find(key);
    if (it == cache_.end()) it = cache_.emplace(key, sync::current_item(v_, vault, id)).first;
    return it->second ? &*it->second : nullptr;
  }

 private:
  const state::UnlockedVault& v_;
  std::map<std::pair<std::string, std::string>, std::optional<Item>> cache_;
};

std::vector<EnvEntry> collect_env_rows(const state::UnlockedVault& v, const Item& env) {
  LiveItems live(v);
  // The lookup holds live by reference and hands out pointers into its cache, so it must not be
  // kept beyond this call.
  const report::ItemLookup lookup = [&](std::string_view vault, std::string_view id) { return live.find(vault, id); };
  std::vector<EnvEntry> out;
  for (auto& [var, ref] : vault_core::item::env_refs(env)) {
    // A value from a backup or another device may be any JSON at all: shown
    // as one plain text, never the reader's.
    if (!ref) {
      out.push_back({var, std::nullopt, std::unexpected(std::string(kEnvNotAReference))});
      continue;
    }
    auto value = report::follow(*ref, lookup);
    out.push_back({var, *ref, std::move(value)});
  }
  return out;
}

// The field's label on the referenced item: its section's label, else the
// field name without leading "custom:".
std::string field_label(const state::UnlockedVault& v, const EnvRef& ref) {
  // A field such as "section:prod:value" takes its label from "section:prod:label" on the same
  // item. If the item or that label is missing, control falls through to the plain field name.
  if (auto parts = vault_core::sections::split(ref.field)) {
    if (auto entry = v.session().item(ref.vault, ref.item)) {
      const std::string name = "section:" + std::string(parts->first) + ":label";
      if (auto label = entry->resolved.item.get(name)) return std::string(*label);
    }
  }
  // The prefix is stripped as often as it repeats: "custom:custom:PIN" gives "PIN".
  std::string_view name = ref.field;
  while (name.starts_with("custom:")) name.remove_prefix(7);
  return std::string(name);
}

// Reading e.ref after the first check is sound because collect_env_rows stores a value only for a
// variable with a reference. The secret itself stays out of the row; the answer says just where it
// comes from.
Json env_row_value(const state::UnlockedVault& v, const EnvEntry& e) {
  if (!e.value) return Json{{"var", e.var}, {"ok", false}, {"problem", e.value.error()}};
  return Json{{"var", e.var},
              {"ok", true},
              {"ref", Json{{"vault", e.ref->vault}, {"item", e.ref->item}, {"field", e.ref->field}}},
              {"label", joined(sync::item_title(v, e.ref->vault, e.ref->item), field_label(v, *e.ref))}};
}

// The view points into the map's own storage, so callers copy it into a string before the map goes
// away. A missing name gives an empty view.
std::string_view value_of(const std::map<std::string, report::FieldValue>& fields, const std::string& name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::string_view() : it->second.first.view();
}

}  // namespace

std::vector<CurrentItem> vault_item_rows(const vault_core::Session& session, const std::vector<std::string>& vaults) {
  std::vector<CurrentItem> rows;
  for (const auto& vault : vaults) {
    for (auto& entry : session.items(vault)) rows.push_back(std::move(entry));
  }
  return rows;
}

std::vector<report::Entry> report_entries(const std::vector<CurrentItem>& rows) {
  std::vector<report::Entry> entries;
  entries.reserve(rows.size());
  for (const auto& row : rows) {
    report::Entry e;
    const auto& fields = row.resolved.item.fields;
    // The time of the password field, not of the whole item; an item without that field keeps
    // password_time unset.
    if (auto pw = fields.find("password"); pw != fields.end()) e.password_time = pw->second.s.ms;
    e.vault = row.vault;
    e.id = row.id;
    // A pointer into rows, so the vector must not grow or be reordered while the entries are in
    // use.
    e.item = &row.resolved.item;
    e.deleted = row.resolved.deleted;
    entries.push_back(std::move(e));
  }
  return entries;
}

Json entry_title_rows(const state::UnlockedVault& v, const std::vector<std::pair<std::string, std::string>>& entries) {
  Json rows = Json::array();
  for (const auto& [vault, id] : entries) rows.push_back(Json{{"vault", vault}, {"id", id}, {"title", sync::item_title(v, vault, id)}});
  return rows;
}

Json security_view(const state::UnlockedVault& v, const records::SecurityArgs& args) {
  const auto now = state::now_ms();
  // Held in a named local because the entries made from it point at its items.
  const auto rows = all_items(v);
  Json findings = Json::array();
  for (const auto& f : report::security(report_entries(rows), now, args.oldAfterDays, args.noTotp)) {
    findings.push_back(records::finding_to_value(f));
  }
  return Json{{"findings", std::move(findings)}};
}

Json duplicates_view(const state::UnlockedVault& v) {
  const auto rows = all_items(v);
  auto entries = report_entries(rows);
  // The duplicate search gets its entries without password times; the security report is the one
  // that passes them on.
  for (auto& e : entries) e.password_time.reset();
  Json groups = Json::array();
  for (const auto& group : report::duplicates(entries)) groups.push_back(entry_title_rows(v, group));
  return Json{{"groups", std::move(groups)}};
}

Json timeline_view(const state::UnlockedVault& v, std::string_view vault, std::string_view item) {
  // The map and the revision list below point at payloads owned by the session, so the session
  // must stay unchanged until the timeline is built.
  const auto opened = v.session().revisions_of(vault, item);
  std::map<std::string, const vault_core::sealed::Payload*, std::less<>> by_rev;
  std::vector<report::Revision> revisions;
  for (const auto* o : opened) {
    by_rev.emplace(o->envelope.rev, &o->payload);
    revisions.push_back({o->envelope.rev, o->envelope.device, &o->payload});
  }
  // A revision that is not among the opened ones gives a null payload.
  const report::PayloadLookup lookup = [&](std::string_view rev) -> const vault_core::sealed::Payload* {
    auto it = by_rev.find(rev);
    return it == by_rev.end() ? nullptr : it->second;
  };
  return Json{{"events", sync::timeline_rows(v.session(), report::timeline(revisions, lookup))}};
}

Json url_test_view(const state::UnlockedVault& v, std::string_view url) {
  Json matches = Json::array();
  for (const auto& row : all_items(v)) {
    const auto& item = row.resolved.item;
    if (row.resolved.deleted || item.kind != Kind::Login) continue;
    const auto rules = item.url_rules();
    const auto rank = vault_core::urls::entry_matches(rules, url);
    if (rank == vault_core::urls::kRankNone) continue;
    // A direct match is told apart from all other matching ranks, which are reported as "group".
    matches.push_back(Json{{"vault", row.vault},
                           {"id", row.id},
                           {"title", std::string(item.title())},
                           {"fill", rank == vault_core::urls::kRankDirect ? "direct" : "group"}});
  }
  return Json{{"matches", std::move(matches)}};
}

Json env_source_rows(const state::UnlockedVault& v) {
  Json sources = Json::array();
  // The field text is what a reference to this source has to name, while label and var are
  // suggestions for display and for the variable's name.
  auto add = [&](const CurrentItem& row, std::string field, std::string label, std::string var) {
    sources.push_back(Json{{"vault", row.vault}, {"item", row.id}, {"field", std::move(field)},
                           {"label", std::move(label)}, {"var", std::move(var)}});
  };
  for (const auto& row : all_items(v)) {
    const auto& item = row.resolved.item;
    if (row.resolved.deleted || item.fields.empty() || item.kind == Kind::Prefs || item.kind == Kind::Audit) continue;
    const std::string title(item.title());
    for (const auto& [section, fields] : report::sections_of(item)) {
      // A section counts as a source if it has either a "value" or a "ref" field; in both cases
      // the source is named by its "value" field.
      if (!fields.contains("value") && !fields.contains("ref")) continue;
      // "Key" stands in when the label field is absent. A label that is present but empty is used
      // as it is.
      std::string label = fields.contains("label") ? std::string(value_of(fields, "label")) : std::string("Key");
      std::string var = fields.contains("var") ? std::string(value_of(fields, "var")) : report::var_name(label);
      add(row, "section:" + section + ":value", joined(title, label), std::move(var));
    }
    if (item.kind == Kind::ApiKey && item.fields.contains("apiKey")) {
      // A variable name stored on the item wins over one made from the title.
      auto var = item.get("var");
      add(row, "apiKey", title, var ? std::string(*var) : report::var_name(title));
    }
    for (const auto& [name, field] : item.fields) {
      if (!name.starts_with("custom:") || field.k != vault_core::FieldKind::Secret) continue;
      // 7 is the length of "custom:". "custom:PIN" is labelled with "PIN", but the source keeps
      // the full field name so that a reference can find it.
      const std::string_view rest = std::string_view(name).substr(7);
      add(row, name, joined(title, rest), report::var_name(rest));
    }
  }
  return Json{{"sources", std::move(sources)}};
}

// A missing environment fails the whole answer, while a variable that does not resolve only gets a
// row with its problem.
std::expected<Json, std::string> env_rows_view(const state::UnlockedVault& v, std::string_view vault, std::string_view item) {
  auto env = sync::current_item(v, vault, item);
  if (!env) return std::unexpected(std::string(kEnvironmentGone));
  Json rows = Json::array();
  for (const auto& e : collect_env_rows(v, *env)) rows.push_back(env_row_value(v, e));
  return Json{{"rows", std::move(rows)}};
}

std::expected<DotenvText, std::string> build_dotenv_text(const state::UnlockedVault& v, std::string_view vault,
                                                         std::string_view item) {
  auto env = sync::current_item(v, vault, item);
  if (!env) return std::unexpected(std::string(kEnvironmentGone));
  std::vector<std::pair<std::string, SecureString>> pairs;
  DotenvText out;
  for (auto& e : collect_env_rows(v, *env)) {
    if (e.value) {
      // The secret is moved out of its row, so the row's value must not be read after this.
      pairs.emplace_back(e.var, std::move(*e.value));
    } else {
      out.problems.push_back(e.var + ": " + e.value.error());
    }
  }
  // Counts resolved variables only: with three variables of which one dangles, count is 2 and
  // problems has one line. The call succeeds even if none resolve.
  out.count = pairs.size();
  out.text = report::dotenv(pairs);
  return out;
}

namespace {

using Viewed = std::expected<Json, std::string>;

}  // namespace

// The lambda names its return type because the inner view returns plain Json, which has to become
// the expected type. The environment rows and dotenv wrappers below need no such type, as their
// inner functions already return one.
Viewed security_view(const records::SecurityArgs& args) {
  return state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) -> Viewed { return security_view(v, args); });
}

Viewed duplicates_view() {
  return state::with_unlocked(state::Activity::Unchanged, [](state::UnlockedVault& v) -> Viewed { return duplicates_view(v); });
}

Viewed timeline_view(std::string_view vault, std::string_view item) {
  return state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) -> Viewed { return timeline_view(v, vault, item); });
}

Viewed url_test_view(std::string_view url) {
  return state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) -> Viewed { return url_test_view(v, url); });
}

Viewed env_source_rows() {
  return state::with_unlocked(state::Activity::Unchanged, [](state::UnlockedVault& v) -> Viewed { return env_source_rows(v); });
}

Viewed env_rows_view(std::string_view vault, std::string_view item) {
  return state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) { return env_rows_view(v, vault, item); });
}

std::expected<DotenvText, std::string> build_dotenv_text(std::string_view vault, std::string_view item) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) { return build_dotenv_text(v, vault, item); });
}

}  // namespace vault::items
