#include "main/run.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>

#include "main/acl.hpp"
#include "main/policy.hpp"
#include "main/shell.hpp"
#include "main/single_instance.hpp"
#include "main/startup.hpp"
#include "vault/state/desktop.hpp"
#include "vault_native/window_class.hpp"

namespace app {

namespace {

Shell* g_shell = nullptr;
int g_exit_status = 0;

std::string current_dir() {
  std::vector<char> buf(4096);
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

}  // namespace

AppConfig build_config(const AssetTable& assets) {
  AppConfig c;
  c.product_name = "Telvar Vault";
  c.version = "0.1.0";
  c.identifier = "com.telvar.vault";
  c.csp = csp_with_hashes(assets.script_hashes);
  c.granted = granted_commands();
  c.assets = &assets;
  return c;
}

bool run_on_big_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto* task = new std::function<void()>(body);
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      task);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete task;
    return false;
  }
  pthread_join(thread, nullptr);
  return true;
}

void request_open_main_window() {
  post_to_main([] {
    if (g_shell) (void)g_shell->open_main_window();
  });
}

void request_print() {
  post_to_main([] {
    if (g_shell) g_shell->print();
  });
}

int run_app(int argc, char** argv, const AssetTable& assets, VaultHooks hooks) {
  // 1-2: arguments and the selected server, before anything can run a command.
  std::vector<std::string> args(argv, argv + argc);
  if (auto server = server_arg(args); server && hooks.set_server_override) {
    hooks.set_server_override(*server);
  }

  // 4: the configuration, on its own thread with an 8 MiB stack.
  std::optional<AppConfig> config;
  std::string config_error;
  if (!run_on_big_stack([&] {
        try {
          config = build_config(assets);
        } catch (const std::exception& e) {
          config_error = e.what();
        }
      })) {
    std::cerr << "unable to create thread with 8MiB stack\n";
    return kExitStartupFailed;
  }
  if (!config) {
    std::cerr << "the generated configuration failed during creation: " << config_error << "\n";
    return kExitStartupFailed;
  }

  // 5: single instance first: a later launch hands over and ends here.
  std::unique_ptr<SingleInstance> instance;
  if (auto folder = socket_folder(); folder) {
    auto data = app_support_dir();
    std::string name = instance_name(data ? data->string() : "");
    Handover self{args, current_dir()};
    auto on_second = [set = hooks.set_server_override](Handover h) {
      if (auto server = server_arg(h.args); server && set) set(*server);
      request_open_main_window();
    };
    auto started = SingleInstance::start(*folder, name, self, on_second);
    if (!started) {
      std::cerr << started.error() << "\n";
      return kExitStartupFailed;
    }
    if (started->first == SingleInstance::Outcome::handed_over) return 0;
    instance = std::move(started->second);
  } else {
    std::cerr << "telvar-vault: no single-instance check: " << folder.error() << "\n";
  }
  // Whatever the single-instance check found, one process at a time writes
  // the data folder (two machines may share a home, or a tool run beside).
  if (auto held = vault::state::hold_data_folder("telvar-vault"); !held) {
    std::cerr << "telvar-vault: " << held.error() << "\n";
    return kExitStartupFailed;
  }

  // The window shell. WebKit's DMA-BUF renderer shows an empty page on X
  // servers without GPU buffers; the shared-memory path works everywhere.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  const std::string wm_instance(vault_native::window_class::kInstance);
  const std::string wm_class(vault_native::window_class::kClass);
  g_set_prgname(wm_instance.c_str());
  gdk_set_program_class(wm_class.c_str());
  g_set_application_name(config->product_name.c_str());
  GError* err = nullptr;
  if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &err)) {
    std::cerr << "failed to start Telvar Vault: " << (err ? err->message : "cannot open the display") << "\n";
    if (err) g_error_free(err);
    return kExitStartupFailed;
  }
  gdk_set_program_class(wm_class.c_str());

  ShellHooks sh;
  sh.dispatch = hooks.dispatch;
  sh.is_command = hooks.is_command;
  sh.has_browser_grants = hooks.has_browser_grants;
  sh.lock_vault = hooks.lock_vault;
  sh.exit = [](int status) {
    g_exit_status = status;
    gtk_main_quit();
  };
  Shell shell(*config->assets, std::move(sh));
  g_shell = &shell;
  // The vault reaches the window (from any thread) through this.
  auto windows = shell.windows();
  vault::state::set_window_shell(windows);

  // 6: the set-up hook once the loop runs: background threads, then the window.
  std::string setup_error;
  post_to_main([&] {
    if (hooks.start_background_threads) hooks.start_background_threads(*windows);
    if (auto opened = vault::state::open_main_window(*windows); !opened) {
      setup_error = opened.error();
      g_exit_status = kExitStartupFailed;
      gtk_main_quit();
    }
  });
  gtk_main();
  vault::state::set_window_shell(nullptr);
  g_shell = nullptr;
  if (!setup_error.empty()) std::cerr << setup_error << "\n";
  return g_exit_status;
}

}  // namespace app
