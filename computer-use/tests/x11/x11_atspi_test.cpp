// The focused element over the accessibility bus, under Xvfb, openbox and a
// private session bus (run by run_under_x.sh inside dbus-run-session): a GTK
// password entry is "secure", so typing and pasting into it are refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "computer_use/actions.hpp"
#include "computer_use/errors.hpp"
#include "computer_use/state.hpp"
#include "computer_use/x11_platform.hpp"

namespace x11_atspi_test {

namespace fs = std::filesystem;
using namespace computer_use;
using namespace std::chrono_literals;

namespace {

// One platform serves both tests. It is made on first use and kept until the process ends.
Platform& platform() {
  static std::unique_ptr<Platform> p = make_x11_platform();
  return *p;
}

// Polls every 50 ms. The call after the deadline lets a condition that came true during the last
// sleep still count. Since f may run many times, it has to bear being repeated.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 20000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// A file that does not exist yet reads as an empty string, so a test can poll a log before its
// writer has created it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The GTK entry window, with the accessibility bridge on.
class EntryApp {
 public:
  explicit EntryApp(const std::string& focus) {
    log_ = fs::temp_directory_path() / ("cu-atspi-" + std::to_string(getpid()) + "-" + focus + ".log");
    // The entry program appends to its log, so a "ready" left by an earlier run would end the wait
    // too soon.
    fs::remove(log_);
    pid_ = fork();
    if (pid_ == 0) {
      // With this variable set, GTK would not load its accessibility bridge and the entry would
      // not appear on the bus.
      unsetenv("NO_AT_BRIDGE");
      execl(GTK_ENTRY_PATH, GTK_ENTRY_PATH, "--focus", focus.c_str(), "--log", log_.c_str(), nullptr);
      // Reached only when execl fails; _exit leaves without running the test program's own exit
      // handlers in the child.
      _exit(127);
    }
  }
  ~EntryApp() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    fs::remove(log_);
  }
  int pid() const { return pid_; }
  std::string log() const { return slurp(log_); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

// Returns the last focused value seen, also when the time runs out, so callers must still check
// it. A context without "focused" gives null, which is why the predicates test is_object() before
// they look inside.
Json focused_when(const std::function<bool(const Json&)>& ok) {
  Json f;
  eventually([&] {
    Json ctx = platform().context();
    f = ctx.value("focused", Json());
    return ok(f);
  });
  return f;
}

// Gives the message of the ActionError, or an empty string when the action went through. Other
// exceptions pass on and fail the test.
std::string refusal(Actions& a, const Json& req) {
  try {
    a.perform(req);
  } catch (const ActionError& e) {
    return e.message();
  }
  return "";
}

}  // namespace

TEST(X11Atspi, PasswordEntryIsSecureAndRefusesTypingAndPasting) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside dbus-run-session";
  EntryApp app("password");
  ASSERT_TRUE(eventually([&] { return app.log().find("ready") != std::string::npos; })) << app.log();
  // "entrytest" is the program name that the entry window's process gives itself.
  platform().activate("entrytest");
  ASSERT_TRUE(eventually([&] { return platform().frontmost() && platform().frontmost()->pid == app.pid(); }));
  // Waits for the secure flag and not just for the window, since the focus may reach the
  // accessibility bus later than the window manager.
  Json f = focused_when([](const Json& j) { return j.is_object() && j.value("secure", false); });
  ASSERT_TRUE(f.is_object()) << platform().context().dump();
  EXPECT_EQ(f["role"], "password text");
  EXPECT_EQ(f["secure"], true);
  EXPECT_FALSE(f.contains("value"));
  std::string name = platform().context()["frontmost"]["app"];

  HelperState s;
  // A new HelperState starts at off, so the cap must be raised before a control action can be
  // tried.
  s.set_cap(Level::control);
  Actions a(s, platform());
  ASSERT_TRUE(eventually([&] { return platform().seconds_since_input() > 1.6; }, 5000ms));
  EXPECT_EQ(refusal(a, {{"action", "type"}, {"text", "hunter2"}, {"level", "control"}}),
            "secure_field:" + name);
  EXPECT_EQ(refusal(a, {{"action", "paste"}, {"text", "hunter2"}, {"level", "control"}}),
            "secure_field:" + name);
  // Something that must not happen cannot be polled for, so a wrongly typed key gets this long to
  // show up in the log.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app.log().find("changed"), std::string::npos) << app.log();
  // With the person's leave the text goes in, and the result says where.
  Json typed = a.perform({{"action", "type"}, {"text", "abc"}, {"level", "control"}, {"allowSecureField", true}});
  EXPECT_EQ(typed["typed"], 3);
  EXPECT_EQ(typed["secureField"], true);
  // The entry logs its length after each change, so shorter lengths may come first; only reaching
  // 3, for "abc", matters.
  EXPECT_TRUE(eventually([&] { return app.log().find("changed 3") != std::string::npos; })) << app.log();
}

TEST(X11Atspi, PlainEntryIsNotSecure) {
  EntryApp app("plain");
  ASSERT_TRUE(eventually([&] { return app.log().find("ready") != std::string::npos; })) << app.log();
  platform().activate("entrytest");
  ASSERT_TRUE(eventually([&] { return platform().frontmost() && platform().frontmost()->pid == app.pid(); }));
  // Waits only for a role, so that "secure" is checked below as found and not waited for.
  Json f = focused_when([](const Json& j) { return j.is_object() && j.contains("role"); });
  ASSERT_TRUE(f.is_object()) << platform().context().dump();
  EXPECT_EQ(f["role"], "text");
  EXPECT_EQ(f["secure"], false);
  EXPECT_EQ(f.value("placeholder", ""), "User name");
}

// GTK, GLib, D-Bus and libatspi keep their one-time allocations to the end.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its plain C name, hence the extern "C". Each entry
  // hides leaks whose stack passes through a matching library.
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libX11.so\nleak:libharfbuzz.so\nleak:libatk\nleak:libgdk_pixbuf\nleak:libepoxy.so\n"
         "leak:libatspi.so\nleak:libdbus-1.so\n";
}

}  // namespace x11_atspi_test
