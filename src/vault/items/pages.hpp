#pragma once
// Pages the browser offers for saving: their rows with the entries they could
// belong to, adding a page's address to an entry, and a new login for a page.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/records/json.hpp"
#include "vault/state/state.hpp"

namespace vault::items {

inline constexpr std::size_t kPageEntryLimit = 200;
inline constexpr std::string_view kEntryGone = "That entry is gone.";
inline constexpr std::string_view kEntryForAnotherSite =
    "That entry is for another site. Confirm to add this page to it anyway.";
inline constexpr std::string_view kNoVaultForPage = "No vault to add it to.";

// {"scheme", "sub", "domain", "port", "path", "insecure"} of an address;
// "port" is ":N" for a port other than the scheme's own, else empty.
Json url_parts_json(std::string_view address);
// One row per page: {"id", "url", "title", "browser", "address", "entries"}.
Json page_rows(const state::UnlockedVault& v, const std::vector<Json>& pages);

// {"pages": rows}; an empty list whether the vault is open or not.
std::expected<Json, std::string> list_pages();
// {"added": bool}.
std::expected<Json, std::string> add_page_to_entry(std::string_view page, std::string_view url, std::string_view vault,
                                                   std::string_view item, std::string_view scope, bool unrelated);
// {"vault", "id"}.
std::expected<Json, std::string> new_entry_for_page(std::string_view page, std::string_view url,
                                                    std::string_view title, const std::optional<std::string>& vault);

}  // namespace vault::items
