#pragma once
// Page operations on an AI chat's browser tab, sent through the agent to the
// browser extension: inspect, fill and read; and the short-lived cache of
// inspections per pending request.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault/records/json.hpp"
#include "vault/records/relay.hpp"
#include "vault_core/secure.hpp"
#include "vault_core/urls.hpp"

namespace vault::chat {

using vault_core::urls::exact_site;

// The chat's tab page as an inspection found it.
struct PageInfo {
  std::string url;    // always "https://..."
  std::string host;   // the host of url
  std::string site;   // base domain of host: for display and matching saved logins only
  std::string title;  // at most 200 characters
  std::uint64_t tabId = 0;
  std::string origin;  // exact_site of url: what approvals and sessions are bound to
  bool operator==(const PageInfo&) const = default;
};

inline constexpr std::string_view kNoBrowser = "This request names no browser.";
inline constexpr std::string_view kNotHttps = "The chat's tab is not on an https page.";
inline constexpr std::string_view kHostMismatch = "The chat's tab gave a host that is not the host of its address.";
inline constexpr std::string_view kBrowserRefused = "Telvar for Chrome refused it.";
inline constexpr std::string_view kTabMoved = "The chat's tab moved to another site; ask again.";

// The request's action, "fill" when it names none.
std::string request_action(const records::FillReq& req);

// {"ref": first, "value": second} per pair, in order.
Json ref_value_rows(const std::vector<std::pair<std::string, vault_core::SecureString>>& pairs);

std::expected<PageInfo, std::string> inspect_page(const records::FillReq& req);
// Fill and read inspect the tab again first and send nothing when it left
// page's tab or exact origin; the operation names page's host and, as
// "origin", its exact origin ("https://host[:port]").
// Fills `items` ({"ref"|"focused", "value"}); the number filled. The items'
// texts are wiped afterwards. With `allow_focused` the focused field may be
// filled in a frame of page's host or of one of `providers` ("focusHosts").
std::expected<std::uint64_t, std::string> fill_page(const records::FillReq& req, const PageInfo& page, Json items,
                                                    bool allow_focused, const std::vector<std::string>& providers = {});
// Reads one or two elements; ref → text.
std::expected<std::map<std::string, vault_core::SecureString>, std::string> read_page(
    const records::FillReq& req, const PageInfo& page, const std::vector<std::string>& refs);

// The page of a pending request through the cache: reused for 3 s, dropped
// after 60 s. Actions that need no page get an empty error text.
std::expected<PageInfo, std::string> request_page_info(const records::FillReq& req);
// The page the window was last shown for the request (at most 60 s ago),
// without inspecting; none when it was shown none or only an error.
std::optional<PageInfo> shown_page_info(std::string_view request_id);
// Drops the request's cache entry.
void forget_page_info(std::string_view request_id);

// Tests: the uptime clock of the cache in ms, and an empty cache.
void set_page_cache_clock(std::function<std::uint64_t()> clock);
void reset_page_cache_for_tests();

}  // namespace vault::chat
