#pragma once
// The agent endpoint only the commands read: the browsers the extension runs in.
#include "vault/state/agent.hpp"

namespace vault {

// The whole answer of "/api/vault/ext/browsers", or the error text.
state::AgentResult<Json> agent_ext_browsers();

}  // namespace vault
