/*
 * Carries out the vault side of browser requests: picks a login or card that fits the page, makes
 * and saves passwords, stores logins, API keys and Ramp cards, and logs each use. Functions that
 * touch the vault mostly open their own guard and drop it on return, so a caller can do slow
 * browser or network work between them. Fills are therefore two calls, a pick that reads the
 * values and a later log call, while the functions that save a login, key or card write their log
 * row under the same guard.
 */
#include "vault/chat/browser_bodies.hpp"

#include <chrono>
#include <cstdio>

#include "vault/chat/agent_log.hpp"
#include "vault/chat/browser_grants.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault/cards/ramp_cards.hpp"
#include "vault/chat/relay_candidates.hpp"
#include "vault/chat/relay_fields.hpp"
#include "vault/chat/relay_save.hpp"
#include "vault/cards/card_fields.hpp"
#include "vault_core/random.hpp"
#include "vault_core/text_case.hpp"
#include "vault_core/urls.hpp"

namespace vault::chat {

namespace {

namespace urls = vault_core::urls;
using vault_core::text_case::trim_space;

// For failures that a different pick can mend: nothing matched, several matched, or the chosen
// entry does not belong to the site.
std::unexpected<PickFailure> choice_failure(std::string text) {
  return std::unexpected(PickFailure{true, std::move(text)});
}
// For failures that lie outside the choice, such as a locked vault, an entry that is gone or a
// field that cannot be read.
std::unexpected<PickFailure> plain_failure(std::string text) {
  return std::unexpected(PickFailure{false, std::move(text)});
}

// A missing key and a value that is not a string both give an empty string; the type is tested
// first because get would fail on another type.
std::string member_text(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// (vault, item) of the person's pick, or of the one best match among `rows`.
std::expected<std::pair<std::string, std::string>, PickFailure> settle(const Choice& choice,
                                                                       const std::vector<Json>& rows,
                                                                       const std::string& none,
                                                                       const std::string& several) {
  // A full pick wins without a look at the rows or at the site. The callers must still compare the
  // entry's URL rules with the page afterwards, and both do.
  if (auto picked = choice_target(choice)) return *picked;
  auto best = best_match_candidates(rows);
  if (best.empty()) return choice_failure(none);
  if (best.size() > 1) return choice_failure(several);
  return std::pair{member_text(best[0], "vault"), member_text(best[0], "id")};
}

// The pointer leads into `current`, so the caller has to keep that optional in a named variable
// for as long as it uses the item. A deleted entry counts as absent.
const vault_core::item::Item* live_item(const std::optional<vault_core::session::CurrentItem>& current) {
  if (!current || current->resolved.deleted) return nullptr;
  return &current->resolved.item;
}

// Vault and entry together aim at that entry, and a vault alone aims at the vault with no entry
// set. An entry without a vault is ignored and leaves the default target.
SaveTarget login_target(const Choice& choice) {
  if (auto picked = choice_target(choice)) return SaveTarget{picked->first, picked->second};
  if (choice.vault && !choice.vault->empty()) return SaveTarget{*choice.vault, std::nullopt};
  return SaveTarget{};
}

// A vault in which the session has no role counts as not writable, just like one where it is a
// Viewer.
bool can_write(const state::UnlockedVault& v, std::string_view vault) {
  auto role = v.session().role(vault);
  return role && *role != vault_core::membership::Role::Viewer;
}

}  // namespace

// Half a pick is no pick: a vault with an empty item gives nullopt. login_target still uses such a
// vault, whereas the site fills and save_api_key go on to search for an entry themselves.
std::optional<std::pair<std::string, std::string>> choice_target(const Choice& choice) {
  if (!choice.vault || !choice.item || choice.vault->empty() || choice.item->empty()) return std::nullopt;
  return std::pair{*choice.vault, *choice.item};
}

std::string utc_date_today() {
  using namespace std::chrono;
  // sys_days counts UTC days, so the date can differ from the person's local one. Rounding down to
  // whole days puts 86,399,999 ms on 1970-01-01 and 86,400,000 ms on 1970-01-02.
  const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(browser_now_ms())));
  const year_month_day ymd(day);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return text;
}

// Walks from the end and skips anything but digits, so "12-34 5" gives "2345". A number with fewer
// than four digits gives those it has, and an empty one gives an empty string.
std::string card_last4(std::string_view number) {
  std::string reversed;
  for (auto it = number.rbegin(); it != number.rend() && reversed.size() < 4; ++it) {
    if (*it >= '0' && *it <= '9') reversed.push_back(*it);
  }
  // The digits were collected last to first and are turned round here.
  return std::string(reversed.rbegin(), reversed.rend());
}

// Copies the kind and every field with its value and field kind, so the result stays valid after
// `current` is gone. save_api_key adds to this copy and hands the whole map on, so the entry's
// existing fields travel with the new ones.
std::expected<LoadedEntry, std::string> load_entry(const state::UnlockedVault& v, std::string_view vault,
                                                   std::string_view item) {
  const auto current = v.session().item(vault, item);
  const auto* found = live_item(current);
  if (!found) return std::unexpected(std::string("That entry is gone."));
  LoadedEntry entry;
  entry.kind = found->kind;
  for (const auto& [name, field] : found->fields) entry.fields.emplace(name, std::pair{field.v, field.k});
  return entry;
}

// Settles on one entry, checks it against the page and only then reads its values, so an entry
// refused for the site gives up none of them.
std::expected<PickedLogin, PickFailure> pick_login_for_site(const Choice& choice, const PageInfo& page,
                                                            const std::vector<std::string>& wanted, bool approved,
                                                            const std::vector<std::pair<std::string, std::string>>& fills) {
  auto guard = state::unlocked_vault(state::Activity::Unchanged);
  if (!guard) return plain_failure(std::move(guard.error()));
  state::UnlockedVault& v = **guard;
  const urls::PageAddress address = urls::page_address(page.url);
  // Candidates are searched for only when there is no full pick; the empty list passed otherwise
  // is never read, because settle returns the pick first.
  auto target = settle(choice, choice_target(choice) ? std::vector<Json>{} : login_candidates(v, address, wanted),
                       "No login in your vaults is for " + page.site + ".",
                       "Several logins are for " + page.site + ": pick one.");
  if (!target) return std::unexpected(std::move(target.error()));
  const auto current = v.session().item(target->first, target->second);
  const auto* item = live_item(current);
  if (!item) return plain_failure("That login is gone.");
  const auto rank = urls::entry_matches(item->url_rules(), address);
  // This holds for the person's own pick as well. A direct match always passes, a group match
  // passes only with `approved`, and every other rank is refused.
  if (!(rank == urls::kRankDirect || (rank == urls::kRankGroup && approved))) {
    return choice_failure(std::string(item->title()) + " is not a login for " + page.site + ".");
  }
  PickedLogin picked{target->first, target->second, std::string(item->title()), {}};
  // Each pair names where the value goes and which field it comes from. The values keep the order
  // of `fills`, and one unreadable field fails the whole pick, so a caller never gets part of a
  // login.
  for (const auto& [ref, field] : fills) {
    auto value = login_field_value(v.session(), picked.vault, picked.item, field);
    if (!value) {
      picked.values.clear();  // SecureString wipes what was read
      return plain_failure(std::move(value.error()));
    }
    picked.values.emplace_back(ref, std::move(*value));
  }
  return picked;
}

std::expected<void, std::string> log_login_fill(const FillReq& req, std::string_view vault, std::string_view item,
                                                std::string_view title, const std::vector<std::string>& fields) {
  auto guard = state::unlocked_vault(state::Activity::Stamp);
  if (!guard) return std::unexpected(std::move(guard.error()));
  std::string text;
  // The fields "username" and "password" become "username and password"; the values themselves are
  // not passed in.
  for (const auto& f : fields) text += (text.empty() ? "" : " and ") + f;
  record_agent_use(**guard, req, vault, item, title, text);
  return {};
}

// Follows the same order as pick_login_for_site, with a stricter site rule and a single value, the
// one named by `part`.
std::expected<PickedCard, PickFailure> pick_card_for_site(const Choice& choice, const PageInfo& page, bool approved,
                                                          std::string_view part) {
  auto guard = state::unlocked_vault(state::Activity::Unchanged);
  if (!guard) return plain_failure(std::move(guard.error()));
  state::UnlockedVault& v = **guard;
  const urls::PageAddress address = urls::page_address(page.url);
  auto target = settle(choice, choice_target(choice) ? std::vector<Json>{} : card_candidates(v, address),
                       "No card is linked to " + page.site + ". Pick one, or make one with new_card.",
                       "Several cards are linked to " + page.site + ": pick one.");
  if (!target) return std::unexpected(std::move(target.error()));
  const auto current = v.session().item(target->first, target->second);
  const auto* item = live_item(current);
  if (!item) return plain_failure("That card is gone.");
  // A card linked to other sites is never filled here; one linked to no site
  // at all only when the person picked it for this page.
  const auto rules = item->url_rules();
  const bool linked = urls::entry_matches(rules, address) == urls::kRankDirect;
  // Only a direct match counts as linked, so a group match that would do for an approved login is
  // refused for a card. With `approved`, a card with no rules passes, but a card with a rule for
  // some other site does not.
  if (!linked && !(approved && rules.empty())) {
    return choice_failure(std::string(item->title()) + " is not linked to " + page.site + ".");
  }
  // A card without a number still gets picked and has empty last digits.
  PickedCard picked{target->first, target->second, std::string(item->title()),
                    card_last4(item->get("number").value_or("")), {}, {}};
  // Lists the payment frame domains that the card's own rules name directly. entry_matches
  // compares addresses, so each bare domain is first made into one. The list stays empty for a
  // card linked to none of them.
  for (const auto provider : urls::PAYMENT_FRAME_DOMAINS) {
    if (urls::entry_matches(rules, "https://" + std::string(provider) + "/") == urls::kRankDirect) {
      picked.providers.emplace_back(provider);
    }
  }
  auto value = cards::card_field_value(v.session(), picked.vault, picked.item, part);
  if (!value) return plain_failure(std::move(value.error()));
  picked.value = std::move(*value);
  return picked;
}

// The part "number" is logged as "card number"; the value is not passed in.
std::expected<void, std::string> log_card_fill(const FillReq& req, std::string_view vault, std::string_view item,
                                               std::string_view title, std::string_view part) {
  auto guard = state::unlocked_vault(state::Activity::Stamp);
  if (!guard) return std::unexpected(std::move(guard.error()));
  record_agent_use(**guard, req, vault, item, title, "card " + std::string(part));
  return {};
}

// The password is returned only after it has been saved, so a caller that goes on to type it into
// a page holds one the vault already has. If the save fails, the caller gets just the error.
std::expected<GeneratedLogin, std::string> generate_browser_login(const FillReq& req, const Choice& choice,
                                                                  const PageInfo& page) {
  auto guard = state::unlocked_vault(state::Activity::Stamp);
  if (!guard) return std::unexpected(std::move(guard.error()));
  state::UnlockedVault& v = **guard;
  auto password = generate_with_saved_options(v);
  if (!password) return std::unexpected(std::move(password.error()));
  std::string username;
  // A request name of nothing but blanks counts as missing and falls back to the default from the
  // settings. Either one is trimmed below, so " ann " is saved as "ann"; the result may be empty
  // if the default is.
  if (req.username && !trim_space(*req.username).empty()) {
    username = *req.username;
  } else {
    username = sync::load_prefs(v).defaultUsername;
  }
  username = std::string(trim_space(username));
  auto saved = save_login_entry(v, login_target(choice), page.url, page.site, page.site, username, *password);
  if (!saved) return std::unexpected(std::move(saved.error()));  // the password wipes itself
  return GeneratedLogin{SavedEntry{saved->vault, saved->item, saved->title, saved->updated}, std::move(*password),
                        std::move(username)};
}

// generate_browser_login saves without logging, so its caller has to record the use with this
// call. `updated` should be the flag from the SavedEntry it returned.
std::expected<void, std::string> log_new_password(const FillReq& req, std::string_view vault, std::string_view item,
                                                  std::string_view title, bool updated) {
  auto guard = state::unlocked_vault(state::Activity::Stamp);
  if (!guard) return std::unexpected(std::move(guard.error()));
  record_agent_use(**guard, req, vault, item, title, updated ? "new password (updated)" : "new password (new login)");
  return {};
}

std::expected<SavedEntry, std::string> save_browser_login(const Choice& choice, const PageInfo& page,
                                                          std::string_view username, std::string_view password,
                                                          const FillReq& req) {
  auto guard = state::unlocked_vault(state::Activity::Stamp);
  if (!guard) return std::unexpected(std::move(guard.error()));
  state::UnlockedVault& v = **guard;
  auto saved = save_login_entry(v, login_target(choice), page.url, page.site, page.site, username, password);
  // A failed save returns before the log row is written, so the log does not list a login that was
  // not stored.
  if (!saved) return std::unexpected(std::move(saved.error()));
  record_agent_use(v, req, saved->vault, saved->item, saved->title,
                   saved->updated ? "saved login (updated)" : "saved login (new)");
  return SavedEntry{saved->vault, saved->item, saved->title, saved->updated};
}

// Adds the key as a new section to the picked entry, or else to the site's entry in the save
// vault, or to a new entry when there is none. Finding the entry, loading it and saving it share
// one guard.
std::expected<SavedEntry, std::string> save_api_key(const Choice& choice, const PageInfo& page, std::string_view label,
                                                    std::string_view value, const std::optional<std::string>& variable,
                                                    const FillReq& req) {
  auto guard = state::unlocked_vault(state::Activity::Stamp);
  if (!guard) return std::unexpected(std::move(guard.error()));
  state::UnlockedVault& v = **guard;
  std::string vault;
  std::optional<std::string> item;
  std::string title;
  if (auto picked = choice_target(choice)) {
    vault = picked->first;
    item = picked->second;
    const auto current = v.session().item(vault, *item);
    // The title stays empty if the picked entry is gone; the save then stops at the write check or
    // in load_entry below, so the empty title is not used.
    if (const auto* found = live_item(current)) title = std::string(found->title());
  } else {
    auto entry = site_entry_in_save_vault(v, page.url, page.site);
    if (!entry) return std::unexpected(std::move(entry.error()));
    vault = entry->vault;
    item = entry->item;
    title = entry->title;
  }
  // Tested once for both ways of finding the vault, before any fields are loaded or built.
  if (!can_write(v, vault)) return std::unexpected(std::string("You cannot change that vault."));
  LoadedEntry entry;
  if (item) {
    auto loaded = load_entry(v, vault, *item);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    entry = std::move(*loaded);
  } else {
    set_item_field(entry.fields, "title", title);
    set_item_field(entry.fields, "urls", page.site);
  }
  auto uuid = vault_core::random::uuid();
  if (!uuid) return std::unexpected(uuid.error().text());
  std::string id;
  for (char c : *uuid) {
    // Keeps the first eight characters that are not dashes: a UUID starting "12345678-9abc" gives
    // the field names "section:12345678:label", "section:12345678:value" and so on. The id is
    // fresh on each call, so a second key with the same label gets its own section instead of
    // replacing the first.
    if (c != '-' && id.size() < 8) id.push_back(c);
  }
  const std::string trimmed(trim_space(label));
  const std::string prefix = "section:" + id + ":";
  set_item_field(entry.fields, prefix + "label", trimmed);
  set_item_field(entry.fields, prefix + "value", value);
  // The variable name is the one optional part; without it the section has no "var" field.
  if (variable) set_item_field(entry.fields, prefix + "var", *variable);
  set_item_field(entry.fields, prefix + "created", utc_date_today());
  sync::ItemChange change;
  change.vault = vault;
  change.item = item;
  change.kind = entry.kind;
  change.fields = std::move(entry.fields);
  auto saved = sync::save_items(v, {std::move(change)});
  if (!saved) return std::unexpected(std::move(saved.error()));
  // A new entry has no id until save_items returns one, and both the log row and the result need
  // it.
  if (!item) {
    if (saved->empty()) return std::unexpected(std::string("Could not save the key."));
    item = saved->front();
  }
  // The log row carries the trimmed label, never the key's value.
  record_agent_use(v, req, vault, *item, title, "saved API key \"" + trimmed + "\"");
  return SavedEntry{vault, *item, title, false};
}

// Gathers what making a card needs while the vault is open and returns it by value, so the caller
// can use it after the guard is gone. Missing settings, credentials or save vault each end it
// here, before a card is made.
std::expected<RampPrep, std::string> prepare_ramp_card(std::string_view site) {
  auto guard = state::unlocked_vault(state::Activity::Unchanged);
  if (!guard) return std::unexpected(std::move(guard.error()));
  state::UnlockedVault& v = **guard;
  auto settings = cards::load_ramp_settings(v);
  if (!settings) return std::unexpected(std::string("Ramp is not connected. Connect it in Telvar Vault Settings first."));
  auto creds = cards::ramp_credentials(v, *settings);
  if (!creds) return std::unexpected(std::move(creds.error()));
  auto vaults = target_save_vault(v);
  if (!vaults) return std::unexpected(std::move(vaults.error()));  // the credentials wipe themselves
  RampPrep prep{*settings, std::move(*creds), vaults->wallet, std::nullopt};
  // An entry already held for the site is no error; its title is passed along, and the field stays
  // nullopt when there is none.
  if (auto existing = find_ramp_fund_entry(v, site)) prep.existing = existing->title;
  return prep;
}

// Stores a card that already exists at Ramp. `change.item` is left unset, so this adds a new entry
// and does not write over one held for the same site.
std::expected<void, std::string> save_ramp_card_item(const RampCardSave& card, const FillReq& req) {
  auto guard = state::unlocked_vault(state::Activity::Stamp);
  if (!guard) return std::unexpected(std::move(guard.error()));
  state::UnlockedVault& v = **guard;
  sync::ItemChange change;
  change.vault = card.vault;
  change.kind = vault_core::item::Kind::Card;
  auto& f = change.fields;
  set_item_field(f, "title", card.title);
  set_item_field(f, "number", card.number);
  set_item_field(f, "expiry", card.expiry);
  // Without a security code the field is left out altogether, not saved empty.
  if (!card.cvv.empty()) set_item_field(f, "cvv", card.cvv);
  set_item_field(f, "issuer", "Ramp");
  set_item_field(f, "urls", card.site);
  set_item_field(f, "custom:Ramp fund", card.fundId);
  set_item_field(f, "custom:Ramp card", card.cardId);
  set_item_field(f, "custom:Ramp environment", card.settings.sandbox ? "sandbox" : "production");
  set_item_field(f, "custom:Spending limit", card.limitText);
  set_item_field(f, "notes",
                 "Made by Telvar Vault for \"" + req.chatTitle + "\" on " + utc_date_today() + ".");
  auto saved = sync::save_items(v, {std::move(change)});
  if (!saved) return std::unexpected(std::move(saved.error()));
  // An empty id list does not fail here, unlike in save_api_key: the save itself succeeded, so the
  // use is still logged, with an empty item id.
  const std::string item = saved->empty() ? std::string() : saved->front();
  record_agent_use(v, req, card.vault, item, card.title, "new Ramp card, " + card.limitText);
  // The settings as they are now: a disconnect or new connection made while
  // the card was being made is kept.
  auto settings = cards::load_ramp_settings(v);
  // The user id is left out of the comparison because it is the value that may need updating.
  // After a disconnect `settings` is null and the test is false, which also keeps the next
  // condition from reading through it.
  const bool same_connection = settings && settings->item == card.settings.item &&
                               settings->sandbox == card.settings.sandbox &&
                               settings->userEmail == card.settings.userEmail;
  // Writes only when the user id has changed. The result is dropped because the card is already
  // saved, and an error here would report that save as failed.
  if (same_connection && settings->userId != card.userId) {
    settings->userId = card.userId;
    (void)cards::save_ramp_settings(v, std::move(settings));
  }
  return {};
}

}  // namespace vault::chat
