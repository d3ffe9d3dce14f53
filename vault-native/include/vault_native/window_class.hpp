#pragma once
// The window-class contract between the vault app and the computer-use
// helper. The vault app puts this class on every X window it creates (menus,
// pop-ups and dialogs included); the helper never shows, lists or sends input
// to a window of that class, nor to any other window of a process that owns
// one or runs the vault program. Header-only: neither side links the other.
#include <string_view>

namespace vault_native::window_class {

// Both parts of WM_CLASS. With GTK: g_set_prgname(kInstance) and
// gdk_set_program_class(kClass) before gtk_init. The helper compares either
// part without regard to case.
inline constexpr std::string_view kClass = "telvar-vault";
inline constexpr std::string_view kInstance = "telvar-vault";

// The file name of the vault app's executable.
inline constexpr std::string_view kProgram = "telvar-vault";

}  // namespace vault_native::window_class
