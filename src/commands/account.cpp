// Account, unlock and device commands.
#include "commands/commands.hpp"

namespace app::commands {

std::string not_available_text(std::string_view name) { return std::string(name) + " is not available yet"; }

void not_available(Call& call) { call.fail(not_available_text(call.name())); }

void vault_lock(Call& call) { not_available(call); }

void vault_activity(Call& call) { not_available(call); }

void vault_select_server(Call& call) {
  Args args(call);
  VAULT_ARG(server_id, args.text("serverId"));
  not_available(call);
}

void vault_forget_device(Call& call) { not_available(call); }

}  // namespace app::commands
