#pragma once
// The page's way to the backend: the start-of-document script that defines
// the UI's global with its invoke call, and the handler that checks each call
// (the per-launch key, the window, the page's origin and the grants) before
// it reaches the command dispatcher.
#include <functional>
#include <string>
#include <string_view>

#include "commands/reply.hpp"

namespace app {

// Name of the script-message handler, and of the global the UI calls
// (`window.__TELVAR__.core.invoke(cmd, args)`).
inline constexpr std::string_view kMessageHandler = "telvar";
inline constexpr std::string_view kUiGlobal = "__TELVAR__";
// Attribute that marks a window-drag region of the page.
inline constexpr std::string_view kDragRegionAttribute = "data-drag-region";

// 32 random bytes as lower-case hex.
std::string new_invoke_key();

// Who called: the label of the calling window and the address of its page.
struct Caller {
  std::string window_label;
  std::string page_url;
};

class Bridge {
 public:
  struct Hooks {
    // Runs a vault_ command on the command pool; calls back once.
    std::function<void(std::string_view name, std::string args_json, Reply done)> dispatch;
    std::function<bool(std::string_view name)> is_command;
    // Runs one of the granted window commands (called on the main thread).
    std::function<void(std::string_view command)> window_command;
    // Queues a task to the main thread.
    std::function<void(std::function<void()>)> post_to_main;
  };

  Bridge(std::string key, Hooks hooks);

  const std::string& key() const { return key_; }

  // The script put at the start of every page of the window.
  std::string init_script() const;

  // One call from a page: `message` is the JSON object {key, cmd, args}.
  // `reply` is called exactly once; answers of dispatched commands come on
  // the main thread.
  void handle(const Caller& caller, std::string_view message, Reply reply) const;

 private:
  std::string key_;
  Hooks hooks_;
};

// The text the page's invoke promise receives: {"ok": value} or {"error": text},
// with "code" beside an error the window acts on (commands/error_codes.hpp).
std::string reply_envelope(bool ok, const std::string& text, vault::state::ErrorCode code = vault::state::ErrorCode::Plain);

}  // namespace app
