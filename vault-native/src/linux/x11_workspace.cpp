// Running apps and the front app from the EWMH window-manager hints; the
// paste shortcut through the XTest extension.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <memory>

#include "vault_native/backends.hpp"
#include "x11_common.hpp"

namespace vault_native::backends {

namespace {

// Owns one X connection for the length of a single call. The methods below each open their own, so
// none is shared between threads or left stale after the X server restarts. Copying is deleted
// because two owners would close the same display twice.
struct DisplayConnection {
  Display* dpy;
  explicit DisplayConnection(const std::string& name) : dpy(x11::open_display(name)) {}
  ~DisplayConnection() { x11::close_display(dpy); }
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;
  // Must be tested before dpy is used, since a failed open leaves it null. The destructor copes
  // with null.
  explicit operator bool() const { return dpy != nullptr; }
};

// The 32-bit items of a window property of the given type.
std::vector<unsigned long> window_list(Display* dpy, Window window, const char* name, Atom type) {
  std::vector<unsigned long> out;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 4096 items are returned and a longer list is cut
  // there.
  if (XGetWindowProperty(dpy, window, XInternAtom(dpy, name, False), 0, 4096, False, type, &actual, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && actual == type && format == 32) {
    // Xlib hands out format 32 items as C longs, 8 bytes apiece on 64-bit systems, so reading them
    // as 32-bit integers would give wrong values.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  }
  // Xlib may allocate a buffer even when the type or format does not match, so it is freed outside
  // the check.
  if (data != nullptr) XFree(data);
  return out;
}

std::string utf8_property(Display* dpy, Window window, const char* name) {
  std::string out;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  // The length is again in 4-byte units: 1024 of them cap the text at 4096 bytes.
  if (XGetWindowProperty(dpy, window, XInternAtom(dpy, name, False), 0, 1024, False, utf8, &actual, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && actual == utf8 && format == 8) {
    out.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

// WM_CLASS class is the app's identifier; its instance (else the window's
// title) is the app's name.
RunningApp describe(Display* dpy, Window window) {
  RunningApp running;
  running.handle = window;
  XClassHint hint{nullptr, nullptr};
  if (XGetClassHint(dpy, window, &hint) != 0) {
    if (hint.res_name != nullptr) running.app.name = hint.res_name;
    if (hint.res_class != nullptr) running.app.bundle_id = hint.res_class;
    // Both strings belong to the caller after XGetClassHint; they are freed once copied. A window
    // without WM_CLASS keeps an empty bundle_id.
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
  }
  if (running.app.name.empty()) running.app.name = utf8_property(dpy, window, "_NET_WM_NAME");
  return running;
}

class X11Workspace final : public Workspace {
 public:
  explicit X11Workspace(std::string display) : display_(std::move(display)) {}

  bool available() override { return static_cast<bool>(DisplayConnection(display_)); }

  std::optional<RunningApp> frontmost() override {
    DisplayConnection c(display_);
    if (!c) return std::nullopt;
    const auto active = window_list(c.dpy, DefaultRootWindow(c.dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    // The property may exist and still hold None, which means that no window is active.
    if (active.empty() || active.front() == None) return std::nullopt;
    return describe(c.dpy, active.front());
  }

  std::vector<RunningApp> running() override {
    std::vector<RunningApp> apps;
    DisplayConnection c(display_);
    if (!c) return apps;
    // Gives one entry for each window, so an app with two windows appears twice.
    for (unsigned long window : window_list(c.dpy, DefaultRootWindow(c.dpy), "_NET_CLIENT_LIST", XA_WINDOW)) {
      apps.push_back(describe(c.dpy, window));
    }
    return apps;
  }

  void activate(const RunningApp& app) override {
    DisplayConnection c(display_);
    if (!c) return;
    // A client asks for activation by sending this message to the root window; the window manager
    // decides whether to follow. The handle must be a window id as set by describe().
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = app.handle;
    event.xclient.message_type = XInternAtom(c.dpy, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // asked for on the person's behalf
    event.xclient.data.l[1] = CurrentTime;
    // The window manager listens on the root window with these masks; without them the message
    // would not reach it.
    XSendEvent(c.dpy, DefaultRootWindow(c.dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(c.dpy, False);
  }

  bool may_post_keys() override {
    DisplayConnection c(display_);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // The test of c comes first, so a null display never reaches XTest.
    return c && XTestQueryExtension(c.dpy, &event_base, &error_base, &major, &minor);
  }

  // Ctrl+V; a key the keyboard map lacks is skipped.
  void post_paste() override {
    DisplayConnection c(display_);
    if (!c) return;
    // XKeysymToKeycode gives 0 for a symbol that the keyboard map lacks.
    const KeyCode control = XKeysymToKeycode(c.dpy, XK_Control_L);
    const KeyCode v = XKeysymToKeycode(c.dpy, XK_v);
    // Control goes down first and comes up last, so that V is seen as Ctrl+V and Control is not
    // left held. The last argument is a delay in milliseconds; CurrentTime is 0, so there is none.
    if (control != 0) XTestFakeKeyEvent(c.dpy, control, True, CurrentTime);
    if (v != 0) {
      XTestFakeKeyEvent(c.dpy, v, True, CurrentTime);
      XTestFakeKeyEvent(c.dpy, v, False, CurrentTime);
    }
    if (control != 0) XTestFakeKeyEvent(c.dpy, control, False, CurrentTime);
    // Waits until the server has handled the events before the connection closes.
    XSync(c.dpy, False);
  }

 private:
  std::string display_;
};

}  // namespace

// Does not connect yet, so it succeeds without an X server; available() tells whether one answers.
std::shared_ptr<Workspace> x11_workspace(const std::string& display) {
  return std::make_shared<X11Workspace>(display);
}

}  // namespace vault_native::backends
