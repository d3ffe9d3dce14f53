// telvar-vault: the vault app.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "main/autolock.hpp"
#include "main/dispatch.hpp"
#include "main/run.hpp"
#include "main/shell.hpp"
#include "vault/backups.hpp"

namespace {

// Stand-in for the vault state until it is wired: always locked, so the
// watcher finds nothing to lock.
class NoVault final : public app::AutoLockTarget {
 public:
  void with_unlocked(const std::function<std::optional<std::string>(std::uint64_t)>&) override {}
};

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
  app::set_calling_window(std::make_shared<MainWindow>());
  vault::register_auto_backup();
  app::VaultHooks h;
  h.set_server_override = [](const std::string&) {};
  h.lock_vault = [] {};
  h.has_browser_grants = [] { return false; };
  h.is_command = app::is_command;
  h.dispatch = [](std::string_view name, std::string args, app::Reply done) {
    app::dispatch(name, std::move(args), std::move(done));
  };
  h.start_background_threads = [] {
    std::thread([] {
      static NoVault vault;
      static auto session = app::system_session_state();
      app::AutoLockWatcher watcher(vault, [] { return false; }, *session);
      watcher.run();
    }).detach();
  };
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  XInitThreads();
  int status = app::run_app(argc, argv, app::embedded_assets(), vault_hooks());
  // Detached threads run to the end: no static destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(status);
}
