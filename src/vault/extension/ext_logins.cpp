/*
 * Matches saved logins against the address a browser shows, hands out their values and edits the
 * site lists kept in the synced preferences. Helpers that take a state::UnlockedVault work on a
 * vault the caller has already opened; the functions that answer a request open it through
 * state::with_unlocked and then call those helpers. Filling and adding a site share one path:
 * check_fill_site judges the page, and a rule it returns is saved by add_url_rule_to_login before
 * success is reported. The listings walk the live logins, give each a sort key and keep the first
 * rows.
 */
#include "vault/extension/ext_logins.hpp"

#include <algorithm>
#include <arpa/inet.h>

#include "vault/state/desktop.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault/sync/save.hpp"
#include "vault/extension/wallet.hpp"
#include "vault_core/json_value.hpp"
#include "vault_core/session.hpp"
#include "vault_core/text_case.hpp"
#include "vault_core/totp.hpp"

namespace vault::extension {

namespace urls = vault_core::urls;
namespace item = vault_core::item;
using vault_core::SecureString;
using vault_core::membership::Role;

namespace {

// A missing field and an empty one both come out as "", which is enough for display; use filled or
// it.get where the difference counts.
std::string field_text(const item::Item& it, std::string_view name) { return std::string(it.get(name).value_or("")); }

bool filled(const item::Item& it, std::string_view name) {
  auto v = it.get(name);
  return v && !v->empty();
}

// Returns a view into `s`, so the text behind it must outlive the result. Only these six ASCII
// blanks are removed; other Unicode spaces stay.
std::string_view trim_ascii(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Starts a change from the item's whole present content, with each field's kind, so a caller
// overwrites just the field it means to alter. The field texts are copied into SecureString
// because passwords are among them.
sync::ItemChange change_of(std::string_view vault, std::string_view id, const item::Item& it) {
  sync::ItemChange c;
  c.vault = std::string(vault);
  c.item = std::string(id);
  c.kind = it.kind;
  for (const auto& [name, field] : it.fields)
    c.fields.emplace(name, std::pair{SecureString(field.v.view()), std::optional(field.k)});
  return c;
}

// Built once per listing and passed to login_view_row, so the vault rows are not read again for
// each login.
std::map<std::string, std::string, std::less<>> vault_names_of(const state::UnlockedVault& v) {
  std::map<std::string, std::string, std::less<>> out;
  for (auto& row : sync::vault_rows(v)) out.emplace(row.id, row.name);
  return out;
}

// Calls `body` with the vault id, item id and item, skipping deleted items and other kinds. The
// references are into the session's data, so `body` copies what it wants to keep and must not
// change the vault during the walk.
template <class F>
void for_each_login(const state::UnlockedVault& v, F&& body) {
  for (const auto& vault_id : vault_core::session::session_vault_ids(v.session())) {
    for (const auto& current : v.session().items(vault_id)) {
      if (current.resolved.deleted || current.resolved.item.kind != item::Kind::Login) continue;
      body(vault_id, current.id, current.resolved.item);
    }
  }
}

// The key is a rank and then a lower-cased title, smaller first: {0, "zoo"} comes before {1,
// "bank"}. The stable sort leaves logins with equal keys in walk order. Rows are moved out, so
// `rows` is spent afterwards.
Json first_rows(std::vector<std::pair<std::pair<int, std::string>, Json>>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (std::size_t i = 0; i < rows.size() && i < kMaxLoginRows; ++i) out.push_back(std::move(rows[i].second));
  return out;
}

std::string_view relation_text(urls::SiteRelation r) {
  switch (r) {
    case urls::SiteRelation::Same:
      return "same";
    case urls::SiteRelation::Group:
      return "group";
    case urls::SiteRelation::Unrelated:
      return "unrelated";
    case urls::SiteRelation::Lookalike:
      return "lookalike";
  }
  // Reached only by a value outside the four cases; it then counts as unrelated.
  return "unrelated";
}

// Sixteen bytes hold an IPv6 address, the larger of the two forms. Only the yes or no of inet_pton
// is used, not the parsed bytes.
bool is_ip_address(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

// Bytes outside A to Z are compared as they are, so "Ann" equals "aNN" but accented capitals
// differ from their small letters.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The order of the tests is the rule: a page that is not secure is refused first, a matching rule
// then allows the fill, and a lookalike is refused before `add_site` is looked at, so no choice of
// `add_site` gets past that refusal. A returned rule is only a proposal; the caller has to save
// it.
std::expected<std::optional<urls::Rule>, std::string> check_fill_site(const std::vector<urls::Rule>& rules,
                                                                      std::string_view page,
                                                                      std::string_view add_site) {
  // The address as the browser reads it decides, never its raw text.
  const urls::PageAddress address = urls::page_address(page);
  if (!urls::is_secure_page(address)) return std::unexpected(std::string(kFillsOnlySecure));
  const std::string& host = address.host;
  if (urls::entry_matches(rules, address) != urls::kRankNone) return std::nullopt;
  if (urls::site_relation(rules, address) == urls::SiteRelation::Lookalike) {
    return std::unexpected(urls::base_domain(host) +
                           " looks like one of this login's sites but is not. Telvar Vault will not fill it here.");
  }
  // "once" allows this fill and leaves the login's rules as they were, hence no rule to save.
  if (add_site == "once") return std::nullopt;
  // On login.example.com, "host" proposes a Host rule for login.example.com, while "site" proposes
  // a Domain rule for the base domain, example.com.
  if (add_site == "host") return urls::Rule{urls::Match::Host, host};
  if (add_site == "site") return urls::Rule{urls::Match::Domain, urls::base_domain(host)};
  return std::unexpected(std::string(kNotForThisSite));
}

// Three outcomes: a value, none when the login lacks the field, or an error. An empty username or
// password still counts as a value, but an empty totp counts as lacking.
std::expected<std::optional<SecureString>, std::string> fill_field_value(const item::Item& it, std::string_view name) {
  if (name == "username" || name == "password") {
    auto value = it.get(name);
    if (!value) return std::nullopt;
    return SecureString(*value);
  }
  if (name == "totp") {
    auto value = it.get("totp");
    if (!value || value->empty()) return std::nullopt;
    auto parsed = vault_core::Totp::parse(*value);
    if (!parsed) return std::unexpected(parsed.error().text());
    // code_at takes seconds and the clock gives milliseconds, hence the division. The code is the
    // first part of its result.
    return SecureString(parsed->code_at(state::now_ms() / 1000).first);
  }
  return std::unexpected("Telvar Vault does not fill \"" + std::string(name) + "\".");
}

// Needs the Editor or Owner role in that vault; a missing role is refused like a view-only one.
// The rule is checked before the item is read, and a failed save is passed on as its own text.
std::expected<void, std::string> add_url_rule_to_login(state::UnlockedVault& v, std::string_view vault, std::string_view id,
                                                       const urls::Rule& rule) {
  auto role = v.session().role(vault);
  if (!role || (*role != Role::Editor && *role != Role::Owner)) return std::unexpected(std::string(kViewOnlyLogins));
  if (auto problem = urls::check_rule(rule)) return std::unexpected(*problem);
  auto current = v.session().item(vault, id);
  if (!current) return std::unexpected(std::string(kLoginGone));
  auto rules = current->resolved.item.url_rules();
  // An equal match and pattern already in place is a success without a save, so repeating the
  // request makes no new change.
  for (const auto& r : rules)
    if (r.match == rule.match && r.pattern == rule.pattern) return {};
  rules.push_back(rule);
  auto change = change_of(vault, id, current->resolved.item);
  // Replaces the urls text copied by change_of with the full list, old rules first and the new one
  // last.
  change.fields["urls"] = {SecureString(urls::format_rules(rules)), item::FieldKind::Url};
  auto saved = sync::save_items(v, {std::move(change)});
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

// Patterns that yield no base domain are left out, so the result can be shorter than `rules`.
std::vector<std::string> base_domains_of(const std::vector<urls::Rule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) {
    auto d = urls::base_domain(r.pattern);
    if (!d.empty()) out.push_back(std::move(d));
  }
  return out;
}

// Secrets stay out of the row: the password and the one-time code appear only as hasPassword and
// hasTotp. A vault id without a known name gives an empty vaultName.
Json login_view_row(const std::map<std::string, std::string, std::less<>>& vault_names, std::string_view vault,
                    std::string_view id, const item::Item& it, std::string_view match) {
  auto name = vault_names.find(vault);
  return Json{{"vault", std::string(vault)},
              {"vaultName", name != vault_names.end() ? name->second : std::string()},
              {"id", std::string(id)},
              {"title", field_text(it, "title")},
              {"username", field_text(it, "username")},
              {"hasPassword", filled(it, "password")},
              {"hasTotp", filled(it, "totp")},
              {"sites", base_domains_of(it.url_rules())},
              {"match", std::string(match)}};
}

// A page that is not secure gets an empty list rather than an error. Logins are ranked by the
// value entry_matches returns, then by title; any match other than a direct one is labelled
// "group".
Json page_login_rows(const state::UnlockedVault& v, std::string_view raw_page) {
  const urls::PageAddress page = urls::page_address(raw_page);
  if (!urls::is_secure_page(page)) return Json::array();
  const auto names = vault_names_of(v);
  std::vector<std::pair<std::pair<int, std::string>, Json>> rows;
  for_each_login(v, [&](const std::string& vault, const std::string& id, const item::Item& it) {
    const auto m = urls::entry_matches(it.url_rules(), page);
    if (m == urls::kRankNone) return;
    rows.push_back({{m, vault_core::text_case::lower(it.title())},
                    login_view_row(names, vault, id, it, m == urls::kRankDirect ? "direct" : "group")});
  });
  return first_rows(rows);
}

// Unlike page_login_rows, this does not drop logins that do not fit the page. The relation to the
// page only orders and labels them, so a login for another site can be found by its text.
Json query_login_rows(const state::UnlockedVault& v, std::string_view query, std::string_view raw_page) {
  const urls::PageAddress page = urls::page_address(raw_page);
  // The query is trimmed and folded the same way as the text it is sought in; without that, case
  // alone would hide a match.
  const std::string q = vault_core::text_case::fold(vault_core::text_case::trim_space(query));
  const auto names = vault_names_of(v);
  std::vector<std::pair<std::pair<int, std::string>, Json>> rows;
  for_each_login(v, [&](const std::string& vault, const std::string& id, const item::Item& it) {
    const auto rules = it.url_rules();
    // Title, username and patterns are joined with spaces into one text, so a query may run across
    // them: title "Work" and username "Ann" give "work ann", which the query "work a" finds. An
    // empty query keeps every login.
    std::string text = vault_core::text_case::fold(it.title()) + " " +
                       vault_core::text_case::fold(it.get("username").value_or(""));
    for (const auto& r : rules) text += " " + vault_core::text_case::fold(r.pattern);
    if (!q.empty() && text.find(q) == std::string::npos) return;
    const auto relation = urls::site_relation(rules, page);
    Json row = login_view_row(names, vault, id, it, "");
    row["relation"] = std::string(relation_text(relation));
    rows.push_back({{static_cast<int>(relation), vault_core::text_case::lower(it.title())}, std::move(row)});
  });
  return first_rows(rows);
}

// Gives every match, direct or group, in walk order and without the row limit. Each row holds a
// copy of the password in a SecureString, so the result should be short-lived.
std::vector<LoginRow> logins_for_url(const state::UnlockedVault& v, std::string_view raw_page) {
  const urls::PageAddress page = urls::page_address(raw_page);
  std::vector<LoginRow> out;
  for_each_login(v, [&](const std::string& vault, const std::string& id, const item::Item& it) {
    if (urls::entry_matches(it.url_rules(), page) == urls::kRankNone) return;
    out.push_back({vault, id, field_text(it, "username"), SecureString(it.get("password").value_or(""))});
  });
  return out;
}

// Tried in order: same username and password means nothing to save; the same username with another
// password gives those logins as candidates; otherwise the login is new, unless no username was
// typed. With a saved "ann"/"p1", typing " Ann "/"p1" gives CaptureSame, "ann"/"p2" gives that one
// candidate, and "bob"/"p1" gives CaptureNew.
std::variant<CaptureSame, CaptureNew, CaptureCandidates> capture_update_candidates(const std::vector<LoginRow>& rows,
                                                                                   std::string_view username,
                                                                                   std::string_view password) {
  const std::string_view u = trim_ascii(username);
  // Every row is tested for an exact match first. Were this merged with the next loop, an earlier
  // row with the same username could be offered for an update although a later one already holds
  // the password.
  for (const auto& r : rows)
    if (ascii_iequal(r.username, u) && r.password.view() == password) return CaptureSame{};
  CaptureCandidates same_user;
  for (const auto& r : rows)
    if (ascii_iequal(r.username, u) && same_user.size() < 5) same_user.emplace_back(r.vault, r.item);
  if (!same_user.empty()) return same_user;
  // Only an empty username with at least one row goes on: the page may have shown just a password
  // box, so up to five of its logins are offered to pick from.
  if (rows.empty() || !u.empty()) return CaptureNew{};
  CaptureCandidates first;
  for (std::size_t i = 0; i < rows.size() && i < 5; ++i) first.emplace_back(rows[i].vault, rows[i].item);
  return first;
}

// Compares whole strings, so `site` must be in the trimmed, lower-case form that set_never_site
// stores. No saved browser settings means no site is listed.
bool is_never_save_site(const state::UnlockedVault& v, std::string_view site) {
  const auto prefs = sync::load_prefs(v);
  if (!prefs.browser) return false;
  const auto& list = prefs.browser->neverSave;
  return std::find(list.begin(), list.end(), site) != list.end();
}

std::expected<void, std::string> set_never_site(std::string_view site, std::string_view list, bool on) {
  const std::string s = vault_core::text_case::lower(vault_core::text_case::trim_space(site));
  // A name without a dot is refused, so "intranet" fails. The address test lets through IPv6 forms
  // such as "::1", which have no dot, and "localhost" is named outright.
  const bool is_site = !s.empty() && s.size() <= 253 &&
                       (s.find('.') != std::string::npos || is_ip_address(s) || s == "localhost");
  if (!is_site) return std::unexpected(std::string(kNotASite));
  return set_never_list(list, s, on);
}

// Any list name but "show" means the save list. The change and the view that follows each open the
// vault on their own, one after the other, and the answer carries both lists.
std::expected<Json, std::string> apply_set_site(const records::ExtSetSiteArgs& args) {
  const std::string_view list = args.list == "show" ? "show" : "save";
  if (auto done = set_never_site(args.site, list, args.on); !done) return std::unexpected(done.error());
  return never_lists_view();
}

// Everything happens inside one with_unlocked call, so the page check, a rule added on the way and
// the values read all concern the same login.
std::expected<Json, std::string> answer_login_fill(std::string_view vault, std::string_view id, std::string_view page,
                                                   std::string_view add_site, const std::vector<std::string>& fields) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    auto current = v.session().item(vault, id);
    if (!current) return std::unexpected(std::string(kLoginGone));
    if (current->resolved.deleted || current->resolved.item.kind != item::Kind::Login)
      return std::unexpected(std::string(kNotALogin));
    // Comes before any value is read; a refused page ends here with nothing taken from the login.
    auto check = check_fill_site(current->resolved.item.url_rules(), page, add_site);
    if (!check) return std::unexpected(std::move(check.error()));
    if (*check) {
      if (auto added = add_url_rule_to_login(v, vault, id, **check); !added) return std::unexpected(added.error());
      // The save may have changed the item, so it is read afresh, and the values below come from
      // its present state.
      current = v.session().item(vault, id);
      if (!current) return std::unexpected(std::string(kLoginGone));
    }
    const item::Item& it = current->resolved.item;
    Json values = Json::object();
    for (const auto& name : fields) {
      auto value = fill_field_value(it, name);
      if (!value) {
        vault_core::json::wipe_texts(values);  // the fields read before
        return std::unexpected(std::move(value.error()));
      }
      // A field the login lacks is left out of the answer instead of failing the whole fill.
      if (*value) values[name] = std::string((*value)->view());
    }
    // One fill leaves at most one use record: the password stands for the fill even when a code
    // went along, and a username alone is not recorded. This has to precede the return, which
    // moves `values` away.
    if (values.contains("password")) {
      record_extension_use(v, vault, id, "fill", "password");
    } else if (values.contains("totp")) {
      record_extension_use(v, vault, id, "fill", "totp");
    }
    return Json{{"title", field_text(it, "title")},
                {"values", std::move(values)},
                {"added", !add_site.empty() && add_site != "once"}};
  });
}

// Puts the value on the clipboard and answers only with the field's name, so the secret does not
// travel back to the browser. No page is involved, hence no site check.
std::expected<Json, std::string> copy_login_field(std::string_view vault, std::string_view id, std::string_view field) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    auto current = v.session().item(vault, id);
    if (!current) return std::unexpected(std::string(kLoginGone));
    auto value = fill_field_value(current->resolved.item, field);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::unexpected("That login has no " + std::string(field) + ".");
    auto copied = state::copy_with_timed_clear((*value)->view(), std::nullopt);
    if (!copied) return std::unexpected(std::move(copied.error()));
    // Recorded only once the copy has worked, and for secrets only; a username leaves no record.
    if (field != "username") record_extension_use(v, vault, id, "copy", field);
    return Json{{"copied", std::string(field)}};
  });
}

// Uses the same check as a fill, with `scope` in the place of `add_site`, so a lookalike or
// insecure page cannot be added. A page the login already matches needs no rule and is still
// answered as added.
std::expected<Json, std::string> add_page_site_to_login(std::string_view vault, std::string_view id,
                                                        std::string_view url, std::string_view scope) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    auto current = v.session().item(vault, id);
    if (!current) return std::unexpected(std::string(kLoginGone));
    auto check = check_fill_site(current->resolved.item.url_rules(), url, scope);
    if (!check) return std::unexpected(std::move(check.error()));
    if (*check) {
      if (auto added = add_url_rule_to_login(v, vault, id, **check); !added) return std::unexpected(added.error());
    }
    return Json{{"added", true}};
  });
}

// Runs with Activity::Unchanged, where fills and edits use Stamp: looking up rows for a page is
// not counted as use of the vault.
std::expected<Json, std::string> matching_logins_view(const records::ExtPageArgs& args) {
  return state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    return Json{{"items", page_login_rows(v, records::page_url(args.frameUrl, args.url))}};
  });
}

std::expected<Json, std::string> query_logins_view(const records::ExtPageArgs& args) {
  return state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    return Json{{"items", query_login_rows(v, args.query, records::page_url(args.frameUrl, args.url))}};
  });
}

// `site` is stored as given; set_never_site is the way in that normalises and checks it. "show"
// picks neverShow and any other name neverSave.
std::expected<void, std::string> set_never_list(std::string_view list, std::string_view site, bool on) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<void, std::string> {
    auto prefs = sync::load_prefs(v);
    auto browser = prefs.browser.value_or(records::BrowserSettings{});
    auto& names = list == "show" ? browser.neverShow : browser.neverSave;
    // Erasing first serves both cases: turning off is then done, and turning on cannot leave the
    // same site twice.
    std::erase(names, site);
    if (on) {
      names.emplace_back(site);
      std::sort(names.begin(), names.end());
      // The cap keeps the first kMaxNeverSites names in alphabetical order, since the sort has
      // just run.
      if (names.size() > kMaxNeverSites) names.resize(kMaxNeverSites);
    }
    prefs.browser = std::move(browser);
    return sync::save_prefs(v, prefs);
  });
}

// Both keys are present even when no browser settings were saved, so the reader need not handle a
// missing list.
std::expected<Json, std::string> never_lists_view() {
  return state::with_unlocked(state::Activity::Unchanged, [](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    const auto prefs = sync::load_prefs(v);
    if (!prefs.browser) return Json{{"neverShow", Json::array()}, {"neverSave", Json::array()}};
    return Json{{"neverShow", prefs.browser->neverShow}, {"neverSave", prefs.browser->neverSave}};
  });
}

}  // namespace vault::extension
