/*
 * Derives the permission manifest and the list of granted keys from the dispatcher's command
 * names, and decides whether one call may run. Both lists are built once, on first use, and handed
 * out by reference. The decision reads neither list: it asks the dispatcher and the window command
 * table directly.
 */
#include "main/acl.hpp"

#include <algorithm>

#include "commands/dispatch.hpp"

namespace app {

const std::vector<Permission>& app_permissions() {
  static const std::vector<Permission> perms = [] {
    std::vector<Permission> out;
    for (auto name : command_names()) {
      std::string id(name);
      // Only the identifier gets hyphens; the allow and deny lists keep the real name. For
      // vault_join that is "allow-vault-join" with vault_join in its allow list.
      std::replace(id.begin(), id.end(), '_', '-');
      out.push_back({"allow-" + id, {std::string(name)}, {}});
      out.push_back({"deny-" + id, {}, {std::string(name)}});
    }
    std::sort(out.begin(), out.end(),
              [](const Permission& a, const Permission& b) { return a.identifier < b.identifier; });
    return out;
  }();
  return perms;
}

const std::vector<std::string_view>& granted_commands() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out = command_names();
    out.insert(out.end(), kWindowCommands.begin(), kWindowCommands.end());
    return out;
  }();
  return keys;
}

bool command_allowed(std::string_view command, std::string_view label, bool local) {
  // Page and window are tested before the name, so even a known command is refused elsewhere.
  if (!local || label != kMainWindowLabel) return false;
  if (is_command(command)) return true;
  return std::find(kWindowCommands.begin(), kWindowCommands.end(), command) != kWindowCommands.end();
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

}  // namespace app
