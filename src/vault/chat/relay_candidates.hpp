#pragma once
// The entries that could serve a site for the AI-chat and browser relays, as
// small JSON rows. Callers hold the vault lock. Every row carries "match":
// 0 a website rule matches the address, 1 the sites share credentials, 2 no
// rule relates them.
#include <string>
#include <string_view>
#include <vector>

#include "vault/records/json.hpp"
#include "vault/records/relay.hpp"
#include "vault/state/state.hpp"
#include "vault_core/urls.hpp"

namespace vault::chat {

inline constexpr std::size_t kFillCandidateLimit = 20;
inline constexpr std::size_t kLoginCandidateLimit = 30;
inline constexpr std::size_t kCardCandidateLimit = 40;
inline constexpr std::size_t kSessionSiteLimit = 300;

// Logins and keys holding the request's field ("username", "password" or
// "totp") for its site: {"vault", "id", "title", "username", "shared",
// "match"}; match 2 only when the title holds the site's host. At most 20.
std::vector<Json> fill_candidates(const state::UnlockedVault& v, const records::FillReq& request);
// Logins holding every required field that match 0 or 1: {"vault", "id",
// "title", "username", "match", "shared"}. At most 30.
std::vector<Json> login_candidates(const state::UnlockedVault& v, const vault_core::urls::PageAddress& page,
                                   const std::vector<std::string>& required);
// Cards with a "number", any match: {"vault", "id", "title", "last4", "match",
// "limit"}. At most 40.
std::vector<Json> card_candidates(const state::UnlockedVault& v, const vault_core::urls::PageAddress& page);

struct SaveCandidates {
  // {"vault", "id", "title", "username", "sameUser", "writable"}, walk order.
  std::vector<Json> rows;
  // A directly matching login has the same user (ASCII case ignored) and the
  // same password.
  bool saved = false;
};
SaveCandidates save_login_candidates(const state::UnlockedVault& v, const records::Capture& capture);

// The rows whose "match" is the number 0, in order.
std::vector<Json> best_match_candidates(const std::vector<Json>& rows);

// Base domains of the trimmed texts, kept when they hold a "." and are at most
// 253 bytes not starting with "."; order and duplicates kept.
std::vector<std::string> site_base_domains(const std::vector<std::string>& sites);
// The exact sites (`exact_site`) of the texts a browser session covers, kept
// when the host holds a "." and is at most 253 bytes not starting with ".";
// sorted by bytes, without duplicates, at most 300.
std::vector<std::string> normalize_sites(const std::vector<std::string>& sites);

// The address a fill request's site stands for, and the host its title test
// uses (scheme and "www." prefixes stripped, lower case).
std::string request_address(std::string_view site);
std::string request_host(std::string_view site);

// The session gives the role editor or owner for the vault.
bool vault_writable(const state::UnlockedVault& v, std::string_view vault);

}  // namespace vault::chat
