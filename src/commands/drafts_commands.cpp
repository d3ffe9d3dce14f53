// Draft commands: unsaved edits kept sealed on this computer.
#include <string>
#include <utility>

#include "commands/commands.hpp"
#include "vault/items/drafts.hpp"
#include "vault/state/state.hpp"

namespace app::commands {

// Rows are moved out whole, and a failed listing is answered as an error, not as an empty list.
void vault_drafts(Call& call) {
  run_blocking(std::move(call), []() -> Answer {
    auto rows = vault::items::list_drafts();
    if (!rows) return json::fail(std::move(rows.error()));
    return std::move(*rows);
  });
}

void vault_draft_put(Call& call) {
  Args args(call);
  VAULT_ARG(key, args.text("key"));
  // The editor state may hold secrets.
  VAULT_ARG(data, args.secret("data"));
  // Clears what is left of the arguments now instead of when the call is answered. It must stay
  // below both decodes, which read from this payload.
  call.payload().wipe();
  run_blocking(std::move(call), [key = std::move(key), data = std::move(data)]() -> Answer {
    // The draft's time is taken when the job runs, not when the command arrived.
    auto put = vault::items::put_draft(key, data.view(), vault::state::now_ms());
    if (!put) return json::fail(std::move(put.error()));
    return unit();
  });
}

// Needs only the key under which the draft was put.
void vault_draft_discard(Call& call) {
  Args args(call);
  VAULT_ARG(key, args.text("key"));
  run_blocking(std::move(call), [key = std::move(key)]() -> Answer {
    auto gone = vault::items::discard_draft_while_unlocked(key);
    if (!gone) return json::fail(std::move(gone.error()));
    return unit();
  });
}

}  // namespace app::commands
