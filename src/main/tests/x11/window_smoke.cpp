// The real window under Xvfb (run by computer-use's run_under_x.sh): the page
// loads from the app scheme and reaches the dispatcher through the bridge, an
// inline script does not run, navigation leaves for xdg-open, a call without
// the key runs nothing, the context menu holds only editing entries, a
// download is stopped, a crashed web process locks the vault and brings the
// page back, and closing hides, or writes the page's pending draft, locks and
// quits. Saves a
// screenshot of the screen as shell-window.png in the build folder.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <glib/gstdio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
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
  // Answers and locks, in their order.
  std::vector<std::string> events;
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
  auto old_launcher = vault::state::set_launcher([&](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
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
    // Answered from another thread, as the command pool does; a draft a
    // little later, as the agent's write takes a while.
    std::thread([&rec, done, name = std::string(name)] {
      if (name == "vault_draft_put") std::this_thread::sleep_for(std::chrono::milliseconds(400));
      {
        std::lock_guard lock(rec.m);
        rec.events.push_back(name + " answered");
      }
      done(true, name == "vault_status" ? R"({"locked":true})" : "null", vault::state::ErrorCode::Plain);
    }).detach();
  };
  hooks.is_command = [](std::string_view n) { return app::is_command(n); };
  hooks.has_browser_grants = [&] { return rec.grants; };
  hooks.lock_vault = [&] {
    ++rec.locks;
    std::lock_guard lock(rec.m);
    rec.events.emplace_back("lock");
  };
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

  // The page reaches the vault only through the bridge: no address is open to
  // a request from the page, not even the bridge's former address.
  eval(view,
       "document.addEventListener('securitypolicyviolation', (e) => {"
       " document.body.dataset.refused = (document.body.dataset.refused || '') + e.effectiveDirective + ' ' +"
       " e.blockedURI + ';'; }); fetch('http://ipc.localhost/vault_status').catch(() => {}); 1");
  ASSERT_TRUE(spin_until([&] { return eval(view, "String(document.body.dataset.refused)") != "undefined"; }));
  EXPECT_EQ(eval(view, "document.body.dataset.refused"), "connect-src http://ipc.localhost/vault_status;");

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

  // The context menu is the window's own: over a link only "Select All", in a
  // field "Paste" too, and "Copy" over a selection; never open or download.
  eval(view,
       "document.body.insertAdjacentHTML('beforeend', '<a id=\"lnk\" href=\"https://example.com/f.zip\" "
       "style=\"position:fixed;left:0;top:0;width:200px;height:60px;display:block\">link</a>"
       "<input id=\"fld\" style=\"position:fixed;left:0;top:100px;width:200px;height:40px\">'); 1");
  struct MenuSeen {
    int shown = 0;
    std::vector<WebKitContextMenuAction> actions;
  } menu_seen;
  const gulong menu_probe = g_signal_connect(
      view, "context-menu",
      G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) -> gboolean {
        auto* seen = static_cast<MenuSeen*>(data);
        seen->actions.clear();
        for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
          seen->actions.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(l->data)));
        }
        ++seen->shown;
        return TRUE;  // seen; not shown
      }),
      &menu_seen);
  auto right_click = [&](double x, double y) {
    const int before = menu_seen.shown;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(view));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gw)));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* ev = gdk_event_new(type);
      ev->button.window = GDK_WINDOW(g_object_ref(gw));
      ev->button.send_event = TRUE;
      ev->button.time = GDK_CURRENT_TIME;
      ev->button.x = x;
      ev->button.y = y;
      ev->button.button = 3;
      gdk_event_set_device(ev, pointer);
      gtk_main_do_event(ev);
      gdk_event_free(ev);
    }
    return spin_until([&] { return menu_seen.shown > before; }, std::chrono::seconds(20));
  };
  using Actions = std::vector<WebKitContextMenuAction>;
  ASSERT_TRUE(right_click(20, 20)) << "no context menu over the link";
  EXPECT_EQ(menu_seen.actions, (Actions{WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}));
  eval(view, "document.getElementById('fld').focus(); 1");
  ASSERT_TRUE(right_click(20, 120)) << "no context menu over the field";
  EXPECT_EQ(menu_seen.actions, (Actions{WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}));
  eval(view, "(() => { const f = document.getElementById('fld'); f.value = 'some text'; f.select(); return 1; })()");
  ASSERT_TRUE(right_click(20, 120)) << "no context menu over the selection";
  EXPECT_EQ(menu_seen.actions, (Actions{WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                                        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}));
  g_signal_handler_disconnect(view, menu_probe);

  // A download started in the view (as WebKit's own "Download Linked File"
  // did) is stopped before it has anywhere to go.
  struct DownloadSeen {
    int started = 0;
    int destinations = 0;
    int finished = 0;
    std::string dir;
  } dl;
  char dir_template[] = "/tmp/shell-dl.XXXXXX";
  ASSERT_TRUE(mkdtemp(dir_template));
  dl.dir = dir_template;
  WebKitWebContext* context = webkit_web_view_get_context(view);
  const gulong download_probe = g_signal_connect(
      context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer data) {
        auto* seen = static_cast<DownloadSeen*>(data);
        ++seen->started;
        g_signal_connect(d, "decide-destination",
                         G_CALLBACK(+[](WebKitDownload* d, gchar*, gpointer data) -> gboolean {
                           auto* seen = static_cast<DownloadSeen*>(data);
                           ++seen->destinations;
                           std::string dest = "file://" + seen->dir + "/saved";
                           webkit_download_set_destination(d, dest.c_str());
                           return TRUE;
                         }),
                         seen);
        g_signal_connect(d, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer data) {
                           ++static_cast<DownloadSeen*>(data)->finished;
                         }),
                         seen);
      }),
      &dl);
  g_object_unref(webkit_web_view_download_uri(view, "data:text/plain,secret%20notes"));
  ASSERT_TRUE(spin_until([&] { return dl.started > 0; }, std::chrono::seconds(20))) << "the download did not start";
  spin_until([] { return false; }, std::chrono::milliseconds(1500));
  EXPECT_EQ(dl.destinations, 0);
  EXPECT_EQ(dl.finished, 1);  // ended, cancelled
  EXPECT_FALSE(g_file_test((dl.dir + "/saved").c_str(), G_FILE_TEST_EXISTS));
  g_signal_handler_disconnect(context, download_probe);
  g_remove((dl.dir + "/saved").c_str());
  g_rmdir(dl.dir.c_str());

  // The web process ends: the vault is locked and the page comes back.
  eval(view, "document.body.dataset.mark = 'before'; 1");
  webkit_web_view_terminate_web_process(view);
  ASSERT_TRUE(spin_until([&] { return rec.locks == 1; }, std::chrono::seconds(20))) << "not locked";
  ASSERT_TRUE(spin_until([&] { return attr("status") == R"({"locked":true})"; })) << "the page did not come back";
  EXPECT_EQ(eval(view, "String(document.body.dataset.mark)"), "undefined");
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "telvar://app/index.html");
  rec.locks = 0;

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
  std::thread other([&, windows = shell.windows()] { reopened = vault::state::open_main_window(*windows) ? 1 : 2; });
  ASSERT_TRUE(spin_until([&] { return reopened != 0; }, std::chrono::seconds(10)));
  other.join();
  EXPECT_EQ(reopened, 1);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
  EXPECT_EQ(shell.gtk_window(), static_cast<void*>(window));
  // Without approvals: the page writes its pending draft, then lock, then exit 0.
  eval(view, "window.__TELVAR_LEAVE__ = () => window.__TELVAR__.core.invoke('vault_draft_put', "
             "{key: 'v/i', data: '{}'}); 1");
  {
    std::lock_guard lock(rec.m);
    rec.events.clear();
  }
  rec.grants = false;
  gtk_window_close(window);
  ASSERT_TRUE(spin_until([&] { return rec.exit_status.has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(rec.exit_status, 0);
  EXPECT_EQ(rec.locks, 1);
  {
    std::lock_guard lock(rec.m);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"vault_draft_put answered", "lock"}));
  }
  vault::state::set_launcher(old_launcher);
}

}  // namespace

// GTK, WebKit, GLib, fontconfig, Mesa's GLX and friends keep their one-time allocations to the end.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libX11.so\nleak:libharfbuzz.so\nleak:libatk\nleak:libgdk_pixbuf\nleak:libepoxy.so\n"
         "leak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libsoup-3.0.so\nleak:libGLX_mesa.so\n";
}
