/*
 * Decides which vault and entry a login, key or card from the browser belongs to, and writes
 * logins there. A captured login travels downwards: autosave_session_captures asks its hook for a
 * grant, save_typed_login takes the vault lock and stops if the login is saved already,
 * save_capture_login derives site and username, and save_login_entry finds or makes the entry and
 * hands one change to sync::save_items. target_save_vault supplies the vault when no entry
 * matches, and direct_match is the shared test that ties an entry to a page.
 */
#include "vault/chat/relay_save.hpp"

#include "vault/chat/agent_log.hpp"
#include "vault/chat/chat_agent.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault/sync/purge.hpp"
#include "vault/chat/relay_candidates.hpp"
#include "vault/chat/relay_requests.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault_core/session.hpp"
#include "vault_core/text_case.hpp"
#include "vault_core/urls.hpp"

namespace vault::chat {
namespace {

namespace item = vault_core::item;
namespace urls = vault_core::urls;
using vault_core::SecureString;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Accepts the direct rank alone; an entry that matches the page with another rank counts as no
// match, so a looser match cannot cause a stored login to be overwritten.
bool direct_match(const item::Item& it, const urls::PageAddress& page) {
  const auto rules = it.url_rules();
  return urls::entry_matches(rules, page) == urls::kRankDirect;
}

// An unset, an empty and an unwritable preference all come back as nullopt, so callers need a
// single fallback branch.
std::optional<std::string> writable_pref(const state::UnlockedVault& v, const std::optional<std::string>& pref) {
  if (pref && !pref->empty() && vault_writable(v, *pref)) return pref;
  return std::nullopt;
}

}  // namespace

// The kind comes from the name even when a field is replaced, so a stored field overwritten
// through here loses any kind of its own.
void set_item_field(sync::ChangeFields& fields, std::string_view name, std::string_view value) {
  fields.insert_or_assign(std::string(name),
                          std::pair{SecureString(value), std::optional(item::default_kind_for(name))});
}

// Logins are settled first because the other two fall back to them. With a writable loginsVault A
// and no other preference, keys becomes A, and wallet becomes the first writable wallet vault, or
// A if there is none.
std::expected<SaveVaults, std::string> target_save_vault(const state::UnlockedVault& v) {
  const auto prefs = sync::load_prefs(v);
  const records::BrowserSettings browser = prefs.browser.value_or(records::BrowserSettings{});
  SaveVaults out;
  if (auto p = writable_pref(v, browser.loginsVault)) {
    out.logins = *p;
  } else if (auto d = sync::default_vault_id(v)) {
    out.logins = *d;
  } else {
    return fail("There is no vault to save to.");
  }
  out.keys = writable_pref(v, browser.keysVault).value_or(out.logins);
  if (auto p = writable_pref(v, browser.walletVault)) {
    out.wallet = *p;
  } else {
    out.wallet = out.logins;
    for (const auto& row : sync::vault_rows(v)) {
      if (row.details.kind == vault_core::sealed::VaultKind::Wallet && vault_writable(v, row.id)) {
        out.wallet = row.id;
        break;
      }
    }
  }
  return out;
}

// Works in three steps: settle vault and item, build the complete set of fields, then save.
// Whether item_id is set decides between update and new entry in each later step.
std::expected<SavedLogin, std::string> save_login_entry(state::UnlockedVault& v, const SaveTarget& target,
                                                        std::string_view address, std::string_view website,
                                                        std::string_view title, std::string_view username,
                                                        std::string_view password) {
  std::string vault;
  std::optional<std::string> item_id;
  if (target.vault) {
    vault = *target.vault;
    // An item given without a vault is ignored, since this branch depends on the vault alone.
    item_id = target.item;
  } else {
    const urls::PageAddress page = urls::page_address(address);
    for (const auto& id : vault_core::session::session_vault_ids(v.session())) {
      if (!vault_writable(v, id)) continue;
      for (const auto& entry : v.session().items(id)) {
        const auto& it = entry.resolved.item;
        if (entry.resolved.deleted || it.kind != item::Kind::Login || !direct_match(it, page)) continue;
        // A login without a username compares as empty, so it matches an empty captured name.
        // "Ann" matches "ann"; letters outside ASCII must be identical.
        if (!vault_core::text_case::ascii_equal_fold(it.get("username").value_or(""), username)) continue;
        vault = id;
        item_id = entry.id;
        break;
      }
      // The inner break leaves just one vault's entries; this one ends the search, so that the
      // first match in session order wins.
      if (item_id) break;
    }
    if (!item_id) {
      auto vaults = target_save_vault(v);
      if (!vaults) return std::unexpected(std::move(vaults.error()));
      vault = vaults->logins;
    }
  }
  // Needed for a vault named by the target and for the default vault, neither of which has been
  // tested for writing up to here.
  if (!vault_writable(v, vault)) return fail("You cannot change that vault.");

  sync::ItemChange change;
  change.vault = vault;
  change.item = item_id;
  change.kind = item::Kind::Login;
  if (item_id) {
    auto existing = sync::current_item(v, vault, *item_id);
    if (!existing) return fail("That entry is gone.");
    change.kind = existing->kind;
    // Starts from the stored fields with their kinds, so that title, addresses and custom fields
    // stay in the change while username and password are laid over them.
    for (const auto& [name, field] : existing->fields)
      change.fields.insert_or_assign(name, std::pair{field.v, std::optional(field.k)});
  } else {
    set_item_field(change.fields, "title", title);
    set_item_field(change.fields, "urls", website);
  }
  if (!username.empty()) set_item_field(change.fields, "username", username);
  set_item_field(change.fields, "password", password);

  SavedLogin saved;
  saved.vault = vault;
  saved.updated = item_id.has_value();
  // Must be read before the change is moved into save_items. An updated entry answers with its
  // stored title, and the argument serves only if it has none.
  auto t = change.fields.find("title");
  saved.title = t != change.fields.end() ? std::string(t->second.first.view()) : std::string(title);

  auto ids = sync::save_items(v, {std::move(change)});
  if (!ids) return std::unexpected(std::move(ids.error()));
  if (item_id) {
    saved.item = *item_id;
  } else {
    // A new entry's id is known only from the answer, so an empty list is treated as a failure
    // instead of calling front() on it.
    if (ids->empty()) return fail("Could not save the login.");
    saved.item = ids->front();
  }
  return saved;
}

std::expected<SavedLogin, std::string> save_capture_login(state::UnlockedVault& v, const records::Capture& capture,
                                                          const SaveTarget& target) {
  const std::string site = urls::base_domain(capture.url);
  return save_login_entry(v, target, capture.url, site, site, vault_core::text_case::trim_space(capture.username),
                          capture.password.view());
}

// Looks in the keys vault alone, because that is where the key will be written; a matching login
// elsewhere is not offered.
std::expected<KeyEntry, std::string> site_entry_in_save_vault(const state::UnlockedVault& v, std::string_view page_url,
                                                              std::string_view page_site) {
  auto vaults = target_save_vault(v);
  if (!vaults) return std::unexpected(std::move(vaults.error()));
  const urls::PageAddress page = urls::page_address(page_url);
  for (const auto& entry : v.session().items(vaults->keys)) {
    const auto& it = entry.resolved.item;
    if (entry.resolved.deleted) continue;
    if (it.kind != item::Kind::Login && it.kind != item::Kind::ApiKey) continue;
    if (!direct_match(it, page)) continue;
    return KeyEntry{vaults->keys, entry.id, std::string(it.title())};
  }
  return KeyEntry{vaults->keys, std::nullopt, std::string(page_site)};
}

std::optional<FundEntry> find_ramp_fund_entry(const state::UnlockedVault& v, std::string_view site) {
  // The site is a bare host, so it is wrapped as an https address to go through the same matching
  // as real page addresses.
  const urls::PageAddress page = urls::page_address("https://" + std::string(site) + "/");
  for (const auto& vault : vault_core::session::session_vault_ids(v.session())) {
    for (const auto& entry : v.session().items(vault)) {
      const auto& it = entry.resolved.item;
      // The presence of the custom field marks the card; its value is not looked at. Vaults that
      // cannot be written are searched too, as nothing is changed here.
      if (entry.resolved.deleted || it.kind != item::Kind::Card || !it.get("custom:Ramp fund")) continue;
      if (!direct_match(it, page)) continue;
      return FundEntry{entry.vault, entry.id, std::string(it.title())};
    }
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> save_typed_login(const records::Capture& capture,
                                                                        const records::FillReq& request) {
  return state::with_unlocked(state::Activity::Stamp,
                              [&](state::UnlockedVault& v) -> std::expected<std::optional<std::string>, std::string> {
                                // The check and the save share one hold of the lock, so the vault
                                // cannot change between them. An empty optional means nothing was
                                // written, which callers must tell apart from an error.
                                if (save_login_candidates(v, capture).saved) return std::optional<std::string>{};
                                auto saved = save_capture_login(v, capture, SaveTarget{});
                                if (!saved) return std::unexpected(std::move(saved.error()));
                                record_agent_use(v, request, saved->vault, saved->item, saved->title,
                                                 saved->updated ? "typed login (updated)" : "typed login (new)");
                                return std::optional<std::string>(saved->title);
                              });
}

// The hooks run before and after save_typed_login, outside the lock it takes. Without
// find_create_grant nothing can be approved, so the pass ends at once.
void autosave_session_captures(const SessionGrantHooks& hooks) {
  if (!hooks.find_create_grant) return;
  for (const auto& capture : agent_captures()) {
    if (capture.chatId.empty()) continue;
    const std::string site = urls::base_domain(capture.url);
    auto grant = hooks.find_create_grant(capture.chatId, site);
    if (!grant) continue;
    records::FillReq request;
    request.chatId = capture.chatId;
    request.chatTitle = grant->second;
    request.site = site;
    request.app = "Telvar for Chrome";
    auto saved = save_typed_login(capture, request);
    // A failed save skips the done report, so the agent is not told that the capture was handled.
    if (!saved) continue;
    // A login that was saved already has no title here: it counts no use of the session, yet the
    // capture is still reported done.
    if (*saved && hooks.record_use) hooks.record_use(grant->first, "saved login " + **saved);
    (void)agent_capture_done(capture.id);
  }
}

}  // namespace vault::chat
