#pragma once
// The desktop services of the vault: the main window, this computer's name,
// clipboard copies that clear themselves, and web links.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/state/window.hpp"

namespace vault::state {

inline constexpr std::string_view kMainWindowLabel = "vault";

// "Telvar {profile} — {name}" when TELVAR_PROFILE, trimmed of Unicode white
// space, is valid UTF-8, not empty and not "default"; else the name.
std::string profile_title(std::string_view name);
// The same rule for a given profile value (none: unset).
std::string profile_title_for(std::string_view name, const std::optional<std::string>& profile);

// Restores, shows and focuses the window "vault", or builds it.
std::expected<void, std::string> open_main_window(AppHandle& app);
// The same through the registered window shell.
std::expected<void, std::string> open_main_window();

// The name this computer is registered under: PRETTY_HOSTNAME of
// /etc/machine-info, the host name, HOSTNAME, COMPUTERNAME, or "This computer";
// at most 100 characters.
std::string computer_name();
// The same with the machine-info file and the host name given (tests).
std::string computer_name_from(const std::string& machine_info_path, std::optional<std::string> host_name);
// PRETTY_HOSTNAME of a machine-info text (shell-style quoting), if any.
std::optional<std::string> pretty_hostname(std::string_view machine_info);

// Seconds before the clipboard is cleared: 30 by default, else 10..300.
std::uint32_t clear_delay_seconds(std::optional<std::int64_t> seconds);
// Copies the text as concealed data and clears it after the delay, unless
// something else was copied meanwhile.
std::expected<void, std::string> copy_with_timed_clear(std::string_view text, std::optional<std::int64_t> seconds);
// The same with the delay given exactly (tests).
std::expected<void, std::string> copy_with_delay(std::string_view text, std::chrono::milliseconds delay);

// Starts a program with an argument list and does not wait for it; answers
// the system's error text when it cannot be started.
using Launcher = std::function<std::expected<void, std::string>(const std::vector<std::string>& argv)>;
Launcher set_launcher(Launcher launcher);  // none restores the system's
// The system's launcher: posix_spawn by absolute path, SSLKEYLOGFILE left out
// of the environment, the child reaped on a thread of its own.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);
inline constexpr std::string_view kOpenProgram = "/usr/bin/xdg-open";
// Hands an http(s) address to the desktop's browser.
std::expected<void, std::string> open_web_link(std::string_view address);
// Opens a folder in the desktop's file manager.
std::expected<void, std::string> open_folder(const std::string& path);

}  // namespace vault::state
