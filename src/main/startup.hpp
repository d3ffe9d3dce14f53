#pragma once
// Small pieces of start-up: the --server argument, the window title with the
// profile name, and the app's data folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// The --server value of an argument list (program path first): the element
// after the first "--server" that has one, else the rest of the first
// "--server=…" element; none without either.
std::optional<std::string> server_arg(const std::vector<std::string>& args);

// "Telvar {profile} — {name}" when TELVAR_PROFILE, trimmed of Unicode white
// space, is valid UTF-8, not empty and not "default"; else the name.
std::string profile_title(std::string_view name);
// The same rule for a given profile value (none: unset).
std::string profile_title_for(std::string_view name, const std::optional<std::string>& profile);

// $XDG_DATA_HOME/Telvar when XDG_DATA_HOME is absolute, else
// $HOME/.local/share/Telvar; none without HOME. Creates nothing.
std::optional<std::filesystem::path> app_support_dir();

}  // namespace app
