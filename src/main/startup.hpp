#pragma once
// Small pieces of start-up: the --server argument, the window title with the
// profile name, and the app's data folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/state/data_dirs.hpp"
#include "vault/state/desktop.hpp"

namespace app {

// The --server value of an argument list (program path first): the element
// after the first "--server" that has one, else the rest of the first
// "--server=…" element; none without either.
std::optional<std::string> server_arg(const std::vector<std::string>& args);

// The window title with the profile name (shared with the vault's window code).
using vault::state::profile_title;
using vault::state::profile_title_for;

// The app's data folder, the one the vault keeps its files in.
using vault::state::app_support_dir;

}  // namespace app
