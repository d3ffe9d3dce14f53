// The real window under Xvfb (run by computer-use's run_under_x.sh): the page
// loads from the app scheme and reaches the dispatcher through the bridge, an
// inline script does not run, navigation leaves for xdg-open, a call without
// the key runs nothing, and closing hides or locks and quits. Saves a
// screenshot of the screen as shell-window.png in the build folder.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "main/acl.hpp"
#include "main/policy.hpp"
#include "main/shell.hpp"
#include "vault/state/desktop.hpp"
#include "vault_native/window_class.hpp"
#include "webview_wait.hpp"

namespace app {
const AssetTable& fixture_assets();
}

namespace {

using namespace app;
using nlohmann::json;
using shell_test::eval;
using shell_test::spin_until;

struct Recorder {
  std::mutex m;
  std::vector<std::string> dispatched;
  std::vector<std::vector<std::string>> launched;
  bool grants = false;
  int locks = 0;
  std::optional<int> exit_status;
};

class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    g_set_prgname(std::string(vault_native::window_class::kInstance).c_str());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    gdk_set_program_class(std::string(vault_native::window_class::kClass).c_str());
  }
};

TEST_F(Window, PageBridgePolicyAndClose) {
  Recorder rec;
  auto old_launcher = vault::set_launcher([&](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
    std::lock_guard lock(rec.m);
    rec.launched.push_back(argv);
    return {};
  });
  ShellHooks hooks;
  hooks.dispatch = [&](std::string_view name, std::string, Reply done) {
    {
      std::lock_guard lock(rec.m);
      rec.dispatched.emplace_back(name);
    }
    // Answered from another thread, as the command pool does.
    std::thread([done, name = std::string(name)] {
      done(true, name == "vault_status" ? R"({"locked":true})" : "null");
    }).detach();
  };
  hooks.is_command = [](std::string_view n) {
    return std::binary_search(kVaultCommands.begin(), kVaultCommands.end(), n);
  };
  hooks.has_browser_grants = [&] { return rec.grants; };
  hooks.lock_vault = [&] { ++rec.locks; };
  hooks.exit = [&](int status) { rec.exit_status = status; };
  setenv("TELVAR_PROFILE", "Smoke", 1);
  Shell shell(fixture_assets(), hooks);
  ASSERT_TRUE(shell.open_main_window());
  auto* view = static_cast<WebKitWebView*>(shell.web_view());
  auto* window = static_cast<GtkWindow*>(shell.gtk_window());
  EXPECT_STREQ(gtk_window_get_title(window), "Telvar Smoke \u2014 Telvar Vault");
  unsetenv("TELVAR_PROFILE");

  auto attr = [&](const char* name) {
    return eval(view, std::string("String(document.getElementById('root') && "
                                  "document.getElementById('root').getAttribute('data-") +
                          name + "'))");
  };
  ASSERT_TRUE(spin_until([&] { return attr("status") != "null" && attr("extra") != "null"; }))
      << "the page script did not answer; title: " << eval(view, "document.title");
  EXPECT_EQ(attr("status"), R"({"locked":true})");
  EXPECT_EQ(attr("extra"), "error:Command vault_not_a_command not allowed by ACL");
  EXPECT_EQ(attr("inline"), "false");  // the page's inline script was refused
  EXPECT_EQ(eval(view, "document.title"), "script ran");
  EXPECT_EQ(eval(view, "String(window.inlineRan)"), "undefined");
  {
    std::lock_guard lock(rec.m);
    EXPECT_EQ(rec.dispatched, std::vector<std::string>{"vault_status"});
  }

  // An inline script added to the page does not run.
  EXPECT_EQ(eval(view, "(() => { const s = document.createElement('script'); s.textContent = 'window.injected = 1';"
                       " document.body.appendChild(s); return String(window.injected); })()"),
            "undefined");
  // A call without the key is refused and runs nothing.
  eval(view, "window.webkit.messageHandlers.telvar.postMessage({cmd: 'vault_lock', args: {}})"
             ".then((t) => { document.body.dataset.nokey = t; })");
  ASSERT_TRUE(spin_until([&] { return eval(view, "String(document.body.dataset.nokey)") != "undefined"; }));
  EXPECT_EQ(json::parse(eval(view, "document.body.dataset.nokey"))["error"], "The call did not come from Telvar Vault.");
  // The global cannot be replaced.
  EXPECT_EQ(eval(view, "(() => { try { window.__TELVAR__ = 1; } catch (e) {} return typeof window.__TELVAR__; })()"),
            "object");

  // Screenshot of the whole screen.
  EXPECT_TRUE(
      shell_test::save_screenshot(std::string(VAULT_BINARY_DIR) + "/shell-window.png", std::chrono::milliseconds(500)));

  // Web links leave for xdg-open; the page stays.
  eval(view, "location.href = 'https://example.com/away'");
  eval(view, "window.open('http://example.com/new'); 1");
  ASSERT_TRUE(spin_until([&] {
    std::lock_guard lock(rec.m);
    return rec.launched.size() >= 2;
  }));
  eval(view, "location.href = 'file:///etc/passwd'");
  spin_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "telvar://app/index.html");
  {
    std::lock_guard lock(rec.m);
    ASSERT_EQ(rec.launched.size(), 2u);
    EXPECT_EQ(rec.launched[0], (std::vector<std::string>{"/usr/bin/xdg-open", "https://example.com/away"}));
    EXPECT_EQ(rec.launched[1], (std::vector<std::string>{"/usr/bin/xdg-open", "http://example.com/new"}));
  }
  // No second window was made.
  GList* tops = gtk_window_list_toplevels();
  int shown = 0;
  for (GList* l = tops; l; l = l->next) shown += gtk_widget_get_visible(GTK_WIDGET(l->data)) ? 1 : 0;
  g_list_free(tops);
  EXPECT_EQ(shown, 1);

  // Close with an approved browser session: hidden, nothing locked.
  rec.grants = true;
  gtk_window_close(window);
  spin_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }, std::chrono::seconds(5));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
  EXPECT_EQ(rec.locks, 0);
  EXPECT_FALSE(rec.exit_status);
  // Reopened: the same window and page.
  ASSERT_TRUE(shell.open_main_window());
  EXPECT_EQ(shell.gtk_window(), static_cast<void*>(window));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
  EXPECT_EQ(attr("status"), R"({"locked":true})");
  // Hidden again, then brought forward from another thread through the shell
  // the vault holds: the request runs on the main loop while the thread waits.
  gtk_window_close(window);
  ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }, std::chrono::seconds(5)));
  std::atomic<int> reopened{0};
  std::thread other([&, windows = shell.windows()] { reopened = vault::open_main_window(*windows) ? 1 : 2; });
  ASSERT_TRUE(spin_until([&] { return reopened != 0; }, std::chrono::seconds(10)));
  other.join();
  EXPECT_EQ(reopened, 1);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
  EXPECT_EQ(shell.gtk_window(), static_cast<void*>(window));
  // Without approvals: lock, then exit 0.
  rec.grants = false;
  gtk_window_close(window);
  ASSERT_TRUE(spin_until([&] { return rec.exit_status.has_value(); }, std::chrono::seconds(5)));
  EXPECT_EQ(rec.exit_status, 0);
  EXPECT_EQ(rec.locks, 1);
  vault::set_launcher(old_launcher);
}

}  // namespace

// GTK, WebKit, GLib, fontconfig and friends keep their one-time allocations to the end.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libX11.so\nleak:libharfbuzz.so\nleak:libatk\nleak:libgdk_pixbuf\nleak:libepoxy.so\n"
         "leak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libsoup-3.0.so\n";
}
