// Locking, reporting use, choosing the server, and forgetting this computer.
#include "commands/commands.hpp"
#include "vault/account/forget.hpp"
#include "vault/state/state.hpp"
#include "vault/sync/servers.hpp"

namespace app::commands {

// Locks on the calling thread, so lock_vault has returned before the reply goes out.
void vault_lock(Call& call) {
  vault::state::lock_vault(std::nullopt);
  call.answer(unit());
}

void vault_activity(Call& call) {
  vault::state::stamp_activity();
  call.answer(unit());
}

// Only a missing or undecodable `serverId` gives an error; select_server's outcome is not part of
// the answer.
void vault_select_server(Call& call) {
  Args args(call);
  VAULT_ARG(server_id, args.text("serverId"));
  vault::sync::select_server(std::move(server_id));
  call.answer(unit());
}

void vault_forget_device(Call& call) {
  run_blocking(std::move(call), []() -> Answer {
    // A failure keeps its error; on success the value inside is the answer, not null.
    auto forgotten = vault::account::forget_this_mac();
    if (!forgotten) return json::fail(std::move(forgotten.error()));
    return std::move(*forgotten);
  });
}

}  // namespace app::commands
