#pragma once
// The agent endpoint only the commands read: the browsers the extension runs in.
#include "vault/state/agent.hpp"

namespace app::commands {

// The whole answer of "/api/vault/ext/browsers", or the error text.
vault::state::AgentResult<vault::Json> agent_ext_browsers();

}  // namespace app::commands
