/*
 * Wraps the agent's vault endpoints in typed calls for the chat relay. agent_browser_op unpacks
 * its answer itself because it has a result to return; the other posts report only success or an
 * error. The two list readers return the raw JSON elements, which are parsed elsewhere.
 */
#include "vault/chat/chat_agent.hpp"

namespace vault::chat {
namespace {

constexpr std::string_view kBrowserRefusal = "Telvar for Chrome refused it.";

}  // namespace

state::AgentResult<Json> agent_browser_op(std::string_view runtime_id, const Json& op) {
  Json body = {{"op", op}, {"runtimeId", runtime_id}};
  auto answer = state::agent_call("POST", "/api/vault/browser", &body, 40);
  if (!answer) return answer;
  if (state::agent_answer_ok(*answer)) {
    auto it = answer->find("result");
    // An accepted operation without a "result" is still a success and gives null, so callers must
    // not read null as failure.
    return it == answer->end() ? Json(nullptr) : *it;
  }
  // Reached only when an answer arrived but is not ok; a call that failed outright has already
  // returned its own error above.
  return state::agent_refusal(*answer, kBrowserRefusal);
}

state::AgentResult<void> agent_fill_result(std::string_view request_id, bool ok, const Json& result,
                                           std::string_view error) {
  return state::agent_post("/api/vault/fill-result",
                           {{"error", error}, {"ok", ok}, {"requestId", request_id}, {"result", result}});
}

state::AgentResult<void> agent_capture_done(std::string_view id) {
  return state::agent_post("/api/vault/capture-done", {{"id", id}});
}

state::AgentResult<void> agent_quiet(const std::vector<std::string>& chats, std::uint64_t until) {
  return state::agent_post("/api/vault/quiet", {{"chats", chats}, {"until", until}});
}

std::vector<Json> agent_fill_values() { return state::agent_list_values("/api/vault/fills", "fills"); }
std::vector<Json> agent_capture_values() { return state::agent_list_values("/api/vault/captures", "captures"); }

}  // namespace vault::chat
