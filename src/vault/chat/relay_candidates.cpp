/*
 * Finds the vault entries that could serve a site and reduces them to small JSON rows. The
 * searches share walk, which skips deleted entries, and each adds its own tests on kind, fields
 * and match. The fill, login and card lists then pass through sort_and_cut, so the best matches
 * survive the limit, while save_login_candidates keeps walk order and has no limit. The remaining
 * helpers turn a request's site text into an address, a host or a cleaned site list.
 */
#include "vault/chat/relay_candidates.hpp"

#include <algorithm>
#include <utility>

#include "vault/chat/browser_ops.hpp"
#include "vault_core/session.hpp"
#include "vault_core/text_case.hpp"
#include "vault_core/urls.hpp"

namespace vault::chat {
namespace {

namespace item = vault_core::item;
namespace urls = vault_core::urls;
using vault_core::Role;

Json text_or_null(std::optional<std::string_view> v) { return v ? Json(std::string(*v)) : Json(nullptr); }

bool shared(const state::UnlockedVault& v, std::string_view vault) { return v.session().membership(vault) != nullptr; }

std::uint8_t match_of(const item::Item& it, const urls::PageAddress& page) {
  const auto rules = it.url_rules();
  return urls::entry_matches(rules, page);
}

// Stable by "match", then "title" as bytes (a missing title first); then cut.
void sort_and_cut(std::vector<Json>& rows, std::size_t limit) {
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    // A row without "match" counts as 0 here and sorts among the best, whereas
    // best_match_candidates leaves such a row out.
    const auto ma = a.value("match", 0u), mb = b.value("match", 0u);
    if (ma != mb) return ma < mb;
    const bool ta = a.contains("title") && a["title"].is_string();
    const bool tb = b.contains("title") && b["title"].is_string();
    // Two rows without titles must compare as equal, or the comparison would break the strict
    // ordering that stable_sort requires. With one title missing, that row comes first.
    if (!ta || !tb) return !ta && tb;
    return a["title"].get_ref<const std::string&>() < b["title"].get_ref<const std::string&>();
  });
  // The cut has to follow the sort: with 25 rows and a limit of 20, the five that go are the last
  // in match and title order.
  if (rows.size() > limit) rows.resize(limit);
}

template <class F>
void walk(const state::UnlockedVault& v, F&& visit) {
  for (const auto& vault : vault_core::session::session_vault_ids(v.session())) {
    for (const auto& entry : v.session().items(vault)) {
      if (entry.resolved.deleted) continue;
      // The visitor receives references into the session's entries, so it copies whatever it puts
      // in a row.
      visit(entry.vault, entry.id, entry.resolved.item);
    }
  }
}

std::string_view strip_all(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

}  // namespace

bool vault_writable(const state::UnlockedVault& v, std::string_view vault) {
  // A vault for which the session has no role counts as not writable.
  auto role = v.session().role(vault);
  return role && (*role == Role::Editor || *role == Role::Owner);
}

std::string request_address(std::string_view site) {
  const std::string_view t = vault_core::text_case::trim_space(site);
  if (t.find("://") != std::string_view::npos) return std::string(t);
  return "https://" + std::string(t) + "/";
}

std::string request_host(std::string_view site) {
  std::string_view t = vault_core::text_case::trim_space(site);
  t = strip_all(t, "https://");
  t = strip_all(t, "http://");
  t = strip_all(t, "www.");
  return vault_core::text_case::lower(t);
}

std::vector<Json> fill_candidates(const state::UnlockedVault& v, const records::FillReq& request) {
  const std::string& field = request.field;
  if (field != "username" && field != "password" && field != "totp") return {};
  const urls::PageAddress page = urls::page_address(request_address(request.site));
  const std::string host = request_host(request.site);
  // Keeps the part before the first slash, so "example.com/login" gives "example.com"; without a
  // slash the whole text is used. Folding here and on the title makes the test ignore case.
  const std::string title_host = vault_core::text_case::fold(host.substr(0, host.find('/')));
  std::vector<Json> rows;
  walk(v, [&](const std::string& vault, const std::string& id, const item::Item& it) {
    if (it.kind != item::Kind::Login && it.kind != item::Kind::ApiKey) return;
    if (!it.get(field)) return;
    const std::uint8_t match = match_of(it, page);
    if (match == urls::kRankNone) {
      // An empty host would be found in every title and let all unrelated entries through.
      if (title_host.empty()) return;
      // An entry that no rule relates to the page still counts when its title holds the host, as
      // "Example.com work" does for example.com. It keeps the kRankNone match, so it sorts after
      // the entries found by rule.
      if (vault_core::text_case::fold(it.title()).find(title_host) == std::string::npos) return;
    }
    rows.push_back(Json{{"vault", vault},
                        {"id", id},
                        {"title", std::string(it.title())},
                        {"username", text_or_null(it.get("username"))},
                        {"shared", shared(v, vault)},
                        {"match", match}});
  });
  sort_and_cut(rows, kFillCandidateLimit);
  return rows;
}

std::vector<Json> login_candidates(const state::UnlockedVault& v, const urls::PageAddress& page,
                                   const std::vector<std::string>& required) {
  std::vector<Json> rows;
  walk(v, [&](const std::string& vault, const std::string& id, const item::Item& it) {
    if (it.kind != item::Kind::Login) return;
    for (const auto& f : required)
      if (!it.get(f)) return;
    const std::uint8_t match = match_of(it, page);
    // Unlike fill_candidates, there is no second chance by title here.
    if (match == urls::kRankNone) return;
    rows.push_back(Json{{"vault", vault},
                        {"id", id},
                        {"title", std::string(it.title())},
                        {"username", text_or_null(it.get("username"))},
                        {"match", match},
                        {"shared", shared(v, vault)}});
  });
  sort_and_cut(rows, kLoginCandidateLimit);
  return rows;
}

// The match only orders the cards and never excludes one, because a card can be used on a site it
// has no rule for.
std::vector<Json> card_candidates(const state::UnlockedVault& v, const urls::PageAddress& page) {
  std::vector<Json> rows;
  walk(v, [&](const std::string& vault, const std::string& id, const item::Item& it) {
    if (it.kind != item::Kind::Card) return;
    auto number = it.get("number");
    if (!number) return;
    std::string digits;
    for (char c : *number)
      if (c >= '0' && c <= '9') digits.push_back(c);
    // Separators are already gone, so "1234-5678" gives "5678". A number with four digits or fewer
    // is returned whole.
    const std::string last4 = digits.size() > 4 ? digits.substr(digits.size() - 4) : digits;
    // The buffer holds the full card number, so it is wiped before its memory is released. This
    // must come after last4 has been copied out.
    vault_core::wipe(digits.data(), digits.size());
    rows.push_back(Json{{"vault", vault},
                        {"id", id},
                        {"title", std::string(it.title())},
                        {"last4", last4},
                        {"match", match_of(it, page)},
                        {"limit", text_or_null(it.get("custom:Spending limit"))}});
  });
  sort_and_cut(rows, kCardCandidateLimit);
  return rows;
}

SaveCandidates save_login_candidates(const state::UnlockedVault& v, const records::Capture& capture) {
  SaveCandidates out;
  const std::string_view user = vault_core::text_case::trim_space(capture.username);
  const urls::PageAddress page = urls::page_address(capture.url);
  walk(v, [&](const std::string& vault, const std::string& id, const item::Item& it) {
    if (it.kind != item::Kind::Login) return;
    // Sites that merely share credentials are left out: only a direct match counts as a login for
    // the captured address.
    if (match_of(it, page) != urls::kRankDirect) return;
    // A missing username compares as empty, so a capture with a blank username matches a login
    // that has none. Only the captured name is trimmed.
    const bool same_user = vault_core::text_case::ascii_equal_fold(it.get("username").value_or(""), user);
    if (same_user) {
      auto password = it.get("password");
      // The password is compared only for the same user, and one hit is enough to set the flag for
      // the whole result. The login still gets its row below.
      if (password && *password == capture.password.view()) out.saved = true;
    }
    out.rows.push_back(Json{{"vault", vault},
                            {"id", id},
                            {"title", std::string(it.title())},
                            {"username", text_or_null(it.get("username"))},
                            {"sameUser", same_user},
                            {"writable", vault_writable(v, vault)}});
  });
  return out;
}

std::vector<Json> best_match_candidates(const std::vector<Json>& rows) {
  std::vector<Json> out;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto m = row.find("match");
    // The type test comes first so that only an integer 0 passes; a text "0" or a 0.0 is left out.
    if (m != row.end() && m->is_number_integer() && *m == 0) out.push_back(row);
  }
  return out;
}

std::vector<std::string> site_base_domains(const std::vector<std::string>& sites) {
  std::vector<std::string> out;
  for (const auto& site : sites) {
    std::string d = urls::base_domain(vault_core::text_case::trim_space(site));
    // Drops names without a dot, such as "localhost", as well as overlong ones and those with a
    // leading dot.
    if (d.find('.') == std::string::npos || d.size() > urls::kMaxHostLength || d.starts_with('.')) continue;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::string> normalize_sites(const std::vector<std::string>& sites) {
  std::vector<std::string> out;
  for (const auto& site : sites) {
    std::string exact = exact_site(site);
    // A host with a "." holds no ":" of its own: what follows one is the port.
    const std::string_view host = std::string_view(exact).substr(0, exact.find(':'));
    // Only the host is tested, but the stored text keeps its port: "example.com:8443" is judged as
    // "example.com" and kept in full. The view points into exact, so it must not be used after the
    // move below.
    if (host.find('.') == std::string_view::npos || host.size() > urls::kMaxHostLength || host.starts_with('.')) continue;
    out.push_back(std::move(exact));
  }
  // std::unique removes only neighbouring duplicates, so the sort must come first. Cutting last
  // keeps duplicates from using up places; past the limit, the sites last in byte order are
  // dropped.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > kSessionSiteLimit) out.resize(kSessionSiteLimit);
  return out;
}

}  // namespace vault::chat
