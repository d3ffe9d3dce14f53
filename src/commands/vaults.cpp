// Vault commands: list, make, change and delete vaults.
#include "commands/commands.hpp"
#include "vault/records/args.hpp"
#include "vault/sharing/vaults.hpp"

namespace app::commands {

using vault::records::VaultArgs;

void vault_vaults(Call& call) {
  run_blocking(std::move(call), []() -> Answer {
    return vault::sharing::list_vaults();
  });
}

void vault_vault_create(Call& call) {
  Args args(call);
  VAULT_ARG(record, args.required<VaultArgs>("args"));
  // The closure takes over the record, so the work still has its data after this function has
  // returned.
  run_blocking(std::move(call), [record = std::move(record)]() -> Answer {
    return vault::sharing::create_vault(record);
  });
}

void vault_vault_update(Call& call) {
  Args args(call);
  VAULT_ARG(vault, args.text("vault"));
  VAULT_ARG(record, args.required<VaultArgs>("args"));
  // The vault to change is named apart from its new values, which use the same record type as
  // creation.
  run_blocking(std::move(call), [vault = std::move(vault), record = std::move(record)]() -> Answer {
    return vault::sharing::update_vault(vault, record);
  });
}

void vault_vault_delete(Call& call) {
  Args args(call);
  VAULT_ARG(vault, args.text("vault"));
  VAULT_ARG(typed, args.text("typedName"));
  // The typed name goes on beside the vault without being compared here, so a refusal over a wrong
  // name has to come from delete_vault.
  run_blocking(std::move(call), [vault = std::move(vault), typed = std::move(typed)]() -> Answer {
    return vault::sharing::delete_vault(vault, typed);
  });
}

}  // namespace app::commands
