#pragma once
// The agent endpoints of the extension relay: the next requests, their
// answers, and the vault state shown to the extension.
#include <string_view>
#include <vector>

#include "vault/state/agent.hpp"

namespace vault::extension {

// The next requests; one too large or too deeply nested to read is an unread
// entry with its requestId.
state::AgentResult<std::vector<records::AnswerEntry>> agent_ext_next(std::string_view state);
state::AgentResult<void> agent_ext_reply(std::string_view request_id, bool ok, const Json& result,
                                         std::string_view error);
state::AgentResult<void> agent_ext_state(std::string_view state);

}  // namespace vault::extension
