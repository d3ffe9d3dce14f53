/*
 * Carries out one browser action a chat asks for: filling a login or card, generating or saving
 * credentials, making a new card, or opening a session. run_browser_action serves a request
 * directly, while try_session_action first looks for a session grant that covers it. Both send
 * page actions through run_on_page, so one inspected page drives the whole run. Each runner
 * alternates vault steps from browser_bodies with page reads and fills, and turns the result into
 * an ActionOutcome. answer_fill_request then reports that outcome to the chat and closes the
 * request.
 */
#include "vault/chat/browser_executor.hpp"

#include <algorithm>
#include <cmath>

#include "vault/chat/agent_log.hpp"
#include "vault/chat/browser_bodies.hpp"
#include "vault/chat/browser_grants.hpp"
#include "vault/chat/browser_ops.hpp"
#include "vault/cards/ramp.hpp"
#include "vault/chat/chat_agent.hpp"
#include "vault/chat/relay_requests.hpp"
#include "vault/chat/relay_candidates.hpp"
#include "vault/chat/request_claims.hpp"
#include "vault_core/random.hpp"
#include "vault_core/text_case.hpp"
#include "vault_core/urls.hpp"

namespace vault::chat {

namespace {

using records::Choice;
using records::FillReq;
using vault_core::SecureString;
using vault_core::text_case::trim_space;

// Limits in bytes for what is read off a page before it is saved. Both key bounds are inclusive: 8
// and 8192 bytes pass, 7 and 8193 do not.
constexpr std::size_t kMaxPasswordBytes = 1000;
constexpr std::size_t kMinKeyBytes = 8;
constexpr std::size_t kMaxKeyBytes = 8192;
// Session lengths in hours. The default applies only when neither the person nor the chat gave a
// length.
constexpr double kDefaultSessionHours = 8;
constexpr double kMinSessionHours = 0.25;
constexpr double kMaxSessionHours = 24;

// Keeps the split between failures the person can mend by picking an entry and final ones, so a
// missing choice leads back to the person instead of ending as an error.
ActionOutcome from_pick(const PickFailure& f) {
  return f.choice ? ActionOutcome::for_person(f.text) : ActionOutcome::failed(f.text);
}

// Normalizes a proposed variable name to upper case, or gives none when it cannot be one: empty
// after trimming, over 100 bytes, starting with a digit, or holding anything but ASCII letters,
// digits and underscores. " api_key " becomes "API_KEY"; "api-key" and "2fa" give none. A rejected
// name does not stop the save, which then goes ahead without a variable.
std::optional<std::string> key_variable(const std::optional<std::string>& given) {
  if (!given) return std::nullopt;
  std::string name(trim_space(*given));
  if (name.empty() || name.size() > 100) return std::nullopt;
  if (name[0] >= '0' && name[0] <= '9') return std::nullopt;
  for (auto& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  }
  return name;
}

// Builds (ref, field) pairs, has the vault pick an entry for the page and supply the values, fills
// them in, and logs the use last.
ActionOutcome run_fill(const FillReq& req, const Choice& choice, bool approved, const PageInfo& page) {
  std::vector<std::pair<std::string, std::string>> fills;
  if (req.usernameRef) fills.emplace_back(*req.usernameRef, "username");
  if (req.passwordRef) fills.emplace_back(*req.passwordRef, "password");
  // The single ref counts only when neither usernameRef nor passwordRef was given. A field other
  // than "totp" or "password", or none, is treated as "username".
  if (fills.empty() && req.ref) {
    fills.emplace_back(*req.ref, req.field == "totp" ? "totp" : req.field == "password" ? "password" : "username");
  }
  if (fills.empty()) return ActionOutcome::failed("Nothing to fill: give usernameRef, passwordRef, or ref with field.");
  std::vector<std::string> fields;
  for (const auto& f : fills) fields.push_back(f.second);
  auto picked = pick_login_for_site(choice, page, fields, approved, fills);
  if (!picked) return from_pick(picked.error());
  auto filled = fill_page(req, page, ref_value_rows(picked->values), false);
  // Drops the secret values as soon as the browser call returns, before its result is checked, so
  // the failure path does not keep them either.
  picked->values.clear();
  if (!filled) return ActionOutcome::failed(std::move(filled.error()));
  // Logged only after the fill succeeded, so a failed fill leaves no entry here. A logging error
  // makes the action report failure although the page is already filled.
  if (auto logged = log_login_fill(req, picked->vault, picked->item, picked->title, fields); !logged) {
    return ActionOutcome::failed(std::move(logged.error()));
  }
  return ActionOutcome::done(Json{{"filled", *filled}, {"item", picked->title}, {"site", page.host}});
}

// The new password is saved to the vault before it goes to the page. In the other order, a failed
// save could leave a site with a password nobody has on record.
ActionOutcome run_generate(const FillReq& req, const Choice& choice, const PageInfo& page) {
  if (!req.passwordRef) return ActionOutcome::failed("generate needs passwordRef.");
  auto made = generate_browser_login(req, choice, page);
  if (!made) return ActionOutcome::failed(std::move(made.error()));
  // A view into `made`, which must stay alive and unchanged until the fill items are built.
  const std::string_view password(made->password);
  Json items = Json::array({{{"ref", *req.passwordRef}, {"value", password}}});
  if (req.confirmRef) items.push_back({{"ref", *req.confirmRef}, {"value", password}});
  const std::string username(trim_space(made->username));
  // A blank username is left out, so it does not overwrite what the field already holds.
  if (req.usernameRef && !username.empty()) items.push_back({{"ref", *req.usernameRef}, {"value", username}});
  auto filled = fill_page(req, page, std::move(items), false);
  const auto& saved = made->saved;
  if (!filled) {
    // Names the entry holding the password, since the save has already happened and only the fill
    // needs repeating.
    return ActionOutcome::failed("The new password is saved in " + saved.title +
                                 ", so nothing is lost, but filling it failed: " + filled.error());
  }
  if (auto logged = log_new_password(req, saved.vault, saved.item, saved.title, saved.updated); !logged) {
    return ActionOutcome::failed(std::move(logged.error()));
  }
  return ActionOutcome::done(
      Json{{"saved", saved.title}, {"updated", saved.updated}, {"filled", *filled}, {"site", page.host}});
}

// Works the opposite way to run_fill: reads the values from the page, then stores them in the
// vault.
ActionOutcome run_save_login(const FillReq& req, const Choice& choice, const PageInfo& page) {
  if (!req.passwordRef) return ActionOutcome::failed("save_login needs passwordRef.");
  std::vector<std::string> refs = {*req.passwordRef};
  if (req.usernameRef) refs.push_back(*req.usernameRef);
  auto read = read_page(req, page, refs);
  if (!read) return ActionOutcome::failed(std::move(read.error()));
  auto pw = read->find(*req.passwordRef);
  if (pw == read->end() || pw->second.empty() || pw->second.size() > kMaxPasswordBytes) {
    return ActionOutcome::failed("The password field is empty.");
  }
  std::string username;
  if (req.usernameRef) {
    // The username is optional. A ref missing from the read leaves it empty and the save still
    // goes ahead; the password has no such leeway.
    if (auto u = read->find(*req.usernameRef); u != read->end()) username = std::string(trim_space(u->second));
  }
  auto saved = save_browser_login(choice, page, username, pw->second, req);
  if (!saved) return ActionOutcome::failed(std::move(saved.error()));
  return ActionOutcome::done(Json{{"saved", saved->title}, {"updated", saved->updated}, {"site", page.host}});
}

// Reads a key out of one page element and stores it. The answer carries its name and length but
// not the key, so the chat does not receive the value from here.
ActionOutcome run_save_key(const FillReq& req, const Choice& choice, const PageInfo& page) {
  if (!req.ref) return ActionOutcome::failed("save_key needs ref.");
  auto read = read_page(req, page, {*req.ref});
  if (!read) return ActionOutcome::failed(std::move(read.error()));
  auto value = read->find(*req.ref);
  if (value == read->end() || value->second.size() < kMinKeyBytes || value->second.size() > kMaxKeyBytes) {
    return ActionOutcome::failed("That element does not hold a key Telvar Vault can save.");
  }
  std::string name;
  if (req.keyName && !trim_space(*req.keyName).empty()) {
    name = *req.keyName;
  } else {
    // A missing or blank name falls back to a dated one, such as "Key 2026-12-15".
    name = "Key " + utc_date_today();
  }
  auto saved = save_api_key(choice, page, name, value->second, key_variable(req.keyVar), req);
  if (!saved) return ActionOutcome::failed(std::move(saved.error()));
  return ActionOutcome::done(Json{{"saved", "API key"},
                                  {"entry", saved->title},
                                  {"name", std::string(trim_space(name))},
                                  {"length", value->second.size()},
                                  {"site", page.host}});
}

ActionOutcome run_fill_card(const FillReq& req, const Choice& choice, bool approved, const PageInfo& page) {
  const std::string part = req.cardPart.value_or("number");
  auto picked = pick_card_for_site(choice, page, approved, part);
  if (!picked) return from_pick(picked.error());
  // With no ref, the value goes to whichever element has focus. The item's "focused" mark and the
  // `!req.ref` flag passed to fill_page say the same thing and must change together.
  Json item = req.ref ? Json{{"ref", *req.ref}, {"value", std::string_view(picked->value)}}
                      : Json{{"focused", true}, {"value", std::string_view(picked->value)}};
  auto filled = fill_page(req, page, Json::array({std::move(item)}), !req.ref, picked->providers);
  if (!filled) return ActionOutcome::failed(std::move(filled.error()));
  if (auto logged = log_card_fill(req, picked->vault, picked->item, picked->title, part); !logged) {
    return ActionOutcome::failed(std::move(logged.error()));
  }
  return ActionOutcome::done(
      Json{{"filled", *filled}, {"card", picked->title}, {"last4", picked->last4}, {"site", page.host}});
}

// Checks that can refuse the request come before create_ramp_card, because from that call on a
// real card exists and a plain error would leave it unaccounted for.
ActionOutcome run_new_card(const FillReq& req, const Choice& choice, bool approved) {
  const std::string site = vault_core::urls::base_domain(trim_space(req.site));
  if (site.find('.') == std::string::npos) {
    return ActionOutcome::failed("new_card needs site: the provider's website, e.g. " +
                                 std::string(kNewCardSiteExample) + ".");
  }
  static constexpr std::string_view kIntervals[] = {"DAILY", "WEEKLY", "MONTHLY", "QUARTERLY", "YEARLY", "TOTAL"};
  std::string interval = "MONTHLY";
  // An interval outside the list is not an error; MONTHLY stays in force.
  if (req.interval && std::ranges::find(kIntervals, *req.interval) != std::end(kIntervals)) interval = *req.interval;
  auto prep = prepare_ramp_card(site);
  if (!prep) return ActionOutcome::failed(std::move(prep.error()));
  // A second card for the same site takes both the person's approval and their explicit `again`;
  // under a session it is refused.
  if (prep->existing && !(approved && choice.again)) {
    return ActionOutcome::failed(site + " already has a Ramp card (" + *prep->existing + "). Use fill_card with it.");
  }
  // The person's limit wins over the chat's, and the chat's over the settings' default. The result
  // is raised to at least 100 cents, so a request for 50 becomes 100.
  std::uint64_t limit = choice.limitCents.value_or(req.limitCents.value_or(prep->settings.defaultLimitCents));
  limit = std::max<std::uint64_t>(limit, 100);
  // The ceiling binds only unapproved runs. Above it the request goes to the person, who may
  // approve a higher amount.
  if (!approved && limit > prep->settings.maxLimitCents) {
    return ActionOutcome::for_person(cards::ramp::ramp_limit_text(limit, interval) +
                                     " is above the largest limit set for sessions (" +
                                     cards::ramp::ramp_limit_text(prep->settings.maxLimitCents, "TOTAL") + ").");
  }
  auto user = cards::ramp::find_ramp_user(prep->creds, prep->settings);
  if (!user) return ActionOutcome::failed(std::move(user.error()));
  auto card = cards::ramp::create_ramp_card(prep->creds, prep->settings, *user, site + " (Telvar)", limit, interval);
  if (!card) return ActionOutcome::failed(std::move(card.error()));
  const std::string last4 = card_last4(card->number);
  const std::string title = site + " (Ramp)";
  const std::string limit_text = cards::ramp::ramp_limit_text(limit, interval);
  // Filled by position, so the order must match RampCardSave's fields. Number, cvv and expiry are
  // views there, so `card` has to outlive `save`.
  RampCardSave save{title,        card->card_id, card->fund_id, card->number, card->security_code,
                    card->expiry, site,          prep->settings, limit_text,  prep->vault,
                    *user};
  if (auto saved = save_ramp_card_item(save, req); !saved) {
    // The card already exists at this point, so the text gives its last digits and fund for the
    // person to find and close it.
    return ActionOutcome::failed("Ramp made the card (ending " + last4 + ", fund " + card->fund_id +
                                 ") but Telvar Vault could not save it: " + saved.error() + ". Close it in Ramp.");
  }
  return ActionOutcome::done(Json{{"created", title},
                                  {"last4", last4},
                                  {"limit", limit_text},
                                  {"environment", cards::ramp::ramp_environment_name(prep->settings.sandbox)}});
}

// A session's length in ms, none for "until revoked"; none at all when the
// length asked for is not one a session may have. The chat may propose only
// 15 minutes to 24 hours; only the person can choose no end (hours 0).
std::optional<std::optional<std::uint64_t>> session_length(const FillReq& req, const Choice& choice) {
  // A choice of 0 gives an inner empty value, meaning no end, while 0 from the chat fails the
  // minimum below. The two empty levels must stay distinct: outer means refused, inner means
  // endless.
  const bool chosen = choice.hours.has_value();
  const double hours = chosen ? *choice.hours : req.hours.value_or(kDefaultSessionHours);
  if (chosen && hours == 0) return std::optional<std::uint64_t>();
  // The finite check is needed because NaN would pass both range comparisons.
  if (!std::isfinite(hours) || hours < kMinSessionHours || hours > kMaxSessionHours) return std::nullopt;
  // For example, 0.25 hours gives 900,000 ms and the default 8 gives 28,800,000.
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(hours * 3'600'000.0));
}

// Turns an approved request into a stored grant, which try_session_action can later match to run
// actions without asking again.
ActionOutcome run_session(const FillReq& req, const Choice& choice, bool approved) {
  if (!approved) return ActionOutcome::for_person("A session needs the person.");
  // A list from the person replaces the chat's even when it is empty, so clearing every site is
  // answered as such and does not bring the chat's list back.
  auto sites = normalize_sites(choice.sites ? *choice.sites : req.sites);
  if (sites.empty()) return ActionOutcome::for_person("Keep at least one site.");
  auto actions = retain_known_grant_actions(choice.actions ? *choice.actions : req.actions);
  if (actions.empty()) return ActionOutcome::for_person("Tick at least one action.");
  auto length = session_length(req, choice);
  if (!length) return ActionOutcome::for_person(std::string(kPickSessionLength));
  const std::uint64_t now = browser_now_ms();
  std::optional<std::uint64_t> until;
  // `until` stays unset for a session with no end; otherwise it counts from the same `now` that is
  // stored as the grant's start.
  if (*length) until = now + **length;
  auto id = vault_core::random::uuid();
  if (!id) return ActionOutcome::failed(id.error().text());
  BrowserGrant grant;
  grant.until = until;
  grant.id = *id;
  grant.chatId = req.chatId;
  grant.chat = req.chatTitle;
  grant.sites = sites;
  grant.actions = actions;
  grant.at = now;
  approve_browser_grant(std::move(grant));
  if (!until) {
    // A session that never ends is on record, not only in memory.
    std::string what = "session with no end for";
    for (const auto& site : sites) what += " " + site;
    if (auto guard = state::unlocked_vault(state::Activity::Unchanged)) record_agent_use(**guard, req, "", "", "", what);
  }
  (void)agent_quiet({req.chatId}, now + 60'000);
  return ActionOutcome::done(Json{{"approved", true},
                                  {"sites", sites},
                                  {"actions", actions},
                                  {"until", until ? Json(*until) : Json(nullptr)},
                                  {"untilRevoked", !until}});
}

// An action on the page one inspection found; every step of the run acts on
// that page and names its host to the browser.
ActionOutcome run_on_page(const FillReq& request, const Choice& choice, bool approved, const PageInfo& page) {
  // The agent log names the page acted on, not the site the chat claims.
  FillReq req = request;
  req.site = page.host;
  const std::string action = request_action(req);
  if (action == "fill") return run_fill(req, choice, approved, page);
  if (action == "generate") return run_generate(req, choice, page);
  if (action == "save_login") return run_save_login(req, choice, page);
  if (action == "save_key") return run_save_key(req, choice, page);
  // Whatever is left is treated as a card fill, so callers must have passed acts_on_page first. A
  // new page action needs its own branch above this line.
  return run_fill_card(req, choice, approved, page);
}

}  // namespace

// new_card and session branch off before any inspection, as they do not work on a tab. `shown`
// matters only for approved page actions; without it they are refused as if the tab had moved.
ActionOutcome run_browser_action(const FillReq& req, const Choice& choice, bool approved,
                                 const std::optional<PageInfo>& shown) {
  const std::string action = request_action(req);
  if (action == "new_card") return run_new_card(req, choice, approved);
  if (action == "session") return run_session(req, choice, approved);
  if (!acts_on_page(req)) return ActionOutcome::failed("Telvar Vault does not know the action \"" + action + "\".");
  auto page = inspect_page(req);
  if (!page) return ActionOutcome::failed(std::move(page.error()));
  // The person approved the page the window showed; a tab that went to
  // another site since is not what they approved.
  if (approved && (!shown || shown->origin != page->origin)) return ActionOutcome::failed(std::string(kTabMoved));
  return run_on_page(req, choice, approved, *page);
}

// Gives none whenever no session covers the request: it is sensitive, its action has no
// capability, the site or page cannot be determined, or no grant matches. Nothing has been run in
// those cases. Once a grant matches, the action runs and its outcome is returned, even a failure.
std::optional<SessionRun> try_session_action(const FillReq& req) {
  if (req.sensitive) return std::nullopt;
  const std::string action = request_action(req);
  auto capability = grant_capability(action);
  if (!capability) return std::nullopt;
  if (!acts_on_page(req)) {
    std::string site = exact_site(req.site);
    if (site.empty()) return std::nullopt;
    auto grant = find_session_grant(req.chatId, *capability, site);
    if (!grant) return std::nullopt;
    // Runs as unapproved with an empty Choice, so the limits meant for sessions, such as the card
    // ceiling, still apply.
    return SessionRun{run_browser_action(req, Choice{}, false), std::move(*grant), std::move(site)};
  }
  // One inspection decides both whether the session covers the page and
  // what the action works on.
  auto page = inspect_page(req);
  if (!page) return std::nullopt;
  auto grant = find_session_grant(req.chatId, *capability, page->origin);
  if (!grant) return std::nullopt;
  // Calls run_on_page directly, because run_browser_action would inspect again and could land on a
  // page the grant was not checked against.
  return SessionRun{run_on_page(req, Choice{}, false, *page), std::move(*grant), page->origin};
}

// Only a Done outcome sends its value; the others, including those meant for the person, go out as
// a failure with their text. The request is settled and its page info dropped either way, so call
// this once the outcome is final.
void answer_fill_request(const FillReq& req, const ActionOutcome& outcome) {
  if (outcome.kind == ActionOutcome::Kind::Done) {
    (void)agent_fill_result(req.requestId, true, outcome.value, "");
  } else {
    (void)agent_fill_result(req.requestId, false, Json(nullptr), outcome.text);
  }
  settle_request(req.requestId);
  forget_page_info(req.requestId);
}

}  // namespace vault::chat
