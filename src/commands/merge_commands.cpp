// Joining a main account: preview, apply and cancel.
#include <optional>
#include <string>
#include <utility>

#include "commands/commands.hpp"
#include "vault/linking/merge.hpp"

namespace app::commands {

void vault_merge_preview(Call& call) {
  Args args(call);
  VAULT_ARG(password, args.secret("password"));
  VAULT_ARG(secret_key, args.opt_secret("secretKey"));
  VAULT_ARG(server, args.text("server"));
  // Overwrites the texts the payload still holds before the call waits in the pool. It must follow
  // the last VAULT_ARG, since a text decoded afterwards would already be zeros.
  call.payload().wipe();
  run_blocking(std::move(call), [password = std::move(password), secret_key = std::move(secret_key),
                                 server = std::move(server)]() mutable -> Answer {
    return vault::linking::preview_merge(server, std::move(password), std::move(secret_key));
  });
}

// Reads no arguments: the merge comes from take_pending_merge, and when that fails nothing is
// applied and its error is the answer.
void vault_merge_apply(Call& call) {
  run_blocking(std::move(call), []() -> Answer {
    auto merge = vault::linking::take_pending_merge();
    if (!merge) return json::fail(std::move(merge.error()));
    return vault::linking::apply_merge(std::move(*merge));
  });
}

void vault_merge_cancel(Call& call) {
  // Runs on the calling thread and reports no outcome, so the caller gets null whether or not a
  // merge was waiting.
  vault::linking::cancel_pending_merge();
  call.answer(unit());
}

}  // namespace app::commands
