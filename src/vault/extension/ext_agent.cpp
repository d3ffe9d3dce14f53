/*
 * Builds the JSON body for each of the extension relay's agent calls and returns the agent's
 * result unchanged, so errors are left to the caller; a requestId read through agent_ext_next is
 * what agent_ext_reply sends back.
 */
#include "vault/extension/ext_agent.hpp"

namespace vault::extension {

state::AgentResult<std::vector<records::AnswerEntry>> agent_ext_next(std::string_view state) {
  Json body = {{"max", 8}, {"state", state}};
  return state::agent_list_entries("POST", "/api/vault/ext/next", &body, 35, "requests", "requestId");
}

state::AgentResult<void> agent_ext_reply(std::string_view request_id, bool ok, const Json& result,
                                         std::string_view error) {
  return state::agent_post("/api/vault/ext/reply",
                           {{"error", error}, {"ok", ok}, {"requestId", request_id}, {"result", result}});
}

state::AgentResult<void> agent_ext_state(std::string_view state) {
  return state::agent_post("/api/vault/ext/state", {{"state", state}});
}

}  // namespace vault::extension
