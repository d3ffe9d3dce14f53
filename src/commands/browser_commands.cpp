// Browser relay commands: approving and declining an AI chat's browser
// requests, approved sessions, browser vaults and the extension's browsers.
#include "commands/commands.hpp"
#include "vault/agent.hpp"
#include "vault/browser_approvals.hpp"
#include "vault/browser_grants.hpp"

namespace app::commands {

void vault_browser_decline(Call& call) {
  Args args(call);
  VAULT_ARG(id, args.text("requestId"));
  run_blocking(std::move(call), [id = std::move(id)]() -> Answer {
    auto r = vault::decline_browser_request(id);
    if (!r) return json::fail(std::move(r.error()));
    return unit();
  });
}

void vault_grants(Call& call) { call.answer(vault::browser_grants_view()); }

void vault_grant_revoke(Call& call) {
  Args args(call);
  VAULT_ARG(id, args.text("id"));
  vault::revoke_browser_grant(id);
  call.answer(unit());
}

void vault_ext_browsers(Call& call) {
  run_blocking(std::move(call), []() -> Answer {
    auto r = vault::agent_ext_browsers();
    if (!r) return json::fail(std::move(r.error()));
    return std::move(*r);
  });
}

}  // namespace app::commands
