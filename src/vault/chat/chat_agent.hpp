#pragma once
// The agent endpoints of the AI-chat relay: browser operations, fill and
// capture answers, quiet times, and the waiting fills and captures.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vault/state/agent.hpp"

namespace vault::chat {

state::AgentResult<Json> agent_browser_op(std::string_view runtime_id, const Json& op);
state::AgentResult<void> agent_fill_result(std::string_view request_id, bool ok, const Json& result,
                                           std::string_view error);
state::AgentResult<void> agent_capture_done(std::string_view id);
state::AgentResult<void> agent_quiet(const std::vector<std::string>& chats, std::uint64_t until);
// The elements of "fills" and "captures"; empty on any failure.
std::vector<Json> agent_fill_values();
std::vector<Json> agent_capture_values();

}  // namespace vault::chat
