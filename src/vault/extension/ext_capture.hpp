#pragma once
// Logins the browser extension saves: a login typed into a page (offered as
// new, the same as a saved one, or an update) and a password generated for a
// sign-up. The secrets wait between the two steps in the pending stores.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault/records/json.hpp"
#include "vault/state/state.hpp"
#include "vault_core/secure.hpp"

namespace vault::extension {

inline constexpr std::string_view kPickLoginToUpdate = "Pick the login to update.";

// {"vault", "id", "title", "username", "writable"} for each pair whose item
// still exists, in order. Caller holds the vault lock.
Json candidate_rows(const state::UnlockedVault& v, const std::vector<std::pair<std::string, std::string>>& pairs);

// "never", "same", or an offer whose capture waits in the captured-logins store.
std::expected<Json, std::string> offer_capture(std::string_view site, std::string_view page,
                                               std::string_view username, std::string_view password);

// Saves a taken capture into the vault's login `item`, or a new login there.
struct CaptureSave {
  std::string mode;
  std::string vault;
  std::optional<std::string> item;
  std::string page;
  std::string site;
  std::string title;
  std::string username;
  std::string_view password;
};
std::expected<Json, std::string> save_capture_to_entry(const CaptureSave& save);

// A password from the saved generator options and, when asked, a username.
struct SiteLogin {
  vault_core::SecureString password;
  std::optional<std::string> username;
};
std::expected<SiteLogin, std::string> generate_site_login(bool want_username, std::string_view page);

struct SignupSaved {
  std::string title;
  bool updated = false;
};
// Updates the writable login for the page whose username matches (ASCII case
// ignored), else makes a new login with the note in the save vault. Caller
// holds the vault lock.
std::expected<SignupSaved, std::string> store_signup_login(state::UnlockedVault& v, std::string_view page,
                                                           std::string_view site, std::string_view username,
                                                           std::string_view password, std::string_view note);
// Takes the vault lock (stamped) and saves with today's sign-up note.
std::expected<SignupSaved, std::string> save_signup_capture(std::string_view host, std::string_view page,
                                                            std::string_view site, std::string_view username,
                                                            std::string_view password);

// "Created at sign-up on {host}, {YYYY-MM-DD}. ..." for the UTC day of `ms`.
std::string signup_note(std::string_view host, std::uint64_t ms);

}  // namespace vault::extension
