#pragma once
// The agent's whole state answer as a value, for tests that look into it.
#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

#include "vault/state/agent.hpp"

namespace test_support {

inline vault::state::AgentResult<vault::Json> state_values(std::string_view server, std::uint64_t since_seq = 0,
                                                           bool sync = false) {
  auto read = vault::state::agent_state(server, {since_seq, sync}).read(vault::state::kStateValues);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->rest);
}

}  // namespace test_support
