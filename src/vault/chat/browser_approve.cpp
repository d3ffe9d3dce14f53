// Approving an AI chat's browser request in the window.
#include <algorithm>

#include "vault/chat/agent_access.hpp"
#include "vault/chat/browser_approvals.hpp"
#include "vault/chat/browser_executor.hpp"
#include "vault/chat/browser_grants.hpp"
#include "vault/chat/browser_ops.hpp"
#include "vault/chat/relay_requests.hpp"
#include "vault/chat/request_claims.hpp"
#include "vault_native/auth.hpp"

namespace vault::chat {

namespace {

// Actions not listed here run on the person's click alone.
bool needs_owner_check(std::string_view action) {
  return action == "fill" || action == "session" || action == "generate" || action == "new_card" ||
         action == "fill_card";
}

}  // namespace

// An action "new_card" for a chat titled Trip, with no site, gives: new card for "Trip".
std::string owner_check_reason(std::string_view action, std::string_view chat_title, std::string_view site) {
  std::string words(action);
  std::ranges::replace(words, '_', ' ');
  std::string reason = words + " for \"" + reason_chat_title(chat_title) + "\"";
  if (!site.empty()) reason += " on " + std::string(site);
  return reason;
}

// Looks the request up, claims it, checks the owner, runs the action and then answers. A return
// before the run sends the agent nothing from here.
std::expected<Json, state::AppError> approve_browser_request(std::string_view request_id, const records::Choice& choice) {
  const auto requests = agent_fill_requests();
  auto it = std::ranges::find(requests, request_id, &records::FillReq::requestId);
  // `req` points into the local list, which therefore has to outlive the owner check and the run.
  if (it == requests.end()) return std::unexpected(std::string(kRequestGone));
  const records::FillReq& req = *it;
  const std::string action = request_action(req);
  if (action == "fill" && req.target != "browser") return std::unexpected(std::string(kNotForBrowser));
  // Taken before the owner check, so the fill loop leaves it alone meanwhile.
  RequestClaim claim(req.requestId);
  if (claim.state() == ClaimState::Running) return std::unexpected(std::string(kRequestRunning));
  if (claim.state() == ClaimState::Answered) return std::unexpected(std::string(kRequestGone));
  // What the person approved: the page shown when they clicked, not one the
  // window lists while the owner check is open.
  const auto shown = shown_page_info(req.requestId);
  if (needs_owner_check(action)) {
    // The reason names a site only when the action works on the page and a page was shown;
    // otherwise it ends after the chat title.
    const std::string site = shown && acts_on_page(req) ? shown->origin : std::string();
    auto confirmed = vault_native::platform::verify_owner(owner_check_reason(action, req.chatTitle, site));
    if (!confirmed) return std::unexpected(state::native_failure(confirmed.error()));
  }
  auto outcome = run_browser_action(req, choice, true, shown);
  switch (outcome.kind) {
    case ActionOutcome::Kind::Done:
      // The agent is answered before the value is moved out, because the answer is built from the
      // same outcome.
      answer_fill_request(req, outcome);
      return std::move(outcome.value);
    case ActionOutcome::Kind::Failed:
      answer_fill_request(req, outcome);
      return std::unexpected(std::move(outcome.text));
    case ActionOutcome::Kind::ForPerson:
      break;
  }
  // Only ForPerson gets here: the text goes back to the window and the agent is not answered, so
  // the person can choose again.
  return std::unexpected(std::move(outcome.text));
}

}  // namespace vault::chat
