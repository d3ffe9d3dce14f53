// telvar-vault: the vault app.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "main/autolock.hpp"
#include "main/run.hpp"

namespace {

// Stand-in for the vault state until it is wired: always locked, so the
// watcher finds nothing to lock.
class NoVault final : public app::AutoLockTarget {
 public:
  void with_unlocked(const std::function<std::optional<std::string>(std::uint64_t)>&) override {}
};

app::VaultHooks vault_hooks() {
  app::VaultHooks h;
  h.set_server_override = [](const std::string&) {};
  h.lock_vault = [] {};
  h.has_browser_grants = [] { return false; };
  h.is_command = [](std::string_view) { return false; };
  h.dispatch = [](std::string_view, std::string, app::Reply done) { done(false, "Not available."); };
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
