#pragma once
// The command dispatcher: the one way the window (and the tools) reach the
// vault. A call names one of the `vault_` commands of its table and passes a
// JSON object of arguments; the answer comes back once, through the reply.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/reply.hpp"
#include "vault_core/json.hpp"

namespace vault_native {
class NativeView;
}

namespace app {

// Looks the name up (exact, case-sensitive) and runs the command on the command
// pool; `done` is called exactly once, on a pool thread. An unknown name answers
// "Command {name} not found". `args_json` is wiped once it has been read.
void dispatch(std::string_view name, std::string args_json, Reply done);
bool is_command(std::string_view name);
// The command names, in byte order: the one list of the app's commands.
const std::vector<std::string_view>& command_names();

// The window a call comes from, as the window shell offers it to the commands
// that take the calling window (printing, the authentication view).
class CallingWindow {
 public:
  virtual ~CallingWindow() = default;
  // Queues `task` on the main thread's event loop; it runs there with the
  // window's native web view (null where the platform has none). An error is
  // the shell's own text; the task is then dropped unrun.
  virtual std::expected<void, std::string> run_on_main(
      std::move_only_function<void(vault_native::NativeView*)> task) = 0;
  // Queues printing the window's web view; does not wait for it.
  virtual std::expected<void, std::string> print() = 0;
};

// The calling window of every later `dispatch` (the one "vault" window); none
// makes the window-taking commands answer "current webview is not a WebviewWindow".
void set_calling_window(std::shared_ptr<CallingWindow> window);
std::shared_ptr<CallingWindow> calling_window();

// `dispatch` with arguments already parsed and an explicit calling window.
void dispatch_value(std::string_view name, vault_core::json::Value args, Reply done,
                    std::shared_ptr<CallingWindow> window);

// One command's whole answer: ok and its JSON, or the error text and its code.
struct Outcome {
  bool ok = false;
  std::string text;
  vault::state::ErrorCode code = vault::state::ErrorCode::Plain;
};

// Runs one command and waits for its answer (for tools and tests); the pair
// is the answer without its code.
Outcome invoke_outcome(std::string_view name, vault_core::json::Value args);
std::pair<bool, std::string> invoke(std::string_view name, std::string args_json);
std::pair<bool, std::string> invoke_value(std::string_view name, vault_core::json::Value args);

}  // namespace app
