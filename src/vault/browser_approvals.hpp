#pragma once
// What the window does with an AI chat's browser requests: approve one with
// the person's choice, or decline it; and the browsers the extension runs in.
#include <expected>
#include <string>
#include <string_view>

#include "vault/agent.hpp"
#include "vault/records/args.hpp"

namespace vault {

inline constexpr std::string_view kPersonSaidNo = "The person said no in Telvar Vault. Do not ask again in this turn.";
inline constexpr std::string_view kRequestGone = "That request is gone (it expired, or the chat stopped).";
inline constexpr std::string_view kNotForBrowser = "This request is not for the browser.";

// Drops the request's page and tells the agent the person refused it.
std::expected<void, std::string> decline_browser_request(std::string_view request_id);

}  // namespace vault
