/*
 * Turns a request into inspect, fill and read operations for the browser agent and checks what
 * comes back. An inspection yields the page's address, host, tab and exact origin; fill and read
 * take that page and inspect again just before sending, so that an operation does not follow a tab
 * that has moved. Texts in the JSON messages are wiped after use. A mutex-guarded cache keyed by
 * request id holds recent inspections, which spares the tab repeated inspections and remembers
 * what the window showed.
 */
#include "vault/chat/browser_ops.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "vault/chat/browser_grants.hpp"
#include "vault/chat/chat_agent.hpp"
#include "vault/chat/relay_requests.hpp"
#include "vault_core/text_case.hpp"
#include "vault_core/urls.hpp"
#include "vault_core/utf8.hpp"
#include "vault/state/clock.hpp"

namespace vault::chat {

namespace {

constexpr std::size_t kTitleChars = 200;

// Holds failures as well as pages, so a tab that cannot be inspected is not asked again on each
// call within the reuse time.
struct Entry {
  std::uint64_t at = 0;
  std::expected<PageInfo, std::string> outcome;
};

struct Cache {
  std::mutex mu;
  std::map<std::string, Entry, std::less<>> entries;
  std::function<std::uint64_t()> clock;
};

Cache& cache() {
  static Cache c;
  return c;
}

std::uint64_t cache_now() {
  // Copied under the lock and called outside it, as callers take the same mutex right after
  // reading the time.
  std::function<std::uint64_t()> clock;
  {
    std::lock_guard lock(cache().mu);
    clock = cache().clock;
  }
  return clock ? clock() : state::monotonic_ms();
}

// Whole seconds since `at`; 0 when the clock went back.
std::uint64_t age_seconds(std::uint64_t now, std::uint64_t at) { return now > at ? (now - at) / 1000 : 0; }

// Takes either integer form the JSON library may store. Negative numbers, fractions and texts give
// none; 7.0 is refused too, since it is stored as a floating-point number.
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool all_digits(std::string_view s) {
  // all_of is true for an empty range, so the first test is what makes "host:" fail as a port.
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// A host as a tab reports it, in the form addresses give it: lower case,
// without a port and without trailing dots. Anything else stays as it is.
std::string normal_host(std::string_view host) {
  std::string out = ascii_lower(host);
  const auto colon = out.rfind(':');
  const auto close = out.rfind(']');
  // Cuts a port only where the last colon can start one: "Example.com:8443" gives "example.com"
  // and "[::1]:443" gives "[::1]". A bare "::1" has several colons and no brackets, so it stays
  // whole, and so does "[::1]", whose last colon lies inside the brackets.
  if (colon != std::string::npos && (close == std::string::npos || colon > close) &&
      (out.starts_with('[') || out.find(':') == colon) && all_digits(std::string_view(out).substr(colon + 1))) {
    out.resize(colon);
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// The origin an operation is approved for, written as a browser writes a
// page's origin: scheme, host and a port other than 443.
std::string web_origin(const PageInfo& page) { return "https://" + page.origin; }

// Inspects the tab again right before an operation is sent: it must still show
// the tab and origin the operation was approved for.
std::optional<std::string> still_on_page(const records::FillReq& req, const PageInfo& page) {
  auto now = inspect_page(req);
  if (!now) return std::move(now.error());
  // Another path or title on the same origin and tab passes. A different subdomain or port fails,
  // even under the same base domain.
  if (now->origin != page.origin || now->tabId != page.tabId) return std::string(kTabMoved);
  return std::nullopt;
}

}  // namespace

std::string request_action(const records::FillReq& req) { return req.action.value_or("fill"); }

Json ref_value_rows(const std::vector<std::pair<std::string, vault_core::SecureString>>& pairs) {
  Json rows = Json::array();
  for (const auto& [ref, value] : pairs) {
    // The rows carry plain copies of the values, outside SecureString's care, so they have to be
    // wiped once used; fill_page does this for the items it is given.
    rows.push_back(Json{{"ref", ref}, {"value", std::string_view(value)}});
  }
  return rows;
}

std::expected<PageInfo, std::string> inspect_page(const records::FillReq& req) {
  // Fill and read inspect before they send, so this test also keeps them from reaching the agent
  // without a browser id.
  if (!req.runtimeId || req.runtimeId->empty()) return std::unexpected(std::string(kNoBrowser));
  Json op = {{"op", "inspect"}, {"chat", req.chatId}};
  // Left out when the request names no tab; later operations then use the tab id that the
  // inspection reported.
  if (req.tabId) op["tabId"] = *req.tabId;
  auto result = agent_browser_op(*req.runtimeId, op);
  if (!result) return std::unexpected(std::move(result.error()));
  if (!result->is_object()) return std::unexpected(std::string(kNotHttps));
  auto url = result->find("url");
  if (url == result->end() || !url->is_string() || !url->get_ref<const std::string&>().starts_with("https://")) {
    return std::unexpected(std::string(kNotHttps));
  }
  PageInfo page;
  // The address as the browser reads it, so its host is the one it shows.
  const auto address = vault_core::urls::page_address(url->get_ref<const std::string&>());
  page.url = address.url;
  page.host = address.host;
  if (page.host.empty()) return std::unexpected(std::string(kNotHttps));
  // The host used for matching and fills is always the address's; a tab
  // that names another one is not trusted.
  if (auto host = result->find("host"); host != result->end() && host->is_string()) {
    // Both sides are in normal form, so a tab reporting "Example.com:443" matches the address host
    // example.com. A result without a host text skips this test, and the address alone decides.
    if (normal_host(host->get_ref<const std::string&>()) != page.host) {
      return std::unexpected(std::string(kHostMismatch));
    }
  }
  // A missing or unusable tab id becomes 0, which still_on_page compares like any other value.
  if (auto tab = result->find("tabId"); tab != result->end()) page.tabId = non_negative_integer(*tab).value_or(0);
  page.site = vault_core::urls::base_domain(page.host);
  page.origin = exact_site(address);
  // An address with no exact origin cannot be bound to an approval, so it is refused even though
  // it has a host.
  if (page.origin.empty()) return std::unexpected(std::string(kNotHttps));
  if (auto title = result->find("title"); title != result->end() && title->is_string()) {
    page.title = vault_core::utf8::first_chars(title->get_ref<const std::string&>(), kTitleChars);
  }
  return page;
}

std::expected<std::uint64_t, std::string> fill_page(const records::FillReq& req, const PageInfo& page, Json items,
                                                    bool allow_focused, const std::vector<std::string>& providers) {
  if (auto moved = still_on_page(req, page)) {
    // The values are wiped on this path too, although nothing was sent.
    vault_core::json::wipe_texts(items);
    return std::unexpected(std::move(*moved));
  }
  Json op = {{"op", "fill"},        {"chat", req.chatId},          {"tabId", page.tabId},
             {"host", page.host},   {"origin", web_origin(page)}};
  // After the move the texts live in op, so the wipe after the call has to work on op["items"] and
  // not on items.
  op["items"] = std::move(items);
  if (allow_focused) {
    // The approved host, never its base domain other hosts share.
    Json hosts = Json::array({page.host});
    // With page host shop.example.com and one provider pay.example.net, the focused field may be
    // in a frame of either, but not of another example.com host.
    for (const auto& d : providers) hosts.push_back(d);
    op["allowFocused"] = true;
    op["focusHosts"] = std::move(hosts);
  }
  auto result = agent_browser_op(req.runtimeId.value_or(""), op);
  // Comes before the error check so that a failed operation leaves no values behind either.
  vault_core::json::wipe_texts(op["items"]);
  if (!result) return std::unexpected(std::move(result.error()));
  std::uint64_t filled = 0;
  if (result->is_object()) {
    // A missing or malformed count reads as 0 filled, not as an error.
    if (auto f = result->find("filled"); f != result->end()) filled = non_negative_integer(*f).value_or(0);
  }
  return filled;
}

std::expected<std::map<std::string, vault_core::SecureString>, std::string> read_page(
    const records::FillReq& req, const PageInfo& page, const std::vector<std::string>& refs) {
  // Takes at most two refs: five given means the first two are read and the rest are left out of
  // the result without an error. The minimum keeps the range valid for shorter lists, and an empty
  // list gives an empty map.
  std::vector<std::string> asked(refs.begin(), refs.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(refs.size(), 2)));
  if (auto moved = still_on_page(req, page)) return std::unexpected(std::move(*moved));
  Json op = {{"op", "read"},      {"chat", req.chatId},        {"tabId", page.tabId}, {"host", page.host},
             {"origin", web_origin(page)}, {"refs", asked}};
  auto result = agent_browser_op(req.runtimeId.value_or(""), op);
  if (!result) return std::unexpected(std::move(result.error()));
  std::map<std::string, vault_core::SecureString> out;
  std::optional<std::string> missing;
  const Json* values = nullptr;
  if (result->is_object()) {
    if (auto v = result->find("values"); v != result->end() && v->is_object()) values = &*v;
  }
  for (const auto& ref : asked) {
    const Json* value = nullptr;
    if (values) {
      if (auto v = values->find(ref); v != values->end() && v->is_string()) value = &*v;
    }
    if (!value) {
      // The name is kept and the loop left, rather than returning here, because the result still
      // holds texts to wipe. One missing value fails the whole read, and the values already
      // collected are dropped.
      missing = ref;
      break;
    }
    out.emplace(ref, vault_core::SecureString(value->get_ref<const std::string&>()));
  }
  // Must follow the loop, since values points into this result and the texts are copied out of it
  // there.
  vault_core::json::wipe_texts(*result);
  if (missing) return std::unexpected("Telvar for Chrome did not read " + *missing + ".");
  return out;
}

std::expected<PageInfo, std::string> request_page_info(const records::FillReq& req) {
  if (!acts_on_page(req)) return std::unexpected(std::string());
  {
    const auto now = cache_now();
    std::lock_guard lock(cache().mu);
    // Ages are whole seconds, so an entry 59,999 ms old counts as 59 and stays, while one of
    // 60,000 ms goes. In the same way the test below reuses an entry at 2,999 ms and not at 3,000
    // ms.
    std::erase_if(cache().entries, [&](const auto& e) { return age_seconds(now, e.second.at) > 59; });
    if (auto it = cache().entries.find(req.requestId);
        it != cache().entries.end() && age_seconds(now, it->second.at) < 3) {
      return it->second.outcome;
    }
  }
  // Runs without the lock, so a slow tab does not hold up other requests. Two callers may then
  // inspect the same request at once; the one that stores last wins.
  auto outcome = inspect_page(req);
  // Read again after the inspection, so the entry's age starts when the answer arrived and not
  // when it was asked for.
  const auto now = cache_now();
  std::lock_guard lock(cache().mu);
  cache().entries.insert_or_assign(req.requestId, Entry{now, outcome});
  return outcome;
}

std::optional<PageInfo> shown_page_info(std::string_view request_id) {
  const auto now = cache_now();
  std::lock_guard lock(cache().mu);
  auto it = cache().entries.find(request_id);
  // Accepts entries far older than the 3 s reuse limit, because the question is what the person
  // saw, not what the tab shows now. A stored error gives none, and a stale entry is left for
  // request_page_info to remove.
  if (it == cache().entries.end() || age_seconds(now, it->second.at) > 59 || !it->second.outcome) return std::nullopt;
  return *it->second.outcome;
}

void forget_page_info(std::string_view request_id) {
  std::lock_guard lock(cache().mu);
  if (auto it = cache().entries.find(request_id); it != cache().entries.end()) cache().entries.erase(it);
}

void set_page_cache_clock(std::function<std::uint64_t()> clock) {
  std::lock_guard lock(cache().mu);
  cache().clock = std::move(clock);
}

void reset_page_cache_for_tests() {
  // Clears entries and clock under one lock, so no caller sees old entries measured against the
  // new clock.
  std::lock_guard lock(cache().mu);
  cache().entries.clear();
  cache().clock = nullptr;
}

}  // namespace vault::chat
