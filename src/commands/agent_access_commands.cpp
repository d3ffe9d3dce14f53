// Agent-access commands: AI chats' app fill requests, their per-chat
// approvals, and the logins the browser extension captured.
#include "commands/commands.hpp"
#include "vault/chat/agent_access.hpp"

namespace app::commands {

// Turns each agent-access command into one vault::chat call and answers with its outcome. Handlers
// that take arguments read them first, because run_blocking receives the Call by move and the
// lambda then owns the strings it needs. Revoking a chat differs: it runs inline, so the Call
// stays in hand and is answered directly.
void vault_fill_requests(Call& call) {
  run_blocking(std::move(call), []() -> Answer { return value_of(vault::chat::list_fill_requests()); });
}

void vault_fill_approve(Call& call) {
  Args args(call);
  VAULT_ARG(request_id, args.text("requestId"));
  VAULT_ARG(vault, args.text("vault"));
  VAULT_ARG(item, args.text("item"));
  VAULT_ARG(confirmed_twice, args.boolean("confirmedTwice"));
  VAULT_ARG(allow, args.boolean("allow"));
  // Both flags go through as read, so a request with allow false still reaches approve_app_fill
  // and not decline_fill_request.
  run_blocking(std::move(call), [request_id = std::move(request_id), vault = std::move(vault),
                                 item = std::move(item), confirmed_twice, allow]() -> Answer {
    return unit_of(vault::chat::approve_app_fill(request_id, vault, item, confirmed_twice, allow));
  });
}

void vault_fill_decline(Call& call) {
  Args args(call);
  VAULT_ARG(request_id, args.text("requestId"));
  run_blocking(std::move(call), [request_id = std::move(request_id)]() -> Answer {
    return unit_of(vault::chat::decline_fill_request(request_id));
  });
}

void vault_agent_access(Call& call) {
  // The summary is returned without value_of, so its return type must convert to Answer by itself.
  run_blocking(std::move(call), []() -> Answer { return vault::chat::agent_access_summary(); });
}

void vault_agent_revoke(Call& call) {
  Args args(call);
  VAULT_ARG(chat_id, args.text("chatId"));
  // Revokes before answering, so the caller gets its reply only after this call has returned.
  vault::chat::revoke_agent_chat(chat_id);
  call.answer(unit());
}

void vault_captures(Call& call) {
  run_blocking(std::move(call), []() -> Answer { return value_of(vault::chat::captured_logins_view()); });
}

void vault_capture_save(Call& call) {
  Args args(call);
  VAULT_ARG(id, args.text("id"));
  VAULT_ARG(vault, args.text("vault"));
  // May be absent, unlike id and vault; save_captured_login receives it either way.
  VAULT_ARG(item, args.opt_text("item"));
  run_blocking(std::move(call), [id = std::move(id), vault = std::move(vault), item = std::move(item)]() -> Answer {
    return value_of(vault::chat::save_captured_login(id, vault, item));
  });
}

void vault_capture_dismiss(Call& call) {
  Args args(call);
  VAULT_ARG(id, args.text("id"));
  run_blocking(std::move(call), [id = std::move(id)]() -> Answer { return unit_of(vault::chat::dismiss_captured_login(id)); });
}

}  // namespace app::commands
