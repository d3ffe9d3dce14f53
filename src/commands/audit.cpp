// Audit records of secrets used from shared vaults.
#include "commands/commands.hpp"
#include "vault/items/audit.hpp"

namespace app::commands {

// Writes one audit entry from four required texts through run_blocking, and answers only once the
// attempt has finished, so the caller learns whether it was recorded.
void vault_audit(Call& call) {
  Args args(call);
  VAULT_ARG(vault_id, args.text("vault"));
  VAULT_ARG(item, args.text("item"));
  VAULT_ARG(action, args.text("action"));
  VAULT_ARG(field, args.text("field"));
  run_blocking(std::move(call), [vault_id = std::move(vault_id), item = std::move(item), action = std::move(action),
                                 field = std::move(field)]() -> Answer {
    auto recorded = vault::items::record_audit_entry(vault_id, item, action, field);
    // A failed write becomes the command's own error, not a silent success.
    if (!recorded) return json::fail(std::move(recorded.error()));
    return unit();
  });
}

}  // namespace app::commands
