// Account, unlock and device commands.
#include "commands/commands.hpp"

namespace app::commands {

std::string not_available_text(std::string_view name) { return std::string(name) + " is not available yet"; }

void not_available(Call& call) { call.fail(not_available_text(call.name())); }

}  // namespace app::commands
