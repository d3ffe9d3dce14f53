// telvar-vault: the vault app.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "main/autolock.hpp"
#include "commands/dispatch.hpp"
#include "main/run.hpp"
#include "main/shell.hpp"
#include "vault/account/backups.hpp"
#include "vault/account/forget.hpp"
#include "vault/chat/browser_grants.hpp"
#include "vault/chat/browser_loop.hpp"
#include "vault/extension/ext_relay.hpp"
#include "vault/extension/passkeys.hpp"
#include "vault/state/device_key.hpp"
#include "vault/state/state.hpp"
#include "vault/sync/servers.hpp"
#include "vault_core/parallel.hpp"
#include "vault_core/secure.hpp"
#include "vault_native/backends.hpp"

namespace {

// The window as the commands that print or place native views see it.
class MainWindow final : public app::CallingWindow {
 public:
  std::expected<void, std::string> run_on_main(
      std::move_only_function<void(vault_native::NativeView*)> task) override {
    auto shared = std::make_shared<decltype(task)>(std::move(task));
    app::post_to_main([shared] { (*shared)(nullptr); });  // no native view on this platform
    return {};
  }
  std::expected<void, std::string> print() override {
    app::request_print();
    return {};
  }
};

app::VaultHooks vault_hooks() {
  vault::account::remove_forget_leftover();
  app::set_calling_window(std::make_shared<MainWindow>());
  vault::account::register_auto_backup();
  vault::extension::register_passkey_socket();
  vault::extension::register_extension_relay();
  app::register_auto_lock_watcher(vault::chat::has_browser_grants);
  vault::chat::register_browser_fill_loop();
  vault::chat::set_session_dictionary_source([]() -> std::optional<vault_native::Dictionary> {
    static std::mutex mu;
    static auto session = app::system_session_state();
    std::lock_guard lock(mu);
    auto info = session->session();
    if (!info) return std::nullopt;
    vault_native::Dictionary d;
    if (info->screen_locked) d.emplace(vault::chat::kScreenLockedKey, *info->screen_locked);
    if (info->on_console) d.emplace(vault::chat::kOnConsoleKey, *info->on_console);
    return d;
  });
  app::VaultHooks h;
  h.set_server_override = [](const std::string& server) { vault::sync::set_server_override(server); };
  h.lock_vault = [] { vault::state::lock_vault(); };
  h.has_browser_grants = vault::chat::has_browser_grants;
  h.is_command = app::is_command;
  h.dispatch = [](std::string_view name, std::string args, app::Reply done) {
    app::dispatch(name, std::move(args), std::move(done));
  };
  h.start_background_threads = [](vault::state::AppHandle& app) { vault::state::start_background_threads(app); };
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  // No other process of this user reads the open vault out of this one.
  vault_core::secure_memory::keep_process_private();
  vault_core::parallel::whole_thread_heaps();
  XInitThreads();
  // Device keys in the TPM when one answers; before any thread runs.
  vault::state::choose_platform_key_store(vault_native::backends::configured_tcti());
  int status = app::run_app(argc, argv, app::embedded_assets(), vault_hooks());
  // Detached threads run to the end: no static destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(status);
}
