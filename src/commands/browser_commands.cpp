// Browser relay commands: approving and declining an AI chat's browser
// requests, approved sessions, browser vaults and the extension's browsers.
#include "commands/commands.hpp"
#include "commands/commands_agent.hpp"
#include "vault/chat/browser_approvals.hpp"
#include "vault/chat/browser_grants.hpp"
#include "vault/chat/browser_settings.hpp"
#include "vault/records/args.hpp"

namespace app::commands {

// The choice is decoded into its record type here, before any work is queued, while whether the
// request id still exists is left to approve_browser_request.
void vault_browser_approve(Call& call) {
  Args args(call);
  VAULT_ARG(id, args.text("requestId"));
  VAULT_ARG(choice, args.required<vault::records::Choice>("choice"));
  run_blocking(std::move(call), [id = std::move(id), choice = std::move(choice)]() -> Answer {
    return vault::chat::approve_browser_request(id, choice);
  });
}

void vault_browser_settings(Call& call) {
  run_blocking(std::move(call), []() -> Answer { return vault::chat::browser_settings_view(); });
}

// Each of the three vaults is optional and passed on just as decoded, so set_browser_settings
// alone decides what an absent one means.
void vault_browser_settings_set(Call& call) {
  Args args(call);
  VAULT_ARG(logins, args.opt_text("loginsVault"));
  VAULT_ARG(keys, args.opt_text("keysVault"));
  VAULT_ARG(wallet, args.opt_text("walletVault"));
  run_blocking(std::move(call), [logins = std::move(logins), keys = std::move(keys), wallet = std::move(wallet)]() -> Answer {
    auto r = vault::chat::set_browser_settings(logins, keys, wallet);
    if (!r) return json::fail(std::move(r.error()));
    return unit();
  });
}

// Unlike approval, which answers with a value, declining reports only success or the error.
void vault_browser_decline(Call& call) {
  Args args(call);
  VAULT_ARG(id, args.text("requestId"));
  run_blocking(std::move(call), [id = std::move(id)]() -> Answer {
    auto r = vault::chat::decline_browser_request(id);
    if (!r) return json::fail(std::move(r.error()));
    return unit();
  });
}

// Answers straight from the command's own pool thread, with no hand-off to a blocking job.
void vault_grants(Call& call) { call.answer(vault::chat::browser_grants_view()); }

// Also runs without a blocking job. Nothing the revoke might report is looked at, so the caller
// gets unit() once it returns.
void vault_grant_revoke(Call& call) {
  Args args(call);
  VAULT_ARG(id, args.text("id"));
  vault::chat::revoke_browser_grant(id);
  call.answer(unit());
}

// The agent is asked from a blocking job, and its answer is moved out whole without being
// reshaped.
void vault_ext_browsers(Call& call) {
  run_blocking(std::move(call), []() -> Answer {
    auto r = agent_ext_browsers();
    if (!r) return json::fail(std::move(r.error()));
    return std::move(*r);
  });
}

}  // namespace app::commands
