// Approving an AI chat's browser request in the window.
#include <algorithm>

#include "vault/browser_approvals.hpp"
#include "vault/browser_executor.hpp"
#include "vault/browser_grants.hpp"
#include "vault/browser_ops.hpp"
#include "vault/relay_requests.hpp"
#include "vault_native/auth.hpp"

namespace vault {

namespace {

// The match is exact, so a new action that needs the owner's confirmation must be added here.
bool needs_owner_check(std::string_view action) {
  return action == "fill" || action == "session" || action == "generate" || action == "new_card" ||
         action == "fill_card";
}

}  // namespace

// The title ends up inside double quotes in the owner prompt, so it must not close them or break
// the line.
std::string owner_check_title(std::string_view title) {
  // Control characters and line breaks go, white space runs become one blank,
  // double quotes become single ones; at most 80 characters.
  std::string out;
  bool blank = false;
  for (std::size_t i = 0; i < title.size();) {
    const auto c = static_cast<unsigned char>(title[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    // A title cut off inside a character has fewer bytes left than its lead byte announces.
    // Without this cap, ch[1] below could be read from a one-byte piece.
    len = std::min(len, title.size() - i);
    std::string_view ch = title.substr(i, len);
    i += len;
    const bool space = ch == " " || ch == "\t" || ch == "\xC2\xA0";
    const bool control = (len == 1 && (c < 0x20 || c == 0x7F)) || (len == 2 && c == 0xC2 &&
                                                                     static_cast<unsigned char>(ch[1]) < 0xA0) ||
                         ch == "\xE2\x80\xA8" || ch == "\xE2\x80\xA9";
    // White space is tested before control characters, as a tab is both and dropping it would join
    // two words. The blank is only remembered, so none is written at the start or the end.
    if (space) {
      blank = !out.empty();
      continue;
    }
    if (control) continue;
    if (blank) out.push_back(' ');
    blank = false;
    out += ch == "\"" ? std::string_view("'") : ch;
  }
  // The cut comes last, so dropped characters do not count towards the 80.
  return first_chars(out, 80);
}

// Action "fill_card" and title "Trip" give: fill card for "Trip".
std::string owner_check_reason(std::string_view action, std::string_view chat_title) {
  std::string words(action);
  std::ranges::replace(words, '_', ' ');
  return words + " for \"" + owner_check_title(chat_title) + "\"";
}

// A request for the wrong target is refused before the owner is asked, and a failed owner check
// returns before the action runs, with no answer sent to the agent.
std::expected<Json, std::string> approve_browser_request(std::string_view request_id, const records::Choice& choice) {
  const auto requests = agent_fill_requests();
  auto it = std::ranges::find(requests, request_id, &records::FillReq::requestId);
  if (it == requests.end()) return std::unexpected(std::string(kRequestGone));
  const records::FillReq& req = *it;
  const std::string action = request_action(req);
  if (action == "fill" && req.target != "browser") return std::unexpected(std::string(kNotForBrowser));
  if (needs_owner_check(action)) {
    auto confirmed = vault_native::macos::verify_owner(owner_check_reason(action, req.chatTitle));
    if (!confirmed) return std::unexpected(confirmed.error().text());
  }
  auto outcome = run_browser_action(req, choice, true);
  switch (outcome.kind) {
    case ActionOutcome::Kind::Done:
      answer_fill_request(req, outcome);
      return std::move(outcome.value);
    case ActionOutcome::Kind::Failed:
      answer_fill_request(req, outcome);
      return std::unexpected(std::move(outcome.text));
    // No answer goes to the agent in this case; only the caller gets the text.
    case ActionOutcome::Kind::ForPerson:
      break;
  }
  return std::unexpected(std::move(outcome.text));
}

}  // namespace vault
