#pragma once
// Logins for the browser extension: which pages a login may be filled on
// (secure, not a lookalike, or added by the person), the values it hands
// out, the rows it lists, and the never-show and never-save site lists.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vault/records/ext_args.hpp"
#include "vault/records/json.hpp"
#include "vault/state/state.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault_core/item.hpp"
#include "vault_core/secure.hpp"
#include "vault_core/urls.hpp"

namespace vault::extension {

inline constexpr std::string_view kFillsOnlySecure = "Telvar Vault fills only on secure (https) pages.";
inline constexpr std::string_view kNotForThisSite = "This login is not for this site.";
inline constexpr std::string_view kLoginGone = "That login is gone.";
inline constexpr std::string_view kNotALogin = "That is not a login.";
inline constexpr std::string_view kViewOnlyLogins = "You can only use logins in that vault; you cannot change them.";
inline constexpr std::string_view kNotASite = "That is not a site.";
inline constexpr std::size_t kMaxLoginRows = 30;
inline constexpr std::size_t kMaxNeverSites = 500;

// Allowed (none), allowed after adding the rule, or refused with a text.
std::expected<std::optional<vault_core::urls::Rule>, std::string> check_fill_site(
    const std::vector<vault_core::urls::Rule>& rules, std::string_view page, std::string_view add_site);

// "username", "password" (the value, empty allowed) or "totp" (the current
// code); none when the login lacks it; an error for any other name.
std::expected<std::optional<vault_core::SecureString>, std::string> fill_field_value(
    const vault_core::item::Item& item, std::string_view name);

// Appends the rule to the login's websites and saves; nothing when present.
std::expected<void, std::string> add_url_rule_to_login(state::UnlockedVault& v, std::string_view vault,
                                                       std::string_view id, const vault_core::urls::Rule& rule);

std::vector<std::string> base_domains_of(const std::vector<vault_core::urls::Rule>& rules);
Json login_view_row(const std::map<std::string, std::string, std::less<>>& vault_names, std::string_view vault,
                    std::string_view id, const vault_core::item::Item& item, std::string_view match);
Json page_login_rows(const state::UnlockedVault& v, std::string_view page);
Json query_login_rows(const state::UnlockedVault& v, std::string_view query, std::string_view page);

// One login that serves a page.
struct LoginRow {
  std::string vault;
  std::string item;
  std::string username;
  vault_core::SecureString password;
};
std::vector<LoginRow> logins_for_url(const state::UnlockedVault& v, std::string_view page);

struct CaptureSame {};
struct CaptureNew {};
using CaptureCandidates = std::vector<std::pair<std::string, std::string>>;
std::variant<CaptureSame, CaptureNew, CaptureCandidates> capture_update_candidates(const std::vector<LoginRow>& rows,
                                                                                   std::string_view username,
                                                                                   std::string_view password);

bool is_never_save_site(const state::UnlockedVault& v, std::string_view site);
// Trimmed, lower-cased and checked; then put on or taken off the list.
std::expected<void, std::string> set_never_site(std::string_view site, std::string_view list, bool on);
std::expected<Json, std::string> apply_set_site(const records::ExtSetSiteArgs& args);

// The extension's bodies; each takes the vault-state lock.
std::expected<Json, std::string> answer_login_fill(std::string_view vault, std::string_view id, std::string_view page,
                                                   std::string_view add_site, const std::vector<std::string>& fields);
std::expected<Json, std::string> copy_login_field(std::string_view vault, std::string_view id, std::string_view field);
std::expected<Json, std::string> add_page_site_to_login(std::string_view vault, std::string_view id,
                                                        std::string_view url, std::string_view scope);
std::expected<Json, std::string> matching_logins_view(const records::ExtPageArgs& args);
std::expected<Json, std::string> query_logins_view(const records::ExtPageArgs& args);
std::expected<void, std::string> set_never_list(std::string_view list, std::string_view site, bool on);
std::expected<Json, std::string> never_lists_view();

// Equal when ASCII letters are folded to lower case.
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace vault::extension
