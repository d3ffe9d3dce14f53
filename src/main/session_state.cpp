// Session state on Linux: logind over the system bus for the screen lock, the
// console and its idle hint; the desktop's idle monitor over the session bus;
// XScreenSaver for input idleness in an X session.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string_view>

#include "main/autolock.hpp"

namespace app {

namespace {

constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kLogin1Path = "/org/freedesktop/login1";
constexpr const char* kManagerIface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionIface = "org.freedesktop.login1.Session";

// A call that never starts a service and gives up after two seconds.
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* iface, const char* method,
               GVariant* params, const GVariantType* reply) {
  // A failure of the call becomes null, be it a missing service, a timeout or a reply of another
  // type than `reply`. The error is freed unread, so callers cannot tell these apart. The caller
  // owns the returned value, and a floating `params` is consumed by the call.
  GError* err = nullptr;
  GVariant* v = g_dbus_connection_call_sync(bus, name, path, iface, method, params, reply,
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &err);
  if (err) g_error_free(err);
  return v;
}

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Either sign is enough; an empty WAYLAND_DISPLAY does not count.
  return (type && std::string_view(type) == "wayland") || (wayland && *wayland);
}

// One bus connection, held from first use and made again when it was closed.
class Bus {
 public:
  explicit Bus(GBusType type) : type_(type) {}
  ~Bus() {
    if (bus_) g_object_unref(bus_);
  }
  // A reference of the caller's (unref it), or null when the bus cannot be reached.
  GDBusConnection* get() {
    // The lock covers both replacing a closed connection and taking the caller's reference, so
    // another thread cannot drop bus_ in between.
    std::lock_guard lock(mutex_);
    if (bus_ && g_dbus_connection_is_closed(bus_)) {
      g_object_unref(bus_);
      bus_ = nullptr;
    }
    if (!bus_) {
      GError* err = nullptr;
      // A failed attempt leaves bus_ null, so the next get() tries again.
      bus_ = g_bus_get_sync(type_, nullptr, &err);
      if (err) g_error_free(err);
    }
    return bus_ ? G_DBUS_CONNECTION(g_object_ref(bus_)) : nullptr;
  }

 private:
  GBusType type_;
  std::mutex mutex_;
  GDBusConnection* bus_ = nullptr;
};

// Owns the reference that Bus::get() hands out and drops it on every return path. It cannot be
// copied, since a copy would drop the same reference twice.
struct BusRef {
  GDBusConnection* bus;
  explicit BusRef(GDBusConnection* b) : bus(b) {}
  ~BusRef() {
    if (bus) g_object_unref(bus);
  }
  BusRef(const BusRef&) = delete;
  BusRef& operator=(const BusRef&) = delete;
};

// Answers lock and console state from logind, and idleness from the first source that knows it. No
// answer is cached; what is kept between calls is the bus connections and the X display.
class LogindSession final : public SessionStateProvider {
 public:
  explicit LogindSession(std::function<std::optional<double>()> x_idle) : x_idle_(std::move(x_idle)) {}
  ~LogindSession() override {
    if (display_) XCloseDisplay(display_);
  }

  std::optional<SessionInfo> session() override {
    BusRef bus(system_.get());
    if (!bus.bus) return std::nullopt;
    auto path = session_path(bus.bus);
    if (path.empty()) return std::nullopt;
    SessionInfo info;
    info.screen_locked = bool_property(bus.bus, path, "LockedHint");
    info.on_console = bool_property(bus.bus, path, "Active");
    // One missing property is passed on as an empty field; only when both are missing is the whole
    // session unknown.
    if (!info.screen_locked && !info.on_console) return std::nullopt;
    return info;
  }

  // Tries the desktop's monitor, then logind's hint, then the X server. A source that answers 0
  // seconds ends the search, because the test is for an empty optional and not for zero.
  double idle_seconds() override {
    if (auto d = desktop_idle()) return *d;
    if (auto l = logind_idle()) return *l;
    // Under Wayland the X server sees only part of the input, so it is not asked there. A given
    // x_idle_ replaces the built-in X query altogether, even when it returns nothing.
    if (!wayland_session()) {
      if (auto x = x_idle_ ? x_idle_() : x_idle_seconds()) return *x;
    }
    // NaN stands for unknown. Ordered comparisons with it are false, so a caller has to test for
    // it explicitly.
    return std::numeric_limits<double>::quiet_NaN();
  }

 private:
  // The desktop's own idle monitor: the compositor sees every input, also in
  // a Wayland session.
  std::optional<double> desktop_idle() {
    BusRef bus(session_bus_.get());
    if (!bus.bus) return std::nullopt;
    if (GVariant* v = call(bus.bus, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                           "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr, G_VARIANT_TYPE("(t)"))) {
      guint64 ms = 0;
      g_variant_get(v, "(t)", &ms);
      g_variant_unref(v);
      // Mutter counts in milliseconds: 1500 becomes 1.5 seconds.
      return static_cast<double>(ms) / 1000.0;
    }
    if (GVariant* v = call(bus.bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                           "org.freedesktop.ScreenSaver", "GetSessionIdleTime", nullptr, G_VARIANT_TYPE("(u)"))) {
      guint32 seconds = 0;
      g_variant_get(v, "(u)", &seconds);
      g_variant_unref(v);
      return static_cast<double>(seconds);
    }
    return std::nullopt;
  }

  // logind's idle hint, when the desktop keeps it: a hint that was never set
  // (false, set at time 0) says nothing.
  std::optional<double> logind_idle() {
    BusRef bus(system_.get());
    if (!bus.bus) return std::nullopt;
    auto path = session_path(bus.bus);
    if (path.empty()) return std::nullopt;
    auto idle = bool_property(bus.bus, path, "IdleHint");
    if (!idle) return std::nullopt;
    GVariant* v = property(bus.bus, path, "IdleSinceHint");
    if (!v) return std::nullopt;
    std::optional<guint64> since;
    // g_variant_get_uint64 requires exactly this type, so the type is checked first and anything
    // else counts as no answer.
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT64)) since = g_variant_get_uint64(v);
    g_variant_unref(v);
    if (!since) return std::nullopt;
    if (!*idle) {
      if (*since == 0) return std::nullopt;
      return 0.0;
    }
    // Both times are wall-clock microseconds: a hint set at 1,000,000 and read at 61,000,000 gives
    // 60 seconds.
    double now_us = static_cast<double>(g_get_real_time());
    return (now_us - static_cast<double>(*since)) / 1e6;
  }

  // Takes over the reference to `v`, which may be null, and answers an empty path for null. The
  // string read with &o is borrowed from `v`, so it is copied before the unref.
  static std::string object_path(GVariant* v) {
    std::string path;
    if (!v) return path;
    const char* p = nullptr;
    g_variant_get(v, "(&o)", &p);
    if (p) path = p;
    g_variant_unref(v);
    return path;
  }

  // Goes from the most specific source to the least: the session of this process, the one named by
  // XDG_SESSION_ID, then logind's own choice. An empty path means that none was found.
  static std::string session_path(GDBusConnection* bus) {
    auto path = object_path(call(bus, kLogin1, kLogin1Path, kManagerIface, "GetSessionByPID",
                                 g_variant_new("(u)", static_cast<guint32>(getpid())), G_VARIANT_TYPE("(o)")));
    if (!path.empty()) return path;
    const char* id = std::getenv("XDG_SESSION_ID");
    if (id && *id) {
      path = object_path(call(bus, kLogin1, kLogin1Path, kManagerIface, "GetSession", g_variant_new("(s)", id),
                              G_VARIANT_TYPE("(o)")));
      if (!path.empty()) return path;
    }
    // Started outside any session (a service, a terminal elsewhere): the
    // user's graphical session.
    return object_path(call(bus, kLogin1, kLogin1Path, kManagerIface, "GetSession", g_variant_new("(s)", "auto"),
                            G_VARIANT_TYPE("(o)")));
  }

  // Get wraps its result in a variant. The inner value comes with a reference of its own, so the
  // wrapper can be released first; the caller must unref what it gets.
  static GVariant* property(GDBusConnection* bus, const std::string& path, const char* name) {
    GVariant* v = call(bus, kLogin1, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", kSessionIface, name), G_VARIANT_TYPE("(v)"));
    if (!v) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(v, "(v)", &inner);
    g_variant_unref(v);
    return inner;
  }

  // A property of another type counts as absent, the same as a failed call.
  static std::optional<bool> bool_property(GDBusConnection* bus, const std::string& path, const char* name) {
    GVariant* v = property(bus, path, name);
    if (!v) return std::nullopt;
    std::optional<bool> out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(v) != FALSE;
    g_variant_unref(v);
    return out;
  }

  std::optional<double> x_idle_seconds() {
    // The display is opened on first use and kept until the destructor. A failed open leaves
    // display_ null and is tried again on the next call, while a missing extension is remembered
    // in has_xss_.
    std::lock_guard lock(x_mutex_);
    if (!display_) {
      const char* name = std::getenv("DISPLAY");
      if (!name || !*name) return std::nullopt;
      display_ = XOpenDisplay(nullptr);
      if (!display_) return std::nullopt;
      int event_base, error_base;
      has_xss_ = XScreenSaverQueryExtension(display_, &event_base, &error_base);
    }
    if (!has_xss_) return std::nullopt;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) return std::nullopt;
    std::optional<double> out;
    if (XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info)) {
      out = static_cast<double>(info->idle) / 1000.0;
    }
    XFree(info);
    return out;
  }

  Bus system_{G_BUS_TYPE_SYSTEM};
  Bus session_bus_{G_BUS_TYPE_SESSION};
  std::function<std::optional<double>()> x_idle_;
  std::mutex x_mutex_;
  Display* display_ = nullptr;
  bool has_xss_ = false;
};

}  // namespace

std::unique_ptr<SessionStateProvider> system_session_state(std::function<std::optional<double>()> x_idle) {
  return std::make_unique<LogindSession>(std::move(x_idle));
}

}  // namespace app
