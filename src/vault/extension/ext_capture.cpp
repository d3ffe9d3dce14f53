/*
 * Handles logins met on web pages: it decides whether a submitted login is new, changed or already
 * stored, saves it on request, and creates and stores credentials for sign-ups. offer_capture sets
 * the password aside as a pending entry and returns an id with descriptive data, so the offer
 * itself holds no password. Functions that open the vault do so through with_unlocked, while
 * candidate_rows and store_signup_login expect a vault that the caller has already unlocked.
 */
#include "vault/extension/ext_capture.hpp"

#include <time.h>

#include <cstdio>
#include <variant>

#include "vault/chat/browser_settings.hpp"
#include "vault/extension/ext_logins.hpp"
#include "vault/extension/ext_pending.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault/chat/relay_candidates.hpp"
#include "vault/chat/relay_fields.hpp"
#include "vault/chat/relay_save.hpp"
#include "vault/sync/save.hpp"
#include "vault_core/generator.hpp"
#include "vault_core/session.hpp"
#include "vault_core/urls.hpp"

namespace vault::extension {

namespace item = vault_core::item;
namespace urls = vault_core::urls;
using vault_core::SecureString;

// Pairs whose item can no longer be found are skipped, so there may be fewer rows than pairs. A
// missing title or username becomes an empty string.
Json candidate_rows(const state::UnlockedVault& v, const std::vector<std::pair<std::string, std::string>>& pairs) {
  Json rows = Json::array();
  for (const auto& [vault, id] : pairs) {
    auto current = v.session().item(vault, id);
    if (!current) continue;
    const auto& it = current->resolved.item;
    rows.push_back(Json{{"vault", vault},
                        {"id", id},
                        {"title", std::string(it.get("title").value_or(""))},
                        {"username", std::string(it.get("username").value_or(""))},
                        {"writable", chat::vault_writable(v, vault)}});
  }
  return rows;
}

std::expected<Json, std::string> offer_capture(std::string_view site, std::string_view page,
                                               std::string_view username, std::string_view password) {
  return state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    // Checked before anything else, so a password for a never-save site is not set aside.
    if (is_never_save_site(v, site)) return Json{{"kind", "never"}, {"site", std::string(site)}};
    const auto offered = capture_update_candidates(logins_for_url(v, page), username, password);
    // A login already stored as submitted also ends here, before a pending entry is made.
    if (std::holds_alternative<CaptureSame>(offered)) return Json{{"kind", "same"}, {"site", std::string(site)}};

    auto id = pending_put(captured_logins(), kCapturedLoginsTtl,
                          PendingEntry{std::string(page), std::string(username), SecureString(password), 0});
    if (!id) return std::unexpected(std::move(id.error()));
    // Failure to find a target vault does not stop the offer; defaultVault is then null and the
    // list of writable vaults is still sent.
    auto vaults = chat::target_save_vault(v);
    Json offer{{"id", *id},
               {"site", std::string(site)},
               {"host", urls::split_url(page).first},
               {"username", std::string(username)},
               {"title", std::string(site)},
               {"vaults", chat::writable_vault_rows(v)},
               {"defaultVault", vaults ? Json(vaults->logins) : Json(nullptr)},
               {"kind", "new"}};
    // The offer starts as "new" and turns into "update" only when there are candidates, so the
    // candidates field is present only for updates.
    if (const auto* pairs = std::get_if<CaptureCandidates>(&offered)) {
      offer["kind"] = "update";
      offer["candidates"] = candidate_rows(v, *pairs);
    }
    return offer;
  });
}

std::expected<Json, std::string> save_capture_to_entry(const CaptureSave& save) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    // An update must name its entry, so it is refused here before anything is written. In other
    // modes the optional item is passed on as it stands.
    if (save.mode == "update" && !save.item) return std::unexpected(std::string(kPickLoginToUpdate));
    auto saved = chat::save_login_entry(v, chat::SaveTarget{save.vault, save.item}, save.page, save.site, save.title,
                                        save.username, save.password);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return Json{{"saved", saved->title}, {"updated", saved->updated}};
  });
}

std::expected<SiteLogin, std::string> generate_site_login(bool want_username, std::string_view page) {
  return state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) -> std::expected<SiteLogin, std::string> {
    auto password = chat::generate_with_saved_options(v);
    if (!password) return std::unexpected(std::move(password.error()));
    SiteLogin out{std::move(*password), std::nullopt};
    if (want_username) {
      // The username is built from the saved generator options, or default ones if none are saved,
      // and from the base domain of the page's host.
      const auto prefs = sync::load_prefs(v);
      const std::string site = urls::base_domain(urls::split_url(page).first);
      auto name = vault_core::generator::username(prefs.gen.value_or(vault_core::generator::Options{}),
                                                  prefs.defaultUsername, site);
      // A username that cannot be generated is not an error: the field stays empty and the
      // password is still returned. A password failure, by contrast, ends the call.
      if (name) out.username = std::move(*name);
    }
    return out;
  });
}

// Updates the first writable login for the page with the same username, and otherwise creates a
// new one. Without a username there is nothing to match on, so a new entry is made.
std::expected<SignupSaved, std::string> store_signup_login(state::UnlockedVault& v, std::string_view page,
                                                           std::string_view site, std::string_view username,
                                                           std::string_view password, std::string_view note) {
  if (!username.empty()) {
    for (const auto& row : logins_for_url(v, page)) {
      // ASCII case is ignored, so signing up as "ann" updates a stored "Ann" instead of adding a
      // second entry. Matches in read-only vaults are passed over because they could not be saved.
      if (!ascii_iequal(row.username, username) || !chat::vault_writable(v, row.vault)) continue;
      // The note is not passed on here; it is written only to newly created entries.
      auto saved = chat::save_login_entry(v, chat::SaveTarget{row.vault, row.item}, page, site, site, username, password);
      if (!saved) return std::unexpected(std::move(saved.error()));
      return SignupSaved{saved->title, saved->updated};
    }
  }
  auto vaults = chat::target_save_vault(v);
  if (!vaults) return std::unexpected(std::move(vaults.error()));
  sync::ItemChange change;
  change.vault = vaults->logins;
  change.kind = item::Kind::Login;
  chat::set_item_field(change.fields, "title", site);
  chat::set_item_field(change.fields, "urls", site);
  // An empty username is left out of the change rather than stored as an empty field.
  if (!username.empty()) chat::set_item_field(change.fields, "username", username);
  chat::set_item_field(change.fields, "password", password);
  chat::set_item_field(change.fields, "notes", note);
  auto ids = sync::save_items(v, {std::move(change)});
  if (!ids) return std::unexpected(std::move(ids.error()));
  // The false marks a new entry, whereas the branch above reports what save_login_entry returned.
  return SignupSaved{std::string(site), false};
}

// Takes milliseconds since the Unix epoch and gives the date in UTC, whatever the local time zone.
// For example, 86400000 ms becomes 86400 seconds, which prints as 1970-01-02.
std::string signup_note(std::string_view host, std::uint64_t ms) {
  const time_t secs = static_cast<time_t>(ms / 1000);
  tm day{};
  ::gmtime_r(&secs, &day);
  // Larger than the usual ten characters, to leave room for years beyond four digits; snprintf
  // would cut the text rather than overrun.
  char date[48];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
  return "Created at sign-up on " + std::string(host) + ", " + date +
         ". If the sign-up did not finish, this account may not exist.";
}

std::expected<SignupSaved, std::string> save_signup_capture(std::string_view host, std::string_view page,
                                                            std::string_view site, std::string_view username,
                                                            std::string_view password) {
  // The note is built inside the callback, so its date is the time of saving and no note is made
  // if the vault cannot be reached.
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) {
    return store_signup_login(v, page, site, username, password, signup_note(host, state::now_ms()));
  });
}

}  // namespace vault::extension
