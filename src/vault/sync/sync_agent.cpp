/*
 * Sends revisions to a server through the agent, either as JSON values or as text joined by hand.
 */
#include "vault/sync/sync_agent.hpp"

namespace vault::sync {

state::AgentResult<void> agent_push(std::string_view server_id, const std::vector<Json>& revisions) {
  return state::agent_post("/api/vault/push", {{"revisions", revisions}, {"serverId", server_id}});
}

state::AgentResult<void> agent_push_texts(std::string_view server_id, const std::vector<std::string_view>& revisions) {
  std::size_t size = 64 + server_id.size() * 6;
  for (const auto text : revisions) size += text.size() + 1;
  std::string body;
  body.reserve(size);
  body += "{\"revisions\":[";
  for (std::size_t i = 0; i < revisions.size(); ++i) {
    if (i > 0) body += ',';
    // Pasted in unparsed, so each text must itself be valid JSON.
    body += revisions[i];
  }
  body += "],\"serverId\":";
  // The replace handler keeps an id with invalid UTF-8 from throwing.
  body += Json(server_id).dump(-1, ' ', false, Json::error_handler_t::replace);
  body += '}';
  return state::agent_post_text("/api/vault/push", body);
}

}  // namespace vault::sync
