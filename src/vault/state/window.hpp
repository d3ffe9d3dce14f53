#pragma once
// What the vault needs of the window shell, and the slot the shell registers
// itself in at start.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vault::state {

// A window to build.
struct WindowSpec {
  std::string label;
  std::string page;  // the embedded UI page it loads
  std::string title;
  std::uint32_t width = 0, height = 0;          // inner size, logical points
  std::uint32_t minWidth = 0, minHeight = 0;
  std::int32_t controlsX = 0, controlsY = 0;    // where the title bar buttons sit over the content
};

// The desktop's window shell. Requests are carried out on its main thread.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  virtual bool has_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> unminimize(std::string_view label) = 0;
  virtual std::expected<void, std::string> show(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus(std::string_view label) = 0;
  virtual std::expected<void, std::string> build(const WindowSpec& spec) = 0;
  // Whether the window is shown; an error text when that cannot be told.
  virtual std::expected<bool, std::string> is_visible(std::string_view label) {
    (void)label;
    return std::unexpected(std::string("The window shell cannot tell."));
  }
};

// The handle the app's set-up passes to the vault: its window shell.
using AppHandle = WindowShell;

// The process-wide shell (none until the app registers one); answers the old one.
std::shared_ptr<WindowShell> set_window_shell(std::shared_ptr<WindowShell> shell);
std::shared_ptr<WindowShell> window_shell();

}  // namespace vault::state
