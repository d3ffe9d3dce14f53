#include "vault/chat/browser_approvals.hpp"

#include "vault/chat/browser_ops.hpp"
#include "vault/chat/chat_agent.hpp"
#include "vault/chat/request_claims.hpp"

namespace vault::chat {

std::expected<void, std::string> decline_browser_request(std::string_view request_id) {
  // A run in progress answers the chat itself; a second answer would contradict it.
  if (claim_request(request_id) == ClaimState::Running) return std::unexpected(std::string(kRequestRunning));
  settle_request(request_id);
  forget_page_info(request_id);
  return agent_fill_result(request_id, false, Json(nullptr), kPersonSaidNo);
}

}  // namespace vault::chat
