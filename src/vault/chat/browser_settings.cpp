/*
 * Shows and changes the browser choices kept inside the synced preferences. Both entry points
 * first take the unlocked vault through a guard that they hold until they return, and hand on the
 * guard's error when they get none. The view pairs the stored choices with the vaults that
 * target_save_vault settles on, so a caller sees both. The setter loads, edits and saves the whole
 * preferences object.
 */
#include "vault/chat/browser_settings.hpp"

#include "vault/sync/prefs_item.hpp"
#include "vault/chat/relay_candidates.hpp"
#include "vault/chat/relay_save.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault/records/json.hpp"

namespace vault::chat {

namespace {

// Turns an empty id into nullopt, so "no choice" is stored in one form only.
std::optional<std::string> choice_of(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

}  // namespace

Json writable_vault_rows(const state::UnlockedVault& v) {
  Json rows = Json::array();
  for (const auto& row : sync::vault_rows(v)) {
    if (!vault_writable(v, row.id)) continue;
    rows.push_back(Json{{"id", row.id}, {"name", row.name}, {"shared", v.session().membership(row.id) != nullptr}});
  }
  return rows;
}

std::expected<Json, std::string> browser_settings_view() {
  auto guard = state::unlocked_vault(state::Activity::Unchanged);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const state::UnlockedVault& v = **guard;
  const auto browser = sync::load_prefs(v).browser.value_or(records::BrowserSettings{});
  // Stays null when no save vault can be found, so readers must accept null as well as an object.
  Json resolved = nullptr;
  if (auto vaults = target_save_vault(v)) {
    resolved = Json{{"logins", vaults->logins}, {"keys", vaults->keys}, {"wallet", vaults->wallet}};
  }
  return Json{{"loginsVault", optional_text(browser.loginsVault)},
              {"keysVault", optional_text(browser.keysVault)},
              {"walletVault", optional_text(browser.walletVault)},
              {"neverShow", browser.neverShow},
              {"neverSave", browser.neverSave},
              {"resolved", std::move(resolved)},
              {"vaults", writable_vault_rows(v)}};
}

std::expected<void, std::string> set_browser_settings(const std::optional<std::string>& logins,
                                                      const std::optional<std::string>& keys,
                                                      const std::optional<std::string>& wallet) {
  auto guard = state::unlocked_vault(state::Activity::Stamp);
  if (!guard) return std::unexpected(std::move(guard.error()));
  state::UnlockedVault& v = **guard;
  auto prefs = sync::load_prefs(v);
  // Starting from the stored settings keeps neverShow and neverSave, which this function does not
  // receive; a fresh object would erase both lists.
  auto browser = prefs.browser.value_or(records::BrowserSettings{});
  browser.loginsVault = choice_of(logins);
  browser.keysVault = choice_of(keys);
  browser.walletVault = choice_of(wallet);
  prefs.browser = std::move(browser);
  return sync::save_prefs(v, prefs);
}

}  // namespace vault::chat
