#pragma once
// The browser fill loop: every 1.5 s it keeps the agent told which chats hold
// an approved session, runs the requests those sessions cover, brings the
// window forward when a request needs the person, and ends the app once the
// last session is gone while the window is hidden.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "vault/state/window.hpp"

namespace vault::chat {

enum class WindowVisibility { Missing, Hidden, Visible, Unknown };

struct FillLoopHooks {
  std::function<WindowVisibility()> window;  // the window "vault"
  std::function<void()> open_window;         // brings the window forward
  std::function<void()> exit_app;            // ends the process with status 0
  std::function<std::uint64_t()> uptime_ms;  // monotonic clock
};

class BrowserFillLoop {
 public:
  explicit BrowserFillLoop(FillLoopHooks hooks);
  // One tick after its pause; false once the loop has ended the app.
  bool tick();
  // Ticks every 1.5 s until the app ends.
  void run();

 private:
  FillLoopHooks hooks_;
  std::set<std::string, std::less<>> handled_;
  std::set<std::string, std::less<>> shown_;
  std::optional<std::uint64_t> last_quiet_;
  bool had_sessions_ = false;
  bool was_active_ = false;
};

// Hooks over the app's window shell, the monotonic clock and process exit.
FillLoopHooks app_fill_loop_hooks(state::AppHandle& app);
// Registers the loop as the browser fill loop thread.
void register_browser_fill_loop();

}  // namespace vault::chat
