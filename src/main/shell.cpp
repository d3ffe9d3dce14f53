/*
 * Runs the GTK window and the WebKit view that show the app's pages, and connects them to the
 * vault through hooks. Pages are served from the embedded assets under the app's own scheme; a
 * page's message goes through the bridge, and its answer returns as a script reply. GTK and WebKit
 * signals arrive at static callbacks that get the shared Impl as their data pointer. Other threads
 * reach the window through a proxy that moves each request to the main thread. Closing either
 * hides the window or quits, and quitting lets the page save before the vault is locked.
 */
#include "main/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <future>
#include <thread>

#include "main/acl.hpp"
#include "main/policy.hpp"
#include "main/startup.hpp"
#include "vault/state/desktop.hpp"

namespace app {

void post_to_main(std::function<void()> task) {
  // The task moves to the heap because it may run after this function has returned. The destroy
  // callback frees it once it has run.
  auto* heap = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Ends the source after one run; G_SOURCE_CONTINUE would repeat the task.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

namespace {

// The shell's window requests for other threads: each is queued to the main
// loop and waited for; on the main thread it runs at once.
class ShellWindows final : public vault::state::WindowShell {
 public:
  ShellWindows(Shell& shell, std::thread::id main) : shell_(&shell), main_(main) {}
  // On the main thread, when the shell goes.
  void forget() { shell_ = nullptr; }

  // Once the shell has ended this answers false, not an error, since the return type has no room
  // for one.
  bool has_window(std::string_view label) override {
    return on_main<bool>([&](Shell& s) { return s.has_window(label); }, false);
  }
  std::expected<void, std::string> unminimize(std::string_view label) override {
    return on_main<Result>([&](Shell& s) { return s.unminimize(label); }, gone());
  }
  std::expected<void, std::string> show(std::string_view label) override {
    return on_main<Result>([&](Shell& s) { return s.show(label); }, gone());
  }
  std::expected<void, std::string> focus(std::string_view label) override {
    return on_main<Result>([&](Shell& s) { return s.focus(label); }, gone());
  }
  std::expected<void, std::string> build(const vault::state::WindowSpec& spec) override {
    return on_main<Result>([&](Shell& s) { return s.build(spec); }, gone());
  }
  std::expected<bool, std::string> is_visible(std::string_view label) override {
    using Visible = std::expected<bool, std::string>;
    return on_main<Visible>([&](Shell& s) { return s.is_visible(label); },
                            std::unexpected(std::string("the window shell has ended")));
  }

 private:
  using Result = std::expected<void, std::string>;
  static Result gone() { return std::unexpected(std::string("the window shell has ended")); }

  // Runs `body` against the shell on the main thread and returns its result, or `if_gone` when the
  // shell has ended. shell_ is read and cleared on the main thread alone, which is why it needs no
  // lock.
  template <class T, class F>
  T on_main(F&& body, T if_gone) {
    // Waiting here on the main thread would block the very loop that has to run the task.
    if (std::this_thread::get_id() == main_) return shell_ ? body(*shell_) : if_gone;
    auto done = std::make_shared<std::promise<T>>();
    auto answer = done->get_future();
    // `body` and `if_gone` are captured by reference, which holds because the caller stays blocked
    // in get() until the value is set. The promise is shared so that it outlives the caller's
    // wake-up while set_value is still finishing.
    post_to_main([this, &body, done, &if_gone] { done->set_value(shell_ ? body(*shell_) : if_gone); });
    return answer.get();
  }

  Shell* shell_;
  std::thread::id main_;
};

}  // namespace

// State behind Shell, passed as a raw pointer to the signal callbacks and to the scheme handler.
// It therefore has to stay at one address for as long as those can fire.
struct Shell::Impl {
  const AssetTable& assets;
  ShellHooks hooks;
  Shell* owner = nullptr;
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // A reference of the shell's own, separate from the view's, so the manager can serve a later
  // view too.
  WebKitUserContentManager* content = nullptr;
  gulong download_handler = 0;
  std::string label;
  // Taken at construction, so the Shell must be created on the thread that runs the GTK loop.
  std::thread::id main_thread = std::this_thread::get_id();
  std::shared_ptr<vault::state::WindowShell> windows;
  // Quitting: the page is writing what it still holds.
  bool leaving = false;

  Impl(const AssetTable& a, ShellHooks h) : assets(a), hooks(std::move(h)) {}

  // One quit waiting for the page: whichever ends first, the page's answer
  // or the time limit, locks and exits; the page's answer frees it.
  struct Leave {
    Impl* impl;
    guint timer = 0;
    bool done = false;
  };

  // The vault is locked before the exit hook runs, so the main loop does not end with the vault
  // still open.
  static void finish_quit(Impl* self) {
    if (self->hooks.lock_vault) self->hooks.lock_vault();
    if (self->hooks.exit) self->hooks.exit(0);
  }

  // Ends the wait when the page has answered. A script error counts as an answer too: the value is
  // dropped unread, and quitting goes on either way.
  static void on_left(GObject* view, GAsyncResult* result, gpointer data) {
    auto* leave = static_cast<Leave*>(data);
    GError* err = nullptr;
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err)) {
      g_object_unref(value);
    }
    if (err) g_error_free(err);
    if (!leave->done) {
      leave->done = true;
      // Reached only while the timer is still pending. After a timeout, `done` is set and GLib has
      // already removed the source, so its id must not be used again.
      g_source_remove(leave->timer);
      finish_quit(leave->impl);
    }
    // The one place that frees the Leave, whether or not the time limit came first.
    delete leave;
  }

  // Quits without the page's answer. The Leave is not freed here, because on_left still receives
  // the same pointer when the script call completes.
  static gboolean on_leave_timeout(gpointer data) {
    auto* leave = static_cast<Leave*>(data);
    leave->done = true;
    finish_quit(leave->impl);
    return G_SOURCE_REMOVE;
  }

  // Answers one request for a page or asset. An unknown path, or a missing one treated as empty,
  // is finished with an error if serve_asset finds nothing for it.
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto answer = serve_asset(self->assets, path ? path : "");
    if (!answer) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    // The bytes move into a heap vector that GBytes points into without copying. The free function
    // deletes the vector when the last reference goes, which may be after this function returns.
    auto* body = new std::vector<std::uint8_t>(std::move(answer->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
        body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer->content_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The policy travels as a response header, and only with those answers for which serve_asset
    // supplies one.
    if (answer->csp) soup_message_headers_append(headers, "Content-Security-Policy", answer->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop the local references only; the request holds on to what it needs to finish
    // sending.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Passes one script message to the bridge. The caller's label and address are taken from the
  // window and the view, not from the message, so a page cannot state them itself.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<Impl*>(data);
    char* json = jsc_value_to_json(value, 0);
    // A value that cannot be turned into JSON arrives at the bridge as an empty message.
    std::string message = json ? json : "";
    g_free(json);
    Caller caller{self->label,
                  self->view && webkit_web_view_get_uri(self->view) ? webkit_web_view_get_uri(self->view) : ""};
    JSCContext* ctx = jsc_value_get_context(value);
    // The answer may come after this callback has returned, so the context and the reply each get
    // an extra reference. The lambda releases both, which balances because the bridge calls it
    // exactly once.
    g_object_ref(ctx);
    webkit_script_message_reply_ref(reply);
    self->owner->bridge_->handle(caller, message, [ctx, reply](bool ok, std::string text, vault::state::ErrorCode code) {
      JSCValue* answer = jsc_value_new_string(ctx, reply_envelope(ok, text, code).c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
    // TRUE tells WebKit that the message is taken and that the reply will follow, possibly later.
    return TRUE;
  }

  // Decides on responses, navigations and new windows. TRUE means that the decision was made here,
  // FALSE leaves it to WebKit's default.
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // A type the view cannot display is dropped here.
      if (!webkit_response_policy_decision_is_mime_type_supported(rd)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    // The two remaining decision types, navigation and new window, share this class, so the cast
    // holds for both.
    auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    Navigation n = classify_navigation(uri);
    // A new window is refused even for the app's own address, as there is just one view. Web
    // addresses go to open_web_link: a click on an https link leaves the page where it is and
    // opens the link outside.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || n != Navigation::load) {
      webkit_policy_decision_ignore(decision);
      if (n == Navigation::open_outside) (void)vault::state::open_web_link(uri);
      return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri) (void)vault::state::open_web_link(uri);
    // Null tells WebKit to make no second view.
    return nullptr;
  }

  // The menu WebKit offers (open or download a link, reload, inspect…) is
  // replaced by the window's own editing entries.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                  gpointer) {
    const bool editable = hit && webkit_hit_test_result_context_is_editable(hit);
    const bool selection = hit && webkit_hit_test_result_context_is_selection(hit);
    // Cleared first, so that WebKit's own entries are gone before the window's are added. Selected
    // text outside a field gets copy and select all; an empty field gets paste and select all.
    webkit_context_menu_remove_all(menu);
    for (MenuEntry e : context_menu_entries(editable, selection)) {
      const auto action = e == MenuEntry::copy    ? WEBKIT_CONTEXT_MENU_ACTION_COPY
                          : e == MenuEntry::paste ? WEBKIT_CONTEXT_MENU_ACTION_PASTE
                                                  : WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL;
      webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
    }
    // FALSE lets WebKit show the changed menu; TRUE would suppress it.
    return FALSE;
  }

  // The window saves no files: every download is stopped as it starts.
  static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

  // A crashed (or killed) web process leaves an empty window: the vault is
  // locked, since the page that showed it is gone, and the page is loaded again.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->hooks.lock_vault) self->hooks.lock_vault();
    webkit_web_view_load_uri(view, std::string(kIndexUrl).c_str());
  }

  // Requests such as camera, location or notifications are all denied without asking the user.
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->owner->close_requested();
    // TRUE keeps GTK from destroying the window by default; close_requested decides between hiding
    // and quitting.
    return TRUE;
  }

  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    // The mask removes lock keys such as Caps Lock from the state, which is also why both q and Q
    // are tested. Ctrl+Shift+Q does not match, since the modifiers must equal Ctrl alone.
    auto mods = event->state & gtk_accelerator_get_default_mod_mask();
    if (mods == GDK_CONTROL_MASK && (event->keyval == GDK_KEY_q || event->keyval == GDK_KEY_Q)) {
      static_cast<Impl*>(data)->owner->quit();
      return TRUE;
    }
    return FALSE;
  }

  // GTK has destroyed the widgets, so both pointers are cleared. After that has_window answers
  // false, print does nothing and build may make a new window.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->window = nullptr;
    self->view = nullptr;
  }

  // The icon is optional: a missing asset or one that does not decode leaves the default icon
  // unset and start-up goes on.
  void set_icon() {
    const AssetEntry* entry = assets.find("/vault-door.png");
    if (!entry) return;
    auto png = brotli_decode(entry->stream);
    if (!png) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, png->data(), png->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      // The pixbuf belongs to the loader, so it has to be set as the icon before the loader is
      // released.
      if (GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(pix);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
};

Shell::Shell(const AssetTable& assets, ShellHooks hooks)
    : impl_(std::make_unique<Impl>(assets, std::move(hooks))) {
  // Impl and its owner come first, because the callbacks registered below receive this pointer and
  // reach the bridge through it.
  impl_->owner = this;
  Bridge::Hooks bh;
  bh.dispatch = impl_->hooks.dispatch;
  bh.is_command = impl_->hooks.is_command;
  bh.window_command = [this](std::string_view c) { window_command(c); };
  bh.post_to_main = post_to_main;
  // The key is made anew for each Shell and lives in the bridge, which checks calls against it.
  bridge_ = std::make_unique<Bridge>(new_invoke_key(), std::move(bh));

  impl_->context = webkit_web_context_get_default();
  std::string scheme(kAppScheme);
  // The scheme has to be known to the context before build() loads the first page from it.
  webkit_web_context_register_uri_scheme(impl_->context, scheme.c_str(), &Impl::serve, impl_.get(), nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(impl_->context);
  // Makes WebKit treat the app's pages as a secure origin, as it does https.
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
  impl_->download_handler =
      g_signal_connect(impl_->context, "download-started", G_CALLBACK(&Impl::on_download), nullptr);
  impl_->set_icon();
}

// The order matters. The proxy is told first, so that later requests from other threads get an
// error and not a dying window. Destroying the window then runs on_destroy, which still needs
// impl_.
Shell::~Shell() {
  // The context is WebKit's shared default and outlives the shell, so this handler has to be
  // removed by hand.
  if (impl_->download_handler) g_signal_handler_disconnect(impl_->context, impl_->download_handler);
  if (impl_->windows) static_cast<ShellWindows&>(*impl_->windows).forget();
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->content) g_object_unref(impl_->content);
}

// Passes the shell itself and not the proxy, so it must be called on the main thread.
std::expected<void, std::string> Shell::open_main_window() { return vault::state::open_main_window(*this); }

// False before build and after the window was destroyed; a hidden window still counts as present.
bool Shell::has_window(std::string_view label) { return impl_->window && label == impl_->label; }

std::expected<bool, std::string> Shell::is_visible(std::string_view label) {
  if (!has_window(label)) return std::unexpected(std::string("no such window"));
  // False for a window that close_requested has hidden, although has_window stays true for it.
  return gtk_widget_get_visible(impl_->window) != FALSE;
}

std::expected<void, std::string> Shell::unminimize(std::string_view label) {
  if (!has_window(label)) return std::unexpected(std::string("no such window"));
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  return {};
}

std::expected<void, std::string> Shell::show(std::string_view label) {
  if (!has_window(label)) return std::unexpected(std::string("no such window"));
  gtk_widget_show_all(impl_->window);
  return {};
}

std::expected<void, std::string> Shell::focus(std::string_view label) {
  if (!has_window(label)) return std::unexpected(std::string("no such window"));
  gtk_window_present(GTK_WINDOW(impl_->window));
  return {};
}

// Makes the single window and loads its first page. It goes from widgets and the message channel
// through settings and signals to the load, so that the page finds everything in place when it
// starts.
std::expected<void, std::string> Shell::build(const vault::state::WindowSpec& spec) {
  if (impl_->window) return std::unexpected(std::string("the app has its one window already"));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return std::unexpected(std::string("GTK made no window"));
  gtk_window_set_role(GTK_WINDOW(window), spec.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(spec.width), static_cast<gint>(spec.height));
  GdkGeometry geometry{};
  geometry.min_width = static_cast<gint>(spec.minWidth);
  geometry.min_height = static_cast<gint>(spec.minHeight);
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);

  // Done once and kept for a later window: a second pass would connect on_message again and inject
  // the script twice.
  if (!impl_->content) {
    impl_->content = webkit_user_content_manager_new();
    std::string handler(kMessageHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(impl_->content, handler.c_str(),
                                                                            nullptr);
    // The signal detail after the two colons must equal the registered handler name, or the
    // messages would not reach on_message.
    g_signal_connect(impl_->content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(&Impl::on_message), impl_.get());
    std::string js = bridge_->init_script();
    // Injected into the top frame only, before the page's own scripts run, so they can call the
    // UI's global at once. Frames inside the page do not get it.
    WebKitUserScript* script =
        webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl_->content, script);
    webkit_user_script_unref(script);
  }
  // The context and the content manager can be given only at construction, hence g_object_new with
  // properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                            "user-content-manager", impl_->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Turns off what the app's pages have no use for: the inspector, windows opened by script, reach
  // into file addresses and swipe navigation.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Connected before the load below, so that even the first navigation passes through on_policy.
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_policy), impl_.get());
  g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), impl_.get());
  g_signal_connect(view, "permission-request", G_CALLBACK(&Impl::on_permission), impl_.get());
  g_signal_connect(view, "context-menu", G_CALLBACK(&Impl::on_context_menu), impl_.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), impl_.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), impl_.get());
  g_signal_connect(window, "key-press-event", G_CALLBACK(&Impl::on_key), impl_.get());
  g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), impl_.get());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Stored before the load, since on_message reads the view and the label to say who is calling.
  impl_->window = window;
  impl_->view = view;
  impl_->label = spec.label;
  webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/" + spec.page).c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  return {};
}

// Makes the proxy on first use and hands out the same one afterwards. Holders may keep it longer
// than the shell lives; the destructor's forget() makes their later calls fail cleanly.
std::shared_ptr<vault::state::WindowShell> Shell::windows() {
  if (!impl_->windows) impl_->windows = std::make_shared<ShellWindows>(*this, impl_->main_thread);
  return impl_->windows;
}

void Shell::print() {
  if (!impl_->view) return;
  WebKitPrintOperation* op = webkit_print_operation_new(impl_->view);
  // The operation outlives this call and holds no owner but itself, so its finished signal
  // releases it.
  g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* o, gpointer) { g_object_unref(o); }),
                   nullptr);
  webkit_print_operation_run_dialog(op, GTK_WINDOW(impl_->window));
}

// Shared by the window's close button and the page's close command. While browser grants exist the
// window is only hidden and the process goes on, so that they keep working; otherwise the app
// quits.
void Shell::close_requested() {
  if (impl_->hooks.has_browser_grants && impl_->hooks.has_browser_grants()) {
    if (impl_->window) gtk_widget_hide(impl_->window);
    return;
  }
  quit();
}

void Shell::quit() {
  // A second request during the wait is ignored, so there is one Leave and one timer.
  if (impl_->leaving) return;
  // With no page there is nothing to save, so the vault is locked and the app exits at once.
  if (!impl_->view) {
    Impl::finish_quit(impl_.get());
    return;
  }
  // The page first writes what it still holds (an editor's draft waiting for
  // its autosave), for at most kLeaveWaitMs; then the vault is locked.
  impl_->leaving = true;
  // The script settles to true or false and does not fail on a rejected promise. A page that has
  // not defined the function answers false straight away, so quitting does not wait for the time
  // limit.
  const std::string body = "const leave = window[\"" + std::string(kLeaveFunction) +
                           "\"]; return typeof leave === \"function\" ? leave().then(() => true, () => false) : false;";
  // Shared by the timer and the script call. The timer starts first, so the limit also covers a
  // page that hangs.
  auto* leave = new Impl::Leave{impl_.get()};
  leave->timer = g_timeout_add(kLeaveWaitMs, &Impl::on_leave_timeout, leave);
  webkit_web_view_call_async_javascript_function(impl_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 &Impl::on_left, leave);
}

// Carries out the window commands the bridge lets through. A name that is not listed here does
// nothing.
void Shell::window_command(std::string_view command) {
  if (!impl_->window) return;
  GtkWindow* w = GTK_WINDOW(impl_->window);
  if (command == "plugin:window|start_dragging") {
    GdkWindow* gw = gtk_widget_get_window(impl_->window);
    GdkDisplay* display = gdk_window_get_display(gw);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    gint x = 0, y = 0;
    // The request comes as a message and not as a GDK event, so the pointer's place on the screen
    // is read from the device. The drag begins there as if button 1 were held.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w, 1, x, y, gtk_get_current_event_time());
  } else if (command == "plugin:window|internal_toggle_maximize") {
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
  } else if (command == "plugin:window|close") {
    // Takes the same path as the title bar's close button, so browser grants hide the window here
    // too.
    close_requested();
  } else if (command == "plugin:window|set_focus") {
    gtk_window_present(w);
  }
}

// Borrowed pointers, null before build() and again after the window is destroyed; the caller must
// not release them.
void* Shell::gtk_window() const { return impl_->window; }
void* Shell::web_view() const { return impl_->view; }

}  // namespace app
