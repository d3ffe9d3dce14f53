#pragma once
// Command permissions of the window: the app's permission manifest and the
// resolved grants the bridge checks before a command runs. The app's commands
// are the dispatcher's (`command_names()`).
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// The four window commands granted besides them.
inline constexpr std::array<std::string_view, 4> kWindowCommands = {
    "plugin:window|close", "plugin:window|internal_toggle_maximize", "plugin:window|set_focus",
    "plugin:window|start_dragging"};

// The only window label the grants name.
inline constexpr std::string_view kMainWindowLabel = "vault";

// One permission of the app's manifest.
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// "allow-…" and "deny-…" for every command, ordered by identifier.
const std::vector<Permission>& app_permissions();

// The command keys of the resolved grants: the app's commands, then the window ones.
const std::vector<std::string_view>& granted_commands();

// Whether a page of the window `label` may call `command`; `local` tells
// that the page is one of the app's own.
bool command_allowed(std::string_view command, std::string_view label, bool local);

// "Command {cmd} not allowed by ACL" and "Command {name} not found".
std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);

}  // namespace app
