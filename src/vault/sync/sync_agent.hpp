#pragma once
// The agent endpoint that pushes revisions to a server.
#include <string_view>
#include <vector>

#include "vault/state/agent.hpp"

namespace vault::sync {

state::AgentResult<void> agent_push(std::string_view server_id, const std::vector<Json>& revisions);
// The same with each revision's JSON text already written.
state::AgentResult<void> agent_push_texts(std::string_view server_id, const std::vector<std::string_view>& revisions);

}  // namespace vault::sync
