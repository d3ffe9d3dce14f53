#include "vault/chat/browser_approvals.hpp"

#include "vault/chat/browser_ops.hpp"

namespace vault {

std::expected<void, std::string> decline_browser_request(std::string_view request_id) {
  forget_page_info(request_id);
  return agent_fill_result(request_id, false, Json(nullptr), kPersonSaidNo);
}

}  // namespace vault
