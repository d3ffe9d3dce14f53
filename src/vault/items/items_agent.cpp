/*
 * Asks the agent for the pages it holds and tells it when one is done with.
 */
#include "vault/items/items_agent.hpp"

namespace vault::items {

state::AgentResult<void> agent_page_done(std::string_view id) {
  return state::agent_post("/api/vault/page-done", {{"id", id}});
}

std::vector<Json> agent_page_values() { return state::agent_list_values("/api/vault/pages", "pages"); }

}  // namespace vault::items
