// The logind back end of the session state against a stand-in login1 service
// on a private bus: screen lock, console, idle hint, and an unreadable session.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "main/autolock.hpp"

namespace {

const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.login1.Session">
    <property name="LockedHint" type="b" access="read"/>
    <property name="Active" type="b" access="read"/>
    <property name="IdleHint" type="b" access="read"/>
    <property name="IdleSinceHint" type="t" access="read"/>
  </interface>
</node>)XML";

struct FakeLogind {
  std::atomic<bool> locked{false}, active{true}, idle{false}, refuse{false};
  std::atomic<guint64> idle_since{0};
  pid_t daemon = -1;
  std::string address;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::atomic<bool> ready{false};

  void start() {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    daemon = fork();
    if (daemon == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      _exit(127);
    }
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    close(out[0]);
    ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
    thread = std::thread([this] { serve(); });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  void serve() {
    context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop = g_main_loop_new(context, FALSE);
    GError* err = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!bus) {
      ADD_FAILURE() << (err ? err->message : "no bus");
      ready = true;
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable manager_vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* inv, gpointer data) {
          auto* self = static_cast<FakeLogind*>(data);
          if (self->refuse) {
            g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.login1.NoSessionForPID", "none");
          } else {
            g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", "/org/freedesktop/login1/session/_31"));
          }
        },
        nullptr, nullptr, {}};
    static const GDBusInterfaceVTable session_vtable = {
        nullptr,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer data) -> GVariant* {
          auto* self = static_cast<FakeLogind*>(data);
          std::string n = name;
          if (n == "LockedHint") return g_variant_new_boolean(self->locked);
          if (n == "Active") return g_variant_new_boolean(self->active);
          if (n == "IdleHint") return g_variant_new_boolean(self->idle);
          return g_variant_new_uint64(self->idle_since);
        },
        nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/login1", info->interfaces[0], &manager_vtable, this,
                                      nullptr, nullptr);
    g_dbus_connection_register_object(bus, "/org/freedesktop/login1/session/_31", info->interfaces[1],
                                      &session_vtable, this, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    ready = true;
    g_main_loop_run(loop);
    g_dbus_node_info_unref(info);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context);
  }

  ~FakeLogind() {
    if (loop) {
      g_main_context_invoke(context, [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      }, loop);
    }
    if (thread.joinable()) thread.join();
    if (daemon > 0) {
      kill(daemon, SIGTERM);
      waitpid(daemon, nullptr, 0);
    }
  }
};

TEST(SessionState, LogindAnswersAndUnreadableSession) {
  FakeLogind logind;
  logind.start();
  setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address.c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("XDG_SESSION_ID");
  auto provider = app::system_session_state();

  auto s = provider->session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->screen_locked, false);
  EXPECT_EQ(s->on_console, true);
  logind.locked = true;
  logind.active = false;
  s = provider->session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->screen_locked, true);
  EXPECT_EQ(s->on_console, false);

  EXPECT_EQ(provider->idle_seconds(), 0);  // no X display: logind's idle hint
  logind.idle = true;
  logind.idle_since = static_cast<guint64>(g_get_real_time()) - 1000ull * 1000000ull;
  double idle = provider->idle_seconds();
  EXPECT_GE(idle, 999.0);
  EXPECT_LT(idle, 1100.0);

  logind.refuse = true;  // no session for this process
  EXPECT_FALSE(provider->session());
  EXPECT_TRUE(std::isnan(provider->idle_seconds()));
}

}  // namespace
