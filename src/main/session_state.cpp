// Session state on Linux: logind over the system bus for the screen lock and
// the console, XScreenSaver for input idleness (logind's idle hint when no X
// display answers).
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "main/autolock.hpp"

namespace app {

namespace {

constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kSessionIface = "org.freedesktop.login1.Session";

GVariant* call(GDBusConnection* bus, const char* path, const char* iface, const char* method,
               GVariant* params, const GVariantType* reply) {
  GError* err = nullptr;
  GVariant* v = g_dbus_connection_call_sync(bus, kLogin1, path, iface, method, params, reply,
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  if (err) g_error_free(err);
  return v;
}

class LogindSession final : public SessionStateProvider {
 public:
  ~LogindSession() override {
    if (bus_) g_object_unref(bus_);
    if (display_) XCloseDisplay(display_);
  }

  std::optional<SessionInfo> session() override {
    GDBusConnection* bus = system_bus();
    if (!bus) return std::nullopt;
    auto path = session_path(bus);
    if (path.empty()) return std::nullopt;
    SessionInfo info;
    info.screen_locked = bool_property(bus, path, "LockedHint");
    info.on_console = bool_property(bus, path, "Active");
    if (!info.screen_locked && !info.on_console) return std::nullopt;
    return info;
  }

  double idle_seconds() override {
    if (auto x = x_idle_seconds()) return *x;
    GDBusConnection* bus = system_bus();
    if (!bus) return std::numeric_limits<double>::quiet_NaN();
    auto path = session_path(bus);
    if (path.empty()) return std::numeric_limits<double>::quiet_NaN();
    auto idle = bool_property(bus, path, "IdleHint");
    if (!idle) return std::numeric_limits<double>::quiet_NaN();
    if (!*idle) return 0;
    GVariant* v = property(bus, path, "IdleSinceHint");
    if (!v) return std::numeric_limits<double>::quiet_NaN();
    double out = std::numeric_limits<double>::quiet_NaN();
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT64)) {
      double since_us = static_cast<double>(g_variant_get_uint64(v));
      double now_us = static_cast<double>(g_get_real_time());
      out = (now_us - since_us) / 1e6;
    }
    g_variant_unref(v);
    return out;
  }

 private:
  // The shared system bus connection, held from first use; made again when
  // it was closed.
  GDBusConnection* system_bus() {
    std::lock_guard lock(mutex_);
    if (bus_ && g_dbus_connection_is_closed(bus_)) {
      g_object_unref(bus_);
      bus_ = nullptr;
    }
    if (!bus_) {
      GError* err = nullptr;
      bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
      if (err) g_error_free(err);
    }
    return bus_;
  }

  static std::string session_path(GDBusConnection* bus) {
    std::string path;
    GVariant* v = call(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                       "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(getpid())),
                       G_VARIANT_TYPE("(o)"));
    if (!v) {
      const char* id = std::getenv("XDG_SESSION_ID");
      if (id && *id) {
        v = call(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSession",
                 g_variant_new("(s)", id), G_VARIANT_TYPE("(o)"));
      }
    }
    if (v) {
      const char* p = nullptr;
      g_variant_get(v, "(&o)", &p);
      if (p) path = p;
      g_variant_unref(v);
    }
    return path;
  }

  static GVariant* property(GDBusConnection* bus, const std::string& path, const char* name) {
    GVariant* v = call(bus, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", kSessionIface, name), G_VARIANT_TYPE("(v)"));
    if (!v) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(v, "(v)", &inner);
    g_variant_unref(v);
    return inner;
  }

  static std::optional<bool> bool_property(GDBusConnection* bus, const std::string& path,
                                           const char* name) {
    GVariant* v = property(bus, path, name);
    if (!v) return std::nullopt;
    std::optional<bool> out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(v) != FALSE;
    g_variant_unref(v);
    return out;
  }

  std::optional<double> x_idle_seconds() {
    std::lock_guard lock(mutex_);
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

  std::mutex mutex_;
  GDBusConnection* bus_ = nullptr;
  Display* display_ = nullptr;
  bool has_xss_ = false;
};

}  // namespace

std::unique_ptr<SessionStateProvider> system_session_state() { return std::make_unique<LogindSession>(); }

}  // namespace app
