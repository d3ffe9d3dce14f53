#include "vault/chat/chat_agent.hpp"

namespace vault::chat {
namespace {

constexpr std::string_view kBrowserRefusal = "Telvar for Chrome refused it.";

}  // namespace

AgentResult<Json> agent_browser_op(std::string_view runtime_id, const Json& op) {
  Json body = {{"op", op}, {"runtimeId", runtime_id}};
  auto answer = agent_call("POST", "/api/vault/browser", &body, 40);
  if (!answer) return answer;
  if (agent_answer_ok(*answer)) {
    auto it = answer->find("result");
    return it == answer->end() ? Json(nullptr) : *it;
  }
  return agent_refusal(*answer, kBrowserRefusal);
}

AgentResult<void> agent_fill_result(std::string_view request_id, bool ok, const Json& result,
                                    std::string_view error) {
  return agent_post("/api/vault/fill-result",
                    {{"error", error}, {"ok", ok}, {"requestId", request_id}, {"result", result}});
}

AgentResult<void> agent_capture_done(std::string_view id) {
  return agent_post("/api/vault/capture-done", {{"id", id}});
}

AgentResult<void> agent_quiet(const std::vector<std::string>& chats, std::uint64_t until) {
  return agent_post("/api/vault/quiet", {{"chats", chats}, {"until", until}});
}

std::vector<Json> agent_fill_values() { return agent_list_values("/api/vault/fills", "fills"); }
std::vector<Json> agent_capture_values() { return agent_list_values("/api/vault/captures", "captures"); }

}  // namespace vault::chat
