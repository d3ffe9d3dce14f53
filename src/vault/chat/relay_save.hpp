#pragma once
// Logins saved from the browser: the vaults that receive new logins, keys and
// cards, the one routine that updates a matching login or makes a new one,
// and the step of the browser loop that saves logins typed under an approved
// session. Everything but autosave_session_captures runs with the vault lock
// held by the caller.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vault/records/relay.hpp"
#include "vault/sync/item_input.hpp"
#include "vault/sync/save.hpp"
#include "vault/state/state.hpp"

namespace vault::chat {

struct SaveVaults {
  std::string logins;  // new logins
  std::string keys;    // keys saved from pages
  std::string wallet;  // card items
};

// No vault: find a matching login or make a new one. A vault without an item:
// a new item there. Both: update that item.
struct SaveTarget {
  std::optional<std::string> vault;
  std::optional<std::string> item;
};

struct SavedLogin {
  std::string vault;
  std::string item;
  std::string title;
  bool updated = false;  // an existing item was changed
};

// The browser settings' vaults when writable, else the default vault (and for
// cards the first writable wallet vault). "There is no vault to save to."
std::expected<SaveVaults, std::string> target_save_vault(const state::UnlockedVault& v);

// Without a target: the first writable login matching `address` directly whose
// username equals `username` ignoring ASCII case, else a new login in the
// logins vault. `website` and `title` are used for a new item; an empty
// username leaves the stored one. Errors: "You cannot change that vault.",
// "That entry is gone.", "Not saved: {e}", "Could not save the login.", and
// target_save_vault's.
std::expected<SavedLogin, std::string> save_login_entry(state::UnlockedVault& v, const SaveTarget& target,
                                                        std::string_view address, std::string_view website,
                                                        std::string_view title, std::string_view username,
                                                        std::string_view password);
// The capture's site (base domain) as website and title, its username trimmed.
std::expected<SavedLogin, std::string> save_capture_login(state::UnlockedVault& v, const records::Capture& capture,
                                                          const SaveTarget& target);

// Sets `name` with the name's default field kind, replacing a field of that name.
void set_item_field(sync::ChangeFields& fields, std::string_view name, std::string_view value);

// Where a key read from a page is saved: the keys vault, the first login or
// key there that matches the page directly (its title), or no item and the
// page's site as the title.
struct KeyEntry {
  std::string vault;
  std::optional<std::string> item;
  std::string title;
};
std::expected<KeyEntry, std::string> site_entry_in_save_vault(const state::UnlockedVault& v, std::string_view page_url,
                                                              std::string_view page_site);

// The card made for `site` through the card provider: (vault, item, title).
struct FundEntry {
  std::string vault;
  std::string item;
  std::string title;
};
std::optional<FundEntry> find_ramp_fund_entry(const state::UnlockedVault& v, std::string_view site);

// Saves a captured login under the vault lock (stamped) unless it is saved
// already (then none), and logs the use for `request` as "typed login (new)"
// or "typed login (updated)". Answers the saved title.
std::expected<std::optional<std::string>, std::string> save_typed_login(const records::Capture& capture,
                                                                        const records::FillReq& request);

// What the browser sessions tell the loop step. `find_create_grant` answers the
// id and chat title of a session of the chat allowing "create" on the site;
// `record_use` counts a use of the session with that id. Neither is called
// with the vault lock held.
struct SessionGrantHooks {
  std::function<std::optional<std::pair<std::string, std::string>>(std::string_view chat_id, std::string_view site)>
      find_create_grant;
  std::function<void(std::string_view grant_id, std::string_view text)> record_use;
};
// One pass over the agent's captures: each one made in a chat's tab that a
// session covers is saved without asking and reported done. Reports nothing.
void autosave_session_captures(const SessionGrantHooks& hooks);

}  // namespace vault::chat
