// The logind back end of the session state against a stand-in login1 service
// and desktop idle monitor on a private bus (serving as both the system and the
// session bus): screen lock, console, how the session is found, where idle
// time is read from, and an unreadable session.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "main/autolock.hpp"

namespace session_state_test {

namespace {

// Starts a private dbus-daemon and answers logind and idle monitor calls on it, so the session
// state provider can be asked over real D-Bus without a desktop. FakeLogind::start() launches the
// daemon, learns its address and runs serve() on a thread, which registers the objects and then
// turns a GLib loop. The test thread changes the fake's answers and the environment between calls
// and checks what the provider makes of them. The steps build on each other: an answer, variable
// or bus name set in one step stays in force until a later one changes it.
const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.login1.Session">
    <property name="LockedHint" type="b" access="read"/>
    <property name="Active" type="b" access="read"/>
    <property name="IdleHint" type="b" access="read"/>
    <property name="IdleSinceHint" type="t" access="read"/>
  </interface>
  <interface name="org.gnome.Mutter.IdleMonitor">
    <method name="GetIdletime"><arg type="t" direction="out"/></method>
  </interface>
</node>)XML";

// The answers are atomic because the test thread writes them while the serving thread reads them;
// the list of names has its own mutex. The pointers are set by serve() before ready turns true,
// and start() waits for that.
struct FakeLogind {
  // With refuse set, looking a session up by process fails. auto_session decides whether the name
  // "auto" finds one.
  std::atomic<bool> locked{false}, active{true}, idle{false}, refuse{false}, auto_session{true};
  std::atomic<guint64> idle_since{0}, monitor_ms{0};
  std::mutex asked_mutex;
  std::vector<std::string> asked;  // GetSession names
  GDBusConnection* conn = nullptr;
  // Stays negative until a daemon is running. The destructor checks for that, because kill() with
  // -1 would signal every process the user may signal.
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
      // The daemon prints its address to descriptor 1, which now leads into the pipe.
      dup2(out[1], 1);
      close(out[0]);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      // Leaves without the exit handlers and buffered output that the child copied from the test
      // program.
      _exit(127);
    }
    // The parent's write end must be closed, or the read below would never see end of file when
    // the daemon fails to start.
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
    // Must come before the objects are registered: GDBus delivers their calls to the context that
    // is the thread's default at registration, and this is the one the loop runs.
    g_main_context_push_thread_default(context);
    loop = g_main_loop_new(context, FALSE);
    GError* err = nullptr;
    // A connection of its own rather than the shared bus connection, so the fake service and the
    // provider do not sit on the same one.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!bus) {
      ADD_FAILURE() << (err ? err->message : "no bus");
      // Set on failure too, otherwise start() would wait forever.
      ready = true;
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable manager_vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* inv, gpointer data) {
          auto* self = static_cast<FakeLogind*>(data);
          const char* session = "/org/freedesktop/login1/session/_31";
          if (std::string(g_dbus_method_invocation_get_method_name(inv)) == "GetSession") {
            // The format borrows the string from the call's parameters. It is copied before the
            // reply, which gives up the invocation and its parameters.
            const char* name = nullptr;
            g_variant_get(g_dbus_method_invocation_get_parameters(inv), "(&s)", &name);
            std::string n = name ? name : "";
            {
              // Recorded before the lookup is decided, so names that find nothing are listed too
              // and the test can check the order tried.
              std::lock_guard lock(self->asked_mutex);
              self->asked.push_back(n);
            }
            // "c7" is always found and "auto" only while auto_session is set; other names, such as
            // "c9", get an error.
            if ((n == "auto" && self->auto_session) || n == "c7") {
              g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", session));
            } else {
              g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.login1.NoSuchSession", "none");
            }
          } else if (self->refuse) {
            g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.login1.NoSessionForPID", "none");
          } else {
            g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", session));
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
          // Only IdleSinceHint is left here, as GDBus asks only for properties declared in the
          // XML. It is wall-clock time in microseconds.
          return g_variant_new_uint64(self->idle_since);
        },
        nullptr, {}};
    // The index follows the order of interfaces in the XML: 0 manager, 1 session, 2 idle monitor.
    // Reordering the XML would attach the wrong handlers.
    g_dbus_connection_register_object(bus, "/org/freedesktop/login1", info->interfaces[0], &manager_vtable, this,
                                      nullptr, nullptr);
    g_dbus_connection_register_object(bus, "/org/freedesktop/login1/session/_31", info->interfaces[1],
                                      &session_vtable, this, nullptr, nullptr);
    static const GDBusInterfaceVTable monitor_vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* inv, gpointer data) {
          auto* self = static_cast<FakeLogind*>(data);
          g_dbus_method_invocation_return_value(inv, g_variant_new("(t)", static_cast<guint64>(self->monitor_ms)));
        },
        nullptr, nullptr, {}};
    // The object exists from the start, but calls addressed to the monitor's bus name fail until
    // own() claims that name.
    g_dbus_connection_register_object(bus, "/org/gnome/Mutter/IdleMonitor/Core", info->interfaces[2],
                                      &monitor_vtable, this, nullptr, nullptr);
    conn = bus;
    // The name is requested only after the objects are registered, so a caller that can reach the
    // service also finds them.
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    ready = true;
    // Blocks until the destructor quits the loop; the clean-up below then runs on this same
    // thread.
    g_main_loop_run(loop);
    g_dbus_node_info_unref(info);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context);
  }

  // Takes a well-known name on the bus (the desktop's idle monitor).
  void own(const char* name) {
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 0u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_TRUE(r);
    g_variant_unref(r);
  }
  // Hands over the names and empties the list, so each call returns only what was asked since the
  // one before.
  std::vector<std::string> asked_names() {
    std::lock_guard lock(asked_mutex);
    return std::exchange(asked, {});
  }

  ~FakeLogind() {
    if (loop) {
      // The quit runs as a callback on the serving thread's context, so it also works if that loop
      // is only just starting.
      g_main_context_invoke(context, [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      }, loop);
    }
    // The thread is joined first, so the connection is released before its daemon is stopped.
    // Waiting for the daemon then leaves no zombie process behind.
    if (thread.joinable()) thread.join();
    if (daemon > 0) {
      kill(daemon, SIGTERM);
      waitpid(daemon, nullptr, 0);
    }
  }
};

TEST(SessionState, LogindAnswersIdleSourcesAndUnreadableSession) {
  FakeLogind logind;
  logind.start();
  // Both buses must point at the private daemon before the provider makes its first connection, or
  // it would reach the machine's own.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", logind.address.c_str(), 1);
  unsetenv("XDG_SESSION_ID");
  unsetenv("WAYLAND_DISPLAY");
  setenv("XDG_SESSION_TYPE", "x11", 1);
  // The X server as XWayland would report it: no input for a long while.
  std::atomic<int> x_reads{0};
  auto provider = app::system_session_state([&]() -> std::optional<double> {
    ++x_reads;
    return 1000.0;
  });

  auto s = provider->session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->screen_locked, false);
  EXPECT_EQ(s->on_console, true);
  // The same provider has to report the new values, so it may not hold on to its first reading.
  logind.locked = true;
  logind.active = false;
  s = provider->session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->screen_locked, true);
  EXPECT_EQ(s->on_console, false);

  // A hint the desktop never set says nothing: XScreenSaver in an X session…
  EXPECT_EQ(provider->idle_seconds(), 1000.0);
  // …and nothing at all in a Wayland session, where X sees only its own windows.
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  // Cleared so that the zero below proves X was not asked at all, rather than asked and ignored.
  x_reads = 0;
  EXPECT_TRUE(std::isnan(provider->idle_seconds()));
  EXPECT_EQ(x_reads, 0);
  // logind's hint once the desktop keeps it, before X.
  logind.idle_since = static_cast<guint64>(g_get_real_time()) - 5ull * 1000000ull;
  EXPECT_EQ(provider->idle_seconds(), 0);
  logind.idle = true;
  // 1000 seconds back, in microseconds. The check allows a range because the clock runs on between
  // this line and the reading.
  logind.idle_since = static_cast<guint64>(g_get_real_time()) - 1000ull * 1000000ull;
  double idle = provider->idle_seconds();
  EXPECT_GE(idle, 999.0);
  EXPECT_LT(idle, 1100.0);
  // The desktop's idle monitor first of all.
  logind.monitor_ms = 3500;
  logind.own("org.gnome.Mutter.IdleMonitor");
  EXPECT_EQ(provider->idle_seconds(), 3.5);
  setenv("XDG_SESSION_TYPE", "x11", 1);
  EXPECT_EQ(provider->idle_seconds(), 3.5);
  // Still zero since the reset above, so even in an X session the monitor's answer keeps X from
  // being read.
  EXPECT_EQ(x_reads, 0);

  // Not found by process: XDG_SESSION_ID, else logind's "auto" session.
  logind.refuse = true;
  // Throws away names left from earlier steps, so the lists below hold only what each lookup
  // asked.
  logind.asked_names();
  EXPECT_TRUE(provider->session());
  EXPECT_EQ(logind.asked_names(), std::vector<std::string>{"auto"});
  setenv("XDG_SESSION_ID", "c7", 1);
  EXPECT_TRUE(provider->session());
  EXPECT_EQ(logind.asked_names(), std::vector<std::string>{"c7"});
  setenv("XDG_SESSION_ID", "c9", 1);
  EXPECT_TRUE(provider->session());
  // The unknown "c9" is tried first and "auto" after it, so a stale XDG_SESSION_ID does not end
  // the search.
  EXPECT_EQ(logind.asked_names(), (std::vector<std::string>{"c9", "auto"}));
  // No session at all.
  logind.auto_session = false;
  EXPECT_FALSE(provider->session());
  unsetenv("XDG_SESSION_ID");
}

}  // namespace

}  // namespace session_state_test
