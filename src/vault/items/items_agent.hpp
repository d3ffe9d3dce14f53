#pragma once
// The agent endpoints of pages offered for saving.
#include <string_view>
#include <vector>

#include "vault/state/agent.hpp"

namespace vault::items {

state::AgentResult<void> agent_page_done(std::string_view id);
// The elements of "pages"; empty on any failure.
std::vector<Json> agent_page_values();

}  // namespace vault::items
