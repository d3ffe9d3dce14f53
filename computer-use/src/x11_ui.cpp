// The main loop (GLib) and the screen furniture (GTK 3): the control pill and
// the set-up window.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>

#include "computer_use/state.hpp"

#include "x11_internal.hpp"

namespace computer_use::x11 {

// Runs the helper's GLib main loop and draws two GTK windows: a small control pill and a set-up
// window. The constructor must finish its process-wide X and GTK set-up before anything here is
// shown, and run() then blocks while tasks, timers and button clicks are dispatched from it. Both
// windows are built on first use, registered as the helper's own, and afterwards hidden rather
// than destroyed, so the pointers kept in this struct stay valid. Buttons reach the rest of the
// program through the hooks given to attach_ui. Without GTK the loop still works and the show
// calls return at once.
struct X11Platform::Ui {
  bool gtk = false;
  GMainLoop* loop = nullptr;
  GtkWidget* pill = nullptr;
  guint pill_hide = 0;
  GtkWidget* setup = nullptr;
};

namespace {

// Runs a posted task once. Returning G_SOURCE_REMOVE makes GLib drop the source and then call
// free_task, so deleting the function here as well would free it twice.
gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The widget must be realized first: until then it has no GdkWindow, and nothing would be
// registered.
void note_own(GtkWidget* w) {
  GdkWindow* g = gtk_widget_get_window(w);
  if (g && GDK_IS_X11_WINDOW(g)) add_own_window(GDK_WINDOW_XID(g));
}

// The provider goes on this widget's own style context, which does not pass it on to children, so
// labels and buttons inside a styled window need their own call.
void add_css(GtkWidget* w, const char* css) {
  GtkCssProvider* p = gtk_css_provider_new();
  gtk_css_provider_load_from_data(p, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(p),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference, so this drops only the local one.
  g_object_unref(p);
}

GtkWidget* label(const char* text, const char* css, bool wrap) {
  GtkWidget* l = gtk_label_new(text);
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  if (wrap) {
    gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(l), 40);
  }
  if (css) add_css(l, css);
  return l;
}

// One permission row: mark, title with "Allowed" or the hint, and the
// settings button while not granted.
GtkWidget* permission_row(bool granted, const char* title, const char* hint) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  GtkWidget* mark = label(granted ? "\u2714" : "!", granted ? "label { color: #2e9d44; font-weight: bold; }"
                                                          : "label { color: #e08a00; font-weight: bold; }",
                          false);
  gtk_widget_set_valign(mark, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(row), mark, FALSE, FALSE, 0);
  GtkWidget* col = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_box_pack_start(GTK_BOX(col), label(title, "label { font-weight: 600; }", false), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(col), label(granted ? "Allowed" : hint, "label { font-size: 90%; opacity: 0.7; }", false),
                     FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), col, TRUE, TRUE, 0);
  if (!granted) gtk_box_pack_end(GTK_BOX(row), gtk_button_new_with_label("Open System Settings"), FALSE, FALSE, 0);
  return row;
}

}  // namespace

X11Platform::X11Platform(std::string display) : name_(std::move(display)), ui_(std::make_unique<Ui>()) {
  // Has to come before any other Xlib call in the process, since the watcher uses Xlib from a
  // thread of its own.
  XInitThreads();
  // The helper reads the accessibility bus itself (x11_atspi.cpp) and keeps
  // its own windows off it: GTK's bridge would share libatspi's state.
  setenv("NO_AT_BRIDGE", "1", 1);
  // Like the environment variable above, this only takes effect if set before GTK is initialised.
  gdk_set_allowed_backends("x11");
  // Unlike gtk_init, this reports failure instead of ending the process; the result is what
  // show_pill and show_setup test.
  ui_->gtk = gtk_init_check(nullptr, nullptr);
  ui_->loop = g_main_loop_new(nullptr, FALSE);
  // Follows the vault app's windows and raw input from now on.
  Watch::of(name_);
}

X11Platform::~X11Platform() {
  if (ui_->loop) g_main_loop_unref(ui_->loop);
}

void X11Platform::attach_ui(UiHooks hooks) { hooks_ = std::move(hooks); }

void X11Platform::run() { g_main_loop_run(ui_->loop); }

void X11Platform::quit() { g_main_loop_quit(ui_->loop); }

// The task is moved to the heap because it must outlive this call; the source owns it from then
// on. A negative delay becomes 0, so -5 ms runs at the loop's next chance, and one too large for a
// guint is capped instead of wrapping round to a short wait.
void X11Platform::post(std::chrono::milliseconds delay, std::function<void()> task) {
  auto* fn = new std::function<void()>(std::move(task));
  guint ms = static_cast<guint>(std::clamp<long long>(delay.count(), 0, G_MAXUINT));
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_task, fn, free_task);
}

void X11Platform::show_pill() {
  if (!ui_->gtk) return;
  // Cancels the pending hide, so each call starts the 20 seconds afresh: shown at 0 s and again at
  // 15 s, the pill hides at 35 s, not 20 s.
  if (ui_->pill_hide) g_source_remove(ui_->pill_hide), ui_->pill_hide = 0;
  if (!ui_->pill) {
    // A popup never takes the keyboard focus from the app in use.
    GtkWidget* w = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_default_size(GTK_WINDOW(w), 360, 44);
    gtk_widget_set_size_request(w, 360, 44);
    gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
    add_css(w, "window { background-color: rgba(31, 33, 41, 0.95); border-radius: 22px; }");
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_widget_set_margin_start(row, 14);
    gtk_widget_set_margin_end(row, 14);
    GtkWidget* dot = label("\u25cf", "label { color: #ff3b30; font-size: 8px; }", false);
    gtk_widget_set_valign(dot, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(row), dot, FALSE, FALSE, 0);
    GtkWidget* text = label("Telvar is controlling this Mac",
                            "label { color: white; font-weight: 600; font-size: 11px; }", false);
    gtk_widget_set_valign(text, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(row), text, TRUE, TRUE, 0);
    GtkWidget* stop = gtk_button_new_with_label("Stop");
    gtk_widget_set_can_focus(stop, FALSE);
    gtk_widget_set_valign(stop, GTK_ALIGN_CENTER);
    add_css(stop,
            "button { background-image: none; background-color: rgba(255, 59, 48, 0.9); color: white; "
            "font-weight: bold; font-size: 11px; border-radius: 12px; border: none; "
            "padding: 3px 10px; min-height: 0; box-shadow: none; }");
    // The unary plus turns the captureless lambda into the plain function pointer GTK needs, so
    // the platform travels as user data and must outlive the button. The pill is hidden even if no
    // stop hook is attached.
    g_signal_connect(stop, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                       auto* p = static_cast<X11Platform*>(self);
                       if (p->hooks_.stop) p->hooks_.stop();
                       p->hide_pill();
                     }),
                     this);
    gtk_box_pack_end(GTK_BOX(row), stop, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(w), row);
    // Creates the X window without mapping it, so its id is registered before the pill first
    // appears.
    gtk_widget_realize(w);
    note_own(w);
    ui_->pill = w;
  }
  try {
    std::vector<Display> list = displays();
    auto main = std::find_if(list.begin(), list.end(), [](const Display& d) { return d.main; });
    if (main != list.end()) {
      Rect v = visible_bounds(*main);
      // 180 is half the pill's width of 360: with mid_x() at 960 it spans 780 to 1140, 12 pixels
      // below the top of the visible area. This is worked out on every show, so a changed screen
      // layout is followed.
      gtk_window_move(GTK_WINDOW(ui_->pill), static_cast<int>(v.mid_x() - 180),
                      static_cast<int>(v.min_y() + 12));
    }
  } catch (const std::exception&) {
    // No screen: the pill stays where it was.
  }
  gtk_widget_show_all(ui_->pill);
  ui_->pill_hide = g_timeout_add_seconds(20, +[](gpointer self) -> gboolean {
    auto* p = static_cast<X11Platform*>(self);
    // Cleared before hide_pill, which would otherwise remove the very source now running; the
    // return value below ends it instead.
    p->ui_->pill_hide = 0;
    p->hide_pill();
    return G_SOURCE_REMOVE;
  }, this);
}

void X11Platform::hide_pill() {
  // Hiding early, as the Stop button does, must also cancel the timer, or it would later cut short
  // a pill shown again.
  if (ui_->pill_hide) g_source_remove(ui_->pill_hide), ui_->pill_hide = 0;
  if (ui_->pill) gtk_widget_hide(ui_->pill);
}

void X11Platform::show_setup(bool activate) {
  if (!permissions::prompts_allowed() || !ui_->gtk) return;
  if (!ui_->setup) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), "Telvar Computer Use");
    gtk_window_set_resizable(GTK_WINDOW(w), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(w), 460, 260);
    gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
    // This handler hides the window and stops GTK's default of destroying it, so closing it leaves
    // ui_->setup usable for the next call.
    g_signal_connect(w, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
    gtk_container_set_border_width(GTK_CONTAINER(box), 18);
    gtk_widget_set_size_request(box, 460 - 2 * 18, -1);
    gtk_box_pack_start(GTK_BOX(box),
                       label("Telvar Computer Use lets a Telvar chat see this Mac's screen and, if "
                             "you allow it, use the mouse and keyboard. These permissions belong to "
                             "this helper only, not to Telvar.",
                             nullptr, true),
                       FALSE, FALSE, 0);
    // X has no such permissions: both are always allowed.
    gtk_box_pack_start(GTK_BOX(box),
                       permission_row(screen_granted(), "Screen & System Audio Recording",
                                      "Needed to take screenshots."),
                       FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box),
                       permission_row(accessibility_granted(), "Accessibility", "Needed to click and type."),
                       FALSE, FALSE, 0);
    gtk_box_pack_start(
        GTK_BOX(box),
        label("macOS applies a new Screen Recording permission only after the app restarts. "
              "Restart restarts this helper only; Telvar and its chats keep running. If a switch "
              "is on in System Settings but this window still says it is not allowed, remove "
              "Telvar Computer Use there with the minus button and add it again: a rebuilt helper "
              "is a different app to macOS.",
              "label { font-size: 90%; opacity: 0.7; }", true),
        FALSE, FALSE, 0);
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* restart = gtk_button_new_with_label("Restart helper");
    GtkWidget* done = gtk_button_new_with_label("Done");
    g_signal_connect(restart, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                       auto* p = static_cast<X11Platform*>(self);
                       if (p->hooks_.relaunch) p->hooks_.relaunch();
                     }),
                     this);
    // The swapped form passes the window as first argument, so gtk_widget_hide acts on it and not
    // on the button.
    g_signal_connect_swapped(done, "clicked", G_CALLBACK(gtk_widget_hide), w);
    // Packing from the end puts the first button rightmost: Done at the edge, Restart helper to
    // its left.
    gtk_box_pack_end(GTK_BOX(buttons), done, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(buttons), restart, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(w), box);
    gtk_widget_set_can_default(done, TRUE);
    gtk_window_set_default(GTK_WINDOW(w), done);
    // Shows only the contents; the window itself stays unmapped until the focus choice below is
    // made.
    gtk_widget_show_all(box);
    gtk_widget_realize(w);
    note_own(w);
    ui_->setup = w;
  }
  // Focus-on-map must be set before the window is mapped. With activate an already open window is
  // also brought forward; without it an open window is left as it is.
  if (activate) {
    gtk_window_set_focus_on_map(GTK_WINDOW(ui_->setup), TRUE);
    gtk_window_present(GTK_WINDOW(ui_->setup));
  } else if (!gtk_widget_get_visible(ui_->setup)) {
    gtk_window_set_focus_on_map(GTK_WINDOW(ui_->setup), FALSE);
    gtk_widget_show(ui_->setup);
  }
}

}  // namespace computer_use::x11

namespace computer_use {

// Succeeds even when GTK could not start: the caller still gets a platform whose loop and posted
// tasks work.
std::unique_ptr<Platform> make_x11_platform(const std::string& display_name) {
  return std::make_unique<x11::X11Platform>(display_name);
}

}  // namespace computer_use
