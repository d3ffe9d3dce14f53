#include "commands/commands_agent.hpp"

namespace vault {

AgentResult<Json> agent_ext_browsers() { return agent_call("GET", "/api/vault/ext/browsers", nullptr, 10); }

}  // namespace vault
