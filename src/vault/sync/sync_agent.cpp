#include "vault/sync/sync_agent.hpp"

namespace vault {

AgentResult<void> agent_push(std::string_view server_id, const std::vector<Json>& revisions) {
  return agent_post("/api/vault/push", {{"revisions", revisions}, {"serverId", server_id}});
}

}  // namespace vault
