#pragma once
// The agent endpoint that pushes revisions to a server.
#include <string_view>
#include <vector>

#include "vault/state/agent.hpp"

namespace vault {

AgentResult<void> agent_push(std::string_view server_id, const std::vector<Json>& revisions);

}  // namespace vault
