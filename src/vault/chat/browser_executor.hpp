#pragma once
// Runs one AI-chat browser request: under an approved session without the
// person, or with the person's choice from the window. Every finished request
// is answered to the agent once, through answer_fill_request.
#include <optional>
#include <string>
#include <string_view>

#include "vault/chat/browser_ops.hpp"
#include "vault/records/args.hpp"
#include "vault/records/json.hpp"
#include "vault/records/relay.hpp"

namespace vault::chat {

// How one run ended.
struct ActionOutcome {
  enum class Kind { Done, Failed, ForPerson };
  Kind kind = Kind::Done;
  Json value;        // Done: the chat's result
  std::string text;  // Failed: for the chat; ForPerson: for the person only

  static ActionOutcome done(Json v) { return {Kind::Done, std::move(v), {}}; }
  static ActionOutcome failed(std::string t) { return {Kind::Failed, nullptr, std::move(t)}; }
  static ActionOutcome for_person(std::string t) { return {Kind::ForPerson, nullptr, std::move(t)}; }
};

// The card provider's example site named when "new_card" has no usable site.
inline constexpr std::string_view kNewCardSiteExample = "github.com";

// Approved runs on the page act only when a fresh inspection finds the tab on
// the site of `shown`, the page the window showed when the person approved.
ActionOutcome run_browser_action(const records::FillReq& req, const records::Choice& choice, bool approved,
                                 const std::optional<PageInfo>& shown = std::nullopt);

inline constexpr std::string_view kPickSessionLength =
    "Pick how long the session lasts: 15 minutes to 24 hours, or until you revoke it.";

// A run under a session, with the session's id and the site it covered.
struct SessionRun {
  ActionOutcome outcome;
  std::string grant;
  std::string site;
};
// None when the request needs the person: sensitive, an action no session
// can cover, a page that cannot be inspected, or no covering session.
std::optional<SessionRun> try_session_action(const records::FillReq& req);

// Posts the outcome (done or failed) as the request's fill-result, settles
// its claim and drops its page from the cache. A failed post is ignored.
void answer_fill_request(const records::FillReq& req, const ActionOutcome& outcome);

}  // namespace vault::chat
