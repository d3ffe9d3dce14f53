#include "commands/commands_agent.hpp"

namespace vault {

state::AgentResult<Json> agent_ext_browsers() { return state::agent_call("GET", "/api/vault/ext/browsers", nullptr, 10); }

}  // namespace vault
