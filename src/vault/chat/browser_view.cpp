/*
 * Builds the JSON that describes one pending browser request to the person who approves it. The
 * work has two stages: browser_request_row does the page lookup and returns a closure, and the
 * closure later calls pending_request_view with the unlocked vault. The view begins with fields
 * common to every action, then one branch adds the rest: page and matching entries for page
 * actions, sites and hours for "session", a card preview for "new_card".
 */
#include "vault/chat/browser_view.hpp"

#include <cmath>

#include "vault/chat/browser_settings.hpp"
#include "vault/items/pages.hpp"
#include "vault/cards/ramp.hpp"
#include "vault/cards/ramp_cards.hpp"
#include "vault/chat/relay_candidates.hpp"
#include "vault/chat/relay_requests.hpp"
#include "vault/chat/relay_save.hpp"
#include "vault_core/text_case.hpp"
#include "vault_core/urls.hpp"
#include "vault/records/json.hpp"

namespace vault::chat {

namespace {

// Starting from Json::array() makes an empty vector come out as [] and not as null.
Json rows_of(std::vector<Json> rows) {
  Json out = Json::array();
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

Json card_view(const state::UnlockedVault& v, const records::FillReq& req) {
  const std::string base = vault_core::urls::base_domain(vault_core::text_case::trim_space(req.site));
  const auto settings = cards::load_ramp_settings(v);
  // The request's own limit wins, then the saved Ramp default, then 0. With no limit in the
  // request and a default of 5000, the view shows 5000 cents.
  const std::uint64_t limit = req.limitCents.value_or(settings ? settings->defaultLimitCents : 0);
  const std::string interval = req.interval.value_or("MONTHLY");
  auto existing = find_ramp_fund_entry(v, base);
  return Json{{"base", base},
              {"rampConnected", settings.has_value()},
              {"sandbox", settings ? Json(settings->sandbox) : Json(nullptr)},
              {"limitCents", limit},
              {"interval", interval},
              {"limitWords", cards::ramp::ramp_limit_text(limit, interval)},
              {"existing", existing ? Json(existing->title) : Json(nullptr)}};
}

}  // namespace

Json pending_request_view(const state::UnlockedVault& v, const records::FillReq& req,
                          const std::expected<PageInfo, std::string>& page) {
  const std::string action = request_action(req);
  Json view = {{"kind", "browser"},
               {"requestId", req.requestId},
               {"chat", req.chatId},
               {"chatTitle", req.chatTitle},
               {"person", req.person},
               {"action", action},
               {"site", req.site},
               {"purpose", req.purpose},
               {"sensitive", req.sensitive},
               {"expiresAt", req.expiresAt},
               {"field", req.field},
               {"cardPart", optional_text(req.cardPart)},
               {"keyName", optional_text(req.keyName)},
               {"vaults", writable_vault_rows(v)}};
  // Without a save vault the "defaults" key is absent, unlike "resolved" in browser_settings_view,
  // which is then present as null.
  if (auto vaults = target_save_vault(v)) {
    view["defaults"] = Json{{"logins", vaults->logins}, {"keys", vaults->keys}, {"wallet", vaults->wallet}};
  }
  if (acts_on_page(req)) {
    if (!page) {
      // A failed lookup is not fatal: the common fields go out with the error text, but without
      // "page" or any candidates, since matching needs the page's address.
      view["pageError"] = page.error();
      return view;
    }
    view["page"] = Json{{"url", page->url}, {"title", page->title}, {"host", page->host},
                        {"address", items::url_parts_json(page->url)}};
    if (action == "fill") {
      std::vector<std::string> required;
      // The references decide which fields a login must hold. A one-time code is required only
      // when neither is set: with passwordRef set and field "totp", the list is just "password".
      if (req.usernameRef) required.push_back("username");
      if (req.passwordRef) required.push_back("password");
      if (!req.usernameRef && !req.passwordRef && req.field == "totp") required.push_back("totp");
      view["candidates"] = rows_of(login_candidates(v, vault_core::urls::page_address(page->url), required));
    } else if (action == "generate" || action == "save_login") {
      // The empty list requires no field, so a matching login that has no password yet is still
      // offered.
      view["candidates"] = rows_of(login_candidates(v, vault_core::urls::page_address(page->url), {}));
    } else if (action == "save_key") {
      if (auto entry = site_entry_in_save_vault(v, page->url, page->site)) {
        // An entry without an item id is one still to be made, so "item" is null exactly when
        // "isNew" is true.
        view["keyEntry"] = Json{{"vault", entry->vault},
                                {"item", optional_text(entry->item)},
                                {"title", entry->title},
                                {"isNew", !entry->item}};
      }
    } else if (action == "fill_card") {
      view["cards"] = rows_of(card_candidates(v, vault_core::urls::page_address(page->url)));
    }
  } else if (action == "session") {
    view["sites"] = normalize_sites(req.sites);
    view["actions"] = req.actions;
    // Only a length the chat may propose is shown; otherwise the person picks one.
    const double hours = req.hours.value_or(8);
    // A missing value reads as 8. Both ends are allowed, so 0.25 and 24 pass, while 0.1 and 30
    // become null.
    view["hours"] = std::isfinite(hours) && hours >= 0.25 && hours <= 24 ? Json(hours) : Json(nullptr);
  } else if (action == "new_card") {
    view["card"] = card_view(v, req);
  }
  return view;
}

std::function<Json(const state::UnlockedVault&)> browser_request_row(const records::FillReq& req) {
  // The lookup must run here and not inside the closure, which is called under the lock. The
  // closure owns its request and page result, so it can outlive the caller's objects, but it shows
  // the page as it was at this moment.
  auto page = request_page_info(req);
  return [req, page = std::move(page)](const state::UnlockedVault& v) { return pending_request_view(v, req, page); };
}

}  // namespace vault::chat
