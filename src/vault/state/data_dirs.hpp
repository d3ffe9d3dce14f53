#pragma once
// The per-computer data folders and the one way their files are written:
// whole, into a temporary sibling that then replaces the target.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vault::state {

// $XDG_DATA_HOME/Telvar when XDG_DATA_HOME is absolute, else
// $HOME/.local/share/Telvar; none without either. Creates nothing.
std::optional<std::filesystem::path> app_support_dir();

// The app data folder plus "vault", created 0700 when missing.
std::expected<std::filesystem::path, std::string> vault_data_dir();
// The vault data folder plus "mac", created 0700 when missing.
std::expected<std::filesystem::path, std::string> device_dir();
// Creates the folder and its missing parents, then sets the folder to 0700.
std::expected<std::filesystem::path, std::string> ensure_private_dir(const std::filesystem::path& dir);

// The temporary sibling a target is written through: its extension replaced by
// "tmp" (device.json → device.tmp, .marker → .marker.tmp).
std::filesystem::path temp_sibling(const std::filesystem::path& target);

// Writes the bytes to the temporary sibling (created anew, mode 0600, never
// through a link), flushes it, renames it over the target and flushes the
// folder. Writes of one target never overlap.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// The folder of the app's own sockets: $XDG_RUNTIME_DIR/telvar-vault when
// XDG_RUNTIME_DIR is absolute, else $HOME/.telvar/run; an error text when
// neither can be named.
std::expected<std::filesystem::path, std::string> socket_folder();

// Makes the folder (0700) when missing and checks that it is a folder of
// ours that nobody else may enter.
std::expected<void, std::string> prepare_socket_folder(const std::filesystem::path& folder);

// Takes the lock of the vault data folder for the rest of the process (a file
// in the folder itself, so it holds across machines sharing a home), noting
// this process's id and `program` in it: one process at a time writes a
// data folder. Without a data folder there is nothing to hold. Fails with a
// text naming the process that holds it.
std::expected<void, std::string> hold_data_folder(std::string_view program);

// The system's text for an errno value.
std::string errno_text(int error);

}  // namespace vault::state
