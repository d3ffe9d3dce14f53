// The status screen's command and revoking another device.
#include <utility>

#include "commands/commands.hpp"
#include "vault/account/revoke.hpp"
#include "vault/state/state.hpp"
#include "commands/status_report.hpp"

namespace app::commands {

// Offers the status answer and the revoking of another device as commands, both run through
// run_blocking so that the handlers return without doing the work themselves.
void vault_status(Call& call) {
  run_blocking(std::move(call), []() -> Answer { return status_report(); });
}

void vault_revoke_device(Call& call) {
  Args args(call);
  VAULT_ARG(device_id, args.text("deviceId"));
  run_blocking(std::move(call), [device_id = std::move(device_id)]() -> Answer {
    auto done = vault::account::revoke_other_device(device_id);
    // The error becomes the command's failure; success carries no data.
    if (!done) return json::fail(std::move(done.error()));
    return unit();
  });
}

}  // namespace app::commands
