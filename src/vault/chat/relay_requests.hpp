#pragma once
// The agent's queues for the app: AI-chat requests (app fills and browser
// actions) and logins the browser extension captured.
#include <optional>
#include <vector>

#include "vault/records/json.hpp"
#include "vault/records/relay.hpp"

namespace vault::chat {

using records::Capture;
using records::FillReq;

// Pending requests and captures in the agent's order; elements that do not
// read are skipped, and any failure gives an empty list. A request that names
// its id but does not read is answered with a refusal.
std::vector<FillReq> agent_fill_requests();
std::vector<Capture> agent_captures();

std::vector<FillReq> read_fill_requests(const std::vector<Json>& values);
std::vector<Capture> read_captures(const std::vector<Json>& values);
// An object with named members or an array in field order; none otherwise.
std::optional<FillReq> parse_fill_req(const Json& value);
std::optional<Capture> parse_capture(const Json& value);

// No action (or "fill") and a target other than "browser". Every other
// request goes through the browser relay.
bool is_app_fill(const FillReq& request);
// The action (none reads as "fill") is one of "fill", "generate", "save_key",
// "fill_card", "save_login", compared exactly.
bool acts_on_page(const FillReq& request);

}  // namespace vault::chat
