/*
 * Matches pages offered by the agent with entries in the open vaults, and saves a page either into
 * an existing entry or as a new login. For the list, every live login and API key is ranked
 * against the page's address, sorted and cut to a limit. Both saving calls work under the vault
 * lock, write through save_items and tell the agent the page is done only after the save has
 * succeeded. The agent's reply to that is ignored, so a page may be offered again although its
 * entry is already saved.
 */
#include "vault/items/pages.hpp"

#include <algorithm>
#include <utility>

#include "vault/items/items_agent.hpp"
#include "vault/sync/save.hpp"
#include "vault_core/utf8.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault_core/session.hpp"
#include "vault_core/text_case.hpp"
#include "vault_core/urls.hpp"

namespace vault::items {
namespace {

namespace urls = vault_core::urls;
using vault_core::item::Kind;

constexpr std::size_t kMaxPageTitleChars = 120;

// Pages come from the agent as loose JSON, so a page that is no object, or lacks the member, gives
// null instead of an exception. The rows then still carry every key.
Json member_or_null(const Json& page, const char* key) {
  if (!page.is_object()) return nullptr;
  auto it = page.find(key);
  return it == page.end() ? Json(nullptr) : *it;
}

std::string url_of(const Json& page) {
  Json url = member_or_null(page, "url");
  return url.is_string() ? url.get<std::string>() : std::string();
}

// One entry while it is being ranked. Rank and title are kept beside the finished row so that
// sorting need not look into the JSON; a lower rank is a better match.
struct Candidate {
  int rank = 3;
  std::string title;
  Json row;
};

// Ranks run from 0 to 3: 0 for a direct match of the entry's own rules, 1 for a match through a
// group, 2 when only the title contains the site's name with case ignored, and 3 for no relation.
// An entry titled "My Example" with no matching rule gets 2 for the site name "example".
int page_rank(const std::vector<urls::Rule>& rules, std::string_view url, std::string_view title,
              std::string_view site_name) {
  const auto matched = urls::entry_matches(rules, url);
  if (matched == urls::kRankDirect) return 0;
  if (matched == urls::kRankGroup) return 1;
  if (vault_core::text_case::fold(title).find(vault_core::text_case::fold(site_name)) != std::string::npos) return 2;
  return 3;
}

Json page_row(const state::UnlockedVault& v, const Json& page) {
  const std::string url = url_of(page);
  const std::string domain = urls::base_domain(url);
  // The part before the first dot: "example.com" gives "example". A domain without a dot is kept
  // whole, as substr accepts the "not found" value as a length.
  const std::string site_name = domain.substr(0, domain.find('.'));
  std::vector<Candidate> candidates;
  for (const auto& vault : vault_core::session::session_vault_ids(v.session())) {
    const auto role = v.session().role(vault);
    // Entries in vaults with a lesser role are still listed, marked as not writable, so the screen
    // can tell them apart.
    const bool writable = role && (*role == vault_core::Role::Editor || *role == vault_core::Role::Owner);
    for (const auto& entry : v.session().items(vault)) {
      if (entry.resolved.deleted) continue;
      const auto& item = entry.resolved.item;
      if (item.kind != Kind::Login && item.kind != Kind::ApiKey) continue;
      const auto rules = item.url_rules();
      Candidate c;
      c.title = std::string(item.title());
      c.rank = page_rank(rules, url, c.title, site_name);
      Json sites = Json::array();
      for (const auto& rule : rules) sites.push_back(urls::base_domain(rule.pattern));
      auto username = item.get("username");
      // A title match (rank 2) lifts an entry in the list but does not count as "matches"; that
      // needs rank 0 or 1. "already" is for rank 0 alone.
      c.row = Json{{"vault", vault},
                   {"id", entry.id},
                   {"title", c.title},
                   {"username", username ? Json(std::string(*username)) : Json(nullptr)},
                   {"sites", std::move(sites)},
                   {"matches", c.rank <= 1},
                   {"already", c.rank == 0},
                   {"writable", writable}};
      candidates.push_back(std::move(c));
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.title < b.title;
  });
  // Cut only after sorting, so that the entries dropped are the worst ranked ones from all vaults
  // together, not those of the vaults read last.
  if (candidates.size() > kPageEntryLimit) candidates.resize(kPageEntryLimit);
  Json entries = Json::array();
  for (auto& c : candidates) entries.push_back(std::move(c.row));
  return Json{{"id", member_or_null(page, "id")},
              {"url", url},
              {"title", member_or_null(page, "title")},
              {"browser", member_or_null(page, "browser")},
              {"address", url_parts_json(url)},
              {"entries", std::move(entries)}};
}

}  // namespace

Json url_parts_json(std::string_view address) {
  const bool insecure = address.starts_with("http://");
  auto [host, rest] = urls::split_url(address);
  const std::string domain = urls::base_domain(address);
  std::string sub;
  // The rest of the host keeps its closing dot: host "app.example.com" with domain "example.com"
  // gives "app.". If the host equals the domain, this is empty.
  if (host.ends_with(domain)) sub = host.substr(0, host.size() - domain.size());
  const std::string scheme = insecure ? "http://" : "https://";
  const std::string origin = urls::web_origin(address);
  std::string port;
  // The port is what remains of the origin after scheme and host, with its colon, such as ":8443".
  // It stays empty when the origin has no such remainder or doesn't begin with that scheme and
  // host.
  if (origin.starts_with(scheme + host)) port = origin.substr(scheme.size() + host.size());
  return Json{{"scheme", scheme},
              {"sub", std::move(sub)},
              {"domain", domain},
              {"port", std::move(port)},
              {"path", std::move(rest)},
              {"insecure", insecure}};
}

Json page_rows(const state::UnlockedVault& v, const std::vector<Json>& pages) {
  Json rows = Json::array();
  for (const auto& page : pages) rows.push_back(page_row(v, page));
  return rows;
}

std::expected<Json, std::string> list_pages() {
  const std::vector<Json> pages = agent_page_values();
  // With no pages the vault isn't touched, so the answer is an empty list even while it is locked.
  // The agent is asked before the lock is taken.
  if (pages.empty()) return Json{{"pages", Json::array()}};
  return state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    return Json{{"pages", page_rows(v, pages)}};
  });
}

// Adds one address rule to an entry, as wide as `scope` says. The entry is looked up again under
// the lock, because it may have gone since the list was shown. "added" is false when the rule was
// already there, and nothing is saved then.
std::expected<Json, std::string> add_page_to_entry(std::string_view page, std::string_view url, std::string_view vault,
                                                   std::string_view item, std::string_view scope, bool unrelated) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    auto entry = v.session().item(vault, item);
    if (!entry) return std::unexpected(std::string(kEntryGone));
    const auto& current = entry->resolved.item;
    std::vector<urls::Rule> rules = current.url_rules();
    const std::string host = urls::split_url(url).first;

    urls::Rule rule;
    if (scope == "host") {
      rule = {urls::Match::Host, host};
    } else if (scope == "exact") {
      // The fragment is dropped, so two addresses that differ only after "#" make the same exact
      // rule.
      rule = {urls::Match::Exact, std::string(url.substr(0, url.find('#')))};
    } else {
      // Any scope other than "host" and "exact" ends here, so an unknown word gives the domain
      // rule.
      rule = {urls::Match::Domain, urls::base_domain(host)};
    }
    if (auto problem = urls::check_rule(rule)) return std::unexpected(std::move(*problem));

    // An entry that already has rules must share the page's base domain with at least one of them,
    // unless the caller passes `unrelated`. An entry without rules takes any site.
    if (!unrelated && !rules.empty()) {
      const std::string site = urls::base_domain(host);
      const bool same_site = std::any_of(rules.begin(), rules.end(),
                                         [&](const urls::Rule& r) { return urls::base_domain(r.pattern) == site; });
      if (!same_site) return std::unexpected(std::string(kEntryForAnotherSite));
    }
    // Both tests are needed: an address already covered by a domain rule can still gain a separate
    // exact rule, since that rule itself isn't in the list yet.
    if (urls::entry_matches(rules, url) == urls::kRankDirect &&
        std::find(rules.begin(), rules.end(), rule) != rules.end()) {
      (void)agent_page_done(page);
      return Json{{"added", false}};
    }

    rules.push_back(std::move(rule));
    sync::ItemChange change;
    change.vault = std::string(vault);
    change.item = std::string(item);
    change.kind = current.kind;
    // The change starts from all current fields with their kinds, so that only the addresses
    // differ from the item as it stands.
    for (const auto& [name, field] : current.fields) {
      change.fields.emplace(name, std::pair{vault_core::SecureString(field.v.view()), field.k});
    }
    // The copied fields may already contain "urls", and emplace would then leave the old value in
    // place; this call replaces it.
    change.fields.insert_or_assign(
        "urls", std::pair{vault_core::SecureString(urls::format_rules(rules)), vault_core::FieldKind::Text});
    auto saved = sync::save_items(v, {std::move(change)});
    if (!saved) return std::unexpected(std::move(saved.error()));
    (void)agent_page_done(page);
    return Json{{"added", true}};
  });
}

std::expected<Json, std::string> new_entry_for_page(std::string_view page, std::string_view url,
                                                    std::string_view title, const std::optional<std::string>& vault) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    std::optional<std::string> target = vault ? vault : sync::default_vault_id(v);
    if (!target) return std::unexpected(std::string(kNoVaultForPage));
    const std::string site = urls::base_domain(urls::split_url(url).first);
    // Spaces are trimmed before the length limit applies, so they don't use up any of the 120
    // characters. A title that is blank after this falls back to the site's domain, so a page
    // without a title still gets a named entry.
    std::string name = vault_core::utf8::lossy(vault_core::text_case::trim_space(title), kMaxPageTitleChars);
    if (name.empty()) name = site;

    sync::ItemChange change;
    change.vault = *target;
    change.kind = Kind::Login;
    change.fields.emplace("title", std::pair{vault_core::SecureString(name), vault_core::FieldKind::Text});
    change.fields.emplace("urls", std::pair{vault_core::SecureString(site), vault_core::FieldKind::Text});
    auto saved = sync::save_items(v, {std::move(change)});
    if (!saved) return std::unexpected(std::move(saved.error()));
    (void)agent_page_done(page);
    // A save that succeeds without reporting an id still counts as success, and the id is then
    // null.
    return Json{{"vault", *target}, {"id", saved->empty() ? Json(nullptr) : Json(saved->front())}};
  });
}

}  // namespace vault::items
