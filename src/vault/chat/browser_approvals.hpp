#pragma once
// What the window does with an AI chat's browser requests: approve one with
// the person's choice, or decline it; and the browsers the extension runs in.
#include <expected>
#include <string>
#include <string_view>

#include "vault/records/args.hpp"
#include "vault/records/json.hpp"
#include "vault/state/app_error.hpp"

namespace vault::chat {

inline constexpr std::string_view kPersonSaidNo = "The person said no in Telvar Vault. Do not ask again in this turn.";
inline constexpr std::string_view kRequestGone = "That request is gone (it expired, or the chat stopped).";
inline constexpr std::string_view kNotForBrowser = "This request is not for the browser.";

// "{action with blanks} for \"{title}\"", the title as reason_chat_title
// gives it, then " on {site}" when a site is given: the exact site the
// approval holds for.
std::string owner_check_reason(std::string_view action, std::string_view chat_title, std::string_view site = {});

// Runs a waiting request as the person approved it, after an owner check for
// the actions that hand out or make secrets or sessions. A finished run is
// answered to the agent; a choice the person can still mend is not.
std::expected<Json, state::AppError> approve_browser_request(std::string_view request_id, const records::Choice& choice);

// Drops the request's page and tells the agent the person refused it.
std::expected<void, std::string> decline_browser_request(std::string_view request_id);

}  // namespace vault::chat
