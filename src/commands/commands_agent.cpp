/*
 * Fetches the extension's browsers from the agent with one GET request.
 */
#include "commands/commands_agent.hpp"

namespace app::commands {

using vault::Json;

vault::state::AgentResult<Json> agent_ext_browsers() { return vault::state::agent_call("GET", "/api/vault/ext/browsers", nullptr, 10); }

}  // namespace app::commands
