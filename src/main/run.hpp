#pragma once
// The run routine of telvar-vault: --server, the configuration on an 8 MiB
// thread, single-instance launch, the set-up hook and the GTK main loop.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "main/assets.hpp"
#include "main/bridge.hpp"
#include "vault/state/window.hpp"

namespace app {

// Exit status after a fatal start-up failure.
inline constexpr int kExitStartupFailed = 101;

// What the app needs of the vault state and the command surface.
struct VaultHooks {
  std::function<void(const std::string& server)> set_server_override;
  // Set-up, before the window opens; the handle is the window shell.
  std::function<void(vault::state::AppHandle& app)> start_background_threads;
  std::function<void()> lock_vault;
  std::function<bool()> has_browser_grants;
  std::function<void(std::string_view name, std::string args_json, Reply done)> dispatch;
  std::function<bool(std::string_view name)> is_command;
};

// The generated application configuration.
struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string csp;
  std::vector<std::string_view> granted;
  const AssetTable* assets = nullptr;
};

AppConfig build_config(const AssetTable& assets);

// Runs `body` on a thread with an 8 MiB stack and waits for it; false when the
// thread could not be made.
bool run_on_big_stack(const std::function<void()>& body);

// The whole app; answers the exit status.
int run_app(int argc, char** argv, const AssetTable& assets, VaultHooks hooks);

// Thread-safe requests of the window, for the vault state's code.
void request_open_main_window();
void request_print();

}  // namespace app
