// The built web UI in the real window under Xvfb (run by computer-use's
// run_under_x.sh): the embedded page renders, reaches the real dispatcher
// through the bridge with vault_status, and shows its start screen with
// "Try again" while no agent answers. Saves shell-ui-window.png in the build
// folder.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "main/shell.hpp"
#include "vault_native/window_class.hpp"
#include "webview_wait.hpp"

namespace app {
const AssetTable& embedded_assets();
}

namespace {

namespace fs = std::filesystem;
using namespace app;
using shell_test::eval;
using shell_test::spin_until;

TEST(UiWindow, TheBuiltUiRendersAndAsksForTheStatus) {
  char tmpl[] = "/tmp/shell-ui.XXXXXX";
  fs::path home = mkdtemp(tmpl);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  setenv("AGENT_SOCKET", (home / "no-agent.sock").c_str(), 1);  // nothing listens there
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  g_set_prgname(std::string(vault_native::window_class::kInstance).c_str());
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  std::mutex m;
  std::vector<std::string> asked;
  ShellHooks hooks;
  hooks.dispatch = [&](std::string_view name, std::string args, Reply done) {
    {
      std::lock_guard lock(m);
      asked.emplace_back(name);
    }
    dispatch(name, std::move(args), std::move(done));
  };
  hooks.is_command = is_command;
  hooks.has_browser_grants = [] { return false; };
  hooks.lock_vault = [] {};
  hooks.exit = [](int) {};
  Shell shell(embedded_assets(), hooks);
  ASSERT_TRUE(shell.open_main_window());
  auto* view = static_cast<WebKitWebView*>(shell.web_view());

  auto text = [&] { return eval(view, "document.body ? document.body.innerText : ''"); };
  bool shown = spin_until([&] { return text().find("Try again") != std::string::npos; });
  // Keep a picture of what the window shows, also when the wait failed.
  shell_test::save_screenshot(std::string(VAULT_BINARY_DIR) + "/shell-ui-window.png", std::chrono::milliseconds(300));
  ASSERT_TRUE(shown) << "page text: " << text() << "\nuri: " << webkit_web_view_get_uri(view);
  EXPECT_NE(text().find("Telvar Vault"), std::string::npos);
  EXPECT_EQ(eval(view, "String(document.querySelectorAll('script:not([src])').length)"), "0");
  {
    std::lock_guard lock(m);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), "vault_status");
  }
  fs::remove_all(home);
}

}  // namespace

// GTK, WebKit, GLib, the keychain's libsecret, Mesa's GLX and friends keep their one-time
// allocations to the end.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libX11.so\nleak:libharfbuzz.so\nleak:libatk\nleak:libgdk_pixbuf\nleak:libepoxy.so\n"
         "leak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libsoup-3.0.so\nleak:libsecret-1.so\n"
         "leak:libGLX_mesa.so\n";
}
