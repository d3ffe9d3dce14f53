#pragma once
// The window shell on GTK 3 and WebKitGTK: the one window "vault" with its
// web view, the app's URI scheme serving the embedded UI, the command bridge,
// navigation and new-window policy, the context menu, refused downloads, a
// crashed web process, window drags, printing, and close.
// Everything here runs on the main thread unless said otherwise.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "main/assets.hpp"
#include "main/bridge.hpp"
#include "vault/state/window.hpp"

namespace app {

// The window's title before the profile name is added.
inline constexpr std::string_view kAppName = "Telvar Vault";
// The page's function that writes what it still holds before the app quits,
// and how long quitting waits for it.
inline constexpr std::string_view kLeaveFunction = "__TELVAR_LEAVE__";
inline constexpr unsigned kLeaveWaitMs = 3000;

// What the window asks of the rest of the app.
struct ShellHooks {
  std::function<void(std::string_view name, std::string args_json, Reply done)> dispatch;
  std::function<bool(std::string_view name)> is_command;
  std::function<bool()> has_browser_grants;
  std::function<void()> lock_vault;
  // Ends the event loop with an exit status.
  std::function<void(int status)> exit;
};

// Queues a task to the main loop (any thread).
void post_to_main(std::function<void()> task);

// The window shell itself is used on the main thread only; `windows()` is the
// form the vault's code may call from any thread.
class Shell final : public vault::state::WindowShell {
 public:
  // Registers the app scheme on the default web context; after gtk_init.
  Shell(const AssetTable& assets, ShellHooks hooks);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Shows, restores and focuses the window, or makes it, by the vault's window
  // rules; an error text "Could not open the Telvar Vault window: …" when it
  // cannot be made.
  std::expected<void, std::string> open_main_window();

  // The window requests of the vault (main thread).
  bool has_window(std::string_view label) override;
  std::expected<void, std::string> unminimize(std::string_view label) override;
  std::expected<void, std::string> show(std::string_view label) override;
  std::expected<void, std::string> focus(std::string_view label) override;
  std::expected<void, std::string> build(const vault::state::WindowSpec& spec) override;
  std::expected<bool, std::string> is_visible(std::string_view label) override;

  // The same requests from any thread: carried out on the main thread, the
  // caller waiting for them there; once the shell is gone they fail.
  std::shared_ptr<vault::state::WindowShell> windows();
  // Prints the page through WebKit's print dialog.
  void print();
  // Close request: lock and quit, or only hide while browser sessions are approved.
  void close_requested();
  // Ctrl+Q: the page writes what it still holds (its function kLeaveFunction,
  // answering a promise; at most kLeaveWaitMs), then lock and quit.
  void quit();
  void window_command(std::string_view command);

  // For tests: the window and its web view (null before open_main_window).
  void* gtk_window() const;
  void* web_view() const;
  const Bridge& bridge() const { return *bridge_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace app
