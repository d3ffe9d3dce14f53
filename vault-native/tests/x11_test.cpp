// The clipboard, front window and paste on a private Xvfb display, checked
// from outside with xclip and with this test acting as window manager.
#include <gtest/gtest.h>
// X11 after the test framework: Xlib defines None and Status as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "test_session.hpp"
#include "vault_native/backends.hpp"
#include "vault_native/clipboard.hpp"

namespace x11_test {

using namespace vault_native;

namespace {

struct Output {
  std::string text;
  // Stays -1 when the command could not be started. Otherwise it is the wait status from pclose,
  // so the tests only compare it with 0.
  int status = -1;
};

Output run(const std::string& command) {
  Output out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[256];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.text.append(buf, n);
  out.status = pclose(pipe);
  return out;
}

// Without a target xclip asks for its default text form. When nobody owns the clipboard xclip
// fails, so a status other than 0 tells a cleared clipboard from one that serves an empty text.
Output clipboard(const std::string& target = {}) {
  return run("xclip -selection clipboard -o" + (target.empty() ? "" : " -t '" + target + "'") + " 2>/dev/null");
}

// Another program copies: xclip keeps serving the text in the background
// until something else takes the clipboard or the display goes away. Its
// background half takes the clipboard only after the command has returned,
// so wait until the text is served.
void other_program_copies(const std::string& text) {
  // The text is put between single quotes, so it must not contain one. Output goes to /dev/null
  // because the xclip left in the background would otherwise hold the pipe open, and run() would
  // read until that xclip ended.
  ASSERT_EQ(run("printf '%s' '" + text + "' | xclip -selection clipboard -i >/dev/null 2>&1").status, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string served = clipboard().text;
  while (served != text && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    served = clipboard().text;
  }
  ASSERT_EQ(served, text);
}

// A clipboard manager: told of every new owner (XFixes), it asks that owner
// for its targets at once, as a real one does before storing an entry.
class Watcher {
 public:
  // When a step fails the constructor returns before it starts the thread, and ready() is then
  // false.
  explicit Watcher(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(dpy_, &event_base, &error_base)) return;
    // The server assigns extension event numbers at run time, so the type to compare with is the
    // base plus the offset.
    notify_ = event_base + XFixesSelectionNotify;
    // Never mapped. It only serves as the requestor that the clipboard's owner sends its answer
    // to.
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    property_ = XInternAtom(dpy_, "WATCHER_TARGETS", False);
    XFixesSelectSelectionInput(dpy_, DefaultRootWindow(dpy_), clipboard_, XFixesSetSelectionOwnerNotifyMask);
    // Makes sure that the server has handled the subscription before the constructor returns, so
    // the first copy of a test is not missed. After this line the connection belongs to the thread
    // until it has been joined.
    XSync(dpy_, False);
    thread_ = std::thread([this] { loop(); });
  }
  ~Watcher() {
    // The thread sees the flag within about 20 ms, the poll timeout in next(). It has to be joined
    // before the display is closed, because it uses that connection.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ready() const { return thread_.joinable(); }

  // The targets each owner offered, one list (empty when it answered none)
  // per change of owner to someone.
  std::vector<std::vector<std::string>> seen() {
    // Hands out a copy made under the lock, so the caller can read it while the thread goes on
    // adding.
    std::lock_guard lock(mutex_);
    return seen_;
  }
  bool wait_for(std::size_t owners) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (seen().size() >= owners) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  // Returns the first event that `wanted` accepts and drops the others, false once the watcher is
  // stopping. A change of owner that arrives while loop() waits for an answer is therefore lost,
  // so a test has to wait for each copy to be recorded before it makes the next.
  bool next(XEvent& event, const std::function<bool(const XEvent&)>& wanted) {
    while (!stop_) {
      // Empties Xlib's own queue first. Events already read from the socket would not wake the
      // poll below.
      while (XPending(dpy_) > 0) {
        XNextEvent(dpy_, &event);
        if (wanted(event)) return true;
      }
      pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&fd, 1, 20);
    }
    return false;
  }

  void loop() {
    XEvent event;
    while (next(event, [&](const XEvent& e) { return e.type == notify_; })) {
      const auto& change = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      // The clipboard was cleared. There is no one to ask, and the change is not recorded.
      if (change.owner == None) continue;
      XConvertSelection(dpy_, clipboard_, targets_, property_, win_, change.selection_timestamp);
      XFlush(dpy_);
      std::vector<std::string> offered;
      XEvent reply;
      // A property of None means that the owner refused the request. The list then stays empty but
      // is still recorded.
      if (next(reply, [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == win_; }) &&
          reply.xselection.property != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // True deletes the property once it is fully read, so an old answer cannot be taken for
        // the next one.
        if (XGetWindowProperty(dpy_, win_, property_, 0, 1024, True, XA_ATOM, &type, &format, &count, &after,
                               &data) == Success &&
            data != nullptr) {
          // Xlib returns 32-bit property items as an array of long, the size of Atom, so the cast
          // also holds where long has 64 bits.
          const auto* atoms = reinterpret_cast<const Atom*>(data);
          for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(dpy_, atoms[i]);
            offered.emplace_back(name);
            XFree(name);
          }
          XFree(data);
        }
      }
      // Locked only after the X requests are done, so seen() never waits for the server.
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(offered));
    }
  }

  Display* dpy_;
  int notify_ = 0;
  Window win_ = None;
  Atom clipboard_ = None, targets_ = None, property_ = None;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> seen_;
};

bool offers_hint(const std::vector<std::string>& targets) {
  return std::find(targets.begin(), targets.end(), "x-kde-passwordManagerHint") != targets.end();
}

// Every test gets its own connection `wm`, through which it plays both the window manager and the
// other applications. The Xvfb display is shared by the suite, so whatever a test leaves on the
// root window would be seen by the next one.
class X11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session = test_support::TestSession::start(error); }
  static void TearDownTestSuite() { session.reset(); }

  void SetUp() override {
    ASSERT_TRUE(session) << error;
    // Opening a connection now and then fails for a moment while other test
    // programs start and stop their own X servers: try again for a while.
    std::shared_ptr<Pasteboard> pb;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      // Each of the two is retried only while it is missing. After 20 seconds the loop gives up
      // and the assertions below report which one failed.
      if (!pb) pb = backends::x11_pasteboard(session->display());
      if (!wm) wm = XOpenDisplay(session->display().c_str());
      if ((pb && wm) || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(pb);
    ASSERT_TRUE(wm);
    old_pb = set_pasteboard(pb);
    old_ws = set_workspace(backends::x11_workspace(session->display()));
    root = DefaultRootWindow(wm);
  }
  void TearDown() override {
    for (Window w : windows) XDestroyWindow(wm, w);
    if (wm) {
      // Properties of the root window stay on the server after the connection closes, so they are
      // deleted here.
      XDeleteProperty(wm, root, atom("_NET_ACTIVE_WINDOW"));
      XDeleteProperty(wm, root, atom("_NET_CLIENT_LIST"));
      XCloseDisplay(wm);
    }
    set_pasteboard(old_pb);
    set_workspace(old_ws);
  }

  Atom atom(const char* name) { return XInternAtom(wm, name, False); }

  // A null instance gives a window without a class and a null title one without a name, for
  // testing the fallbacks.
  Window make_window(const char* instance, const char* klass, const char* title) {
    Window w = XCreateSimpleWindow(wm, root, 0, 0, 200, 100, 0, 0, 0);
    if (instance != nullptr) {
      XClassHint hint{const_cast<char*>(instance), const_cast<char*>(klass)};
      XSetClassHint(wm, w, &hint);
    }
    if (title != nullptr) {
      XChangeProperty(wm, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(title), static_cast<int>(std::strlen(title)));
    }
    XSelectInput(wm, w, StructureNotifyMask | KeyPressMask);
    XMapWindow(wm, w);
    XEvent e;
    // Waits until the window is really mapped. Giving the input focus to a window that is not
    // viewable is an X error.
    do XWindowEvent(wm, w, StructureNotifyMask, &e);
    while (e.type != MapNotify);
    windows.push_back(w);
    return w;
  }

  void set_windows(std::vector<Window> list, Window active) {
    // Format 32 data is handed to Xlib as an array of long, even where long has 64 bits.
    std::vector<long> items(list.begin(), list.end());
    XChangeProperty(wm, root, atom("_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
    const long a = static_cast<long>(active);
    XChangeProperty(wm, root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&a), 1);
    // The backend reads these properties over another connection, so they must have reached the
    // server first.
    XSync(wm, False);
  }

  // Waits for an event of this connection that satisfies `wanted`.
  bool wait_event(const std::function<bool(const XEvent&)>& wanted, XEvent& out, int ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      // Events that do not match are thrown away, so waits must be written in the order in which
      // the events arrive.
      while (XPending(wm) > 0) {
        XNextEvent(wm, &out);
        if (wanted(out)) return true;
      }
      // The timeout covers the whole wait: other events wake the poll but do not extend it.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{ConnectionNumber(wm), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

  static inline std::unique_ptr<test_support::TestSession> session;
  static inline std::string error;
  std::shared_ptr<Pasteboard> old_pb;
  std::shared_ptr<Workspace> old_ws;
  Display* wm = nullptr;
  Window root = None;
  std::vector<Window> windows;
};

}  // namespace

TEST_F(X11Test, ConcealedCopyIsServedWithThePasswordHint) {
  // Holds characters of two and three bytes in UTF-8, so a conversion on the way would change the
  // text.
  const std::string secret = "p\xC3\xA4ss w\xC3\xB6rd \xE2\x9C\x93";
  auto count = platform::clipboard_copy_concealed(secret);
  ASSERT_TRUE(count);
  EXPECT_EQ(clipboard().text, secret);
  EXPECT_EQ(clipboard("text/plain;charset=utf-8").text, secret);
  const std::string targets = clipboard("TARGETS").text;
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_NE(targets.find("x-kde-passwordManagerHint"), std::string::npos) << targets;
  EXPECT_EQ(clipboard("x-kde-passwordManagerHint").text, "secret");
  // The number returned by the copy stays the current one until somebody copies again.
  EXPECT_EQ(pasteboard()->change_count(), *count);
}

// Checks the moment of taking over the clipboard: whoever asks right after the change of owner
// must already find the hint among the targets.
TEST_F(X11Test, AWatcherAskingAtOnceSeesTheHintOnEveryCopy) {
  Watcher watcher(session->display());
  ASSERT_TRUE(watcher.ready());
  constexpr std::size_t kCopies = 40;
  for (std::size_t i = 0; i < kCopies; ++i) {
    ASSERT_TRUE(platform::clipboard_copy_concealed("secret-" + std::to_string(i)));
    // Waiting after each copy keeps the watcher from dropping a change while it is busy with the
    // one before.
    ASSERT_TRUE(watcher.wait_for(i + 1)) << "copy " << i;
  }
  const auto seen = watcher.seen();
  // Exact, so a copy that changed the owner twice would fail here too.
  ASSERT_EQ(seen.size(), kCopies);
  std::size_t without = 0;
  for (const auto& targets : seen) without += offers_hint(targets) ? 0 : 1;
  EXPECT_EQ(without, 0u) << "copies offered without the hint";
}

TEST_F(X11Test, ClearOnlyWhenNothingNewerWasCopied) {
  auto first = platform::clipboard_copy_concealed("one");
  ASSERT_TRUE(first);
  platform::clipboard_clear_if_unchanged(*first);
  const Output cleared = clipboard();
  // The status shows that the clipboard has no owner, which an empty text alone would not prove.
  EXPECT_NE(cleared.status, 0);
  EXPECT_EQ(cleared.text, "");

  auto second = platform::clipboard_copy_concealed("two");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  other_program_copies("mine");
  // A copy by another program also moves the count, and that is what makes the number from "two"
  // stale.
  EXPECT_NE(pasteboard()->change_count(), *second);
  platform::clipboard_clear_if_unchanged(*second);
  EXPECT_EQ(clipboard().text, "mine");

  // A copy of our own replaces the other program's, and a stale count is ignored.
  auto third = platform::clipboard_copy_concealed("three");
  ASSERT_TRUE(third);
  platform::clipboard_clear_if_unchanged(*second);
  EXPECT_EQ(clipboard().text, "three");
  const std::string targets = clipboard("TARGETS").text;
  EXPECT_NE(targets.find("x-kde-passwordManagerHint"), std::string::npos);
}

TEST_F(X11Test, FrontWindowAndActivation) {
  const Window browser = make_window("navigator", "Firefox", "Start Page");
  // Has no class, so its title must stand in as the name, with an empty second field.
  const Window notes = make_window(nullptr, nullptr, "Notes \xE2\x9C\x8E");
  set_windows({browser, notes}, browser);
  EXPECT_EQ(platform::frontmost_app(), (App{"navigator", "Firefox"}));
  set_windows({browser, notes}, notes);
  EXPECT_EQ(platform::frontmost_app(), (App{"Notes \xE2\x9C\x8E", ""}));

  // This test is the window manager: activation requests come to it.
  XSelectInput(wm, root, SubstructureRedirectMask);
  XSync(wm, False);
  // The name is matched without regard to case and surrounding spaces.
  auto app = platform::activate_app("  FIREFOX ");
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_EQ(*app, (App{"navigator", "Firefox"}));
  XEvent e;
  const Atom active = atom("_NET_ACTIVE_WINDOW");
  // The call above returned before this thread read the message, so activation does not wait for
  // the window manager to act.
  ASSERT_TRUE(wait_event([&](const XEvent& ev) { return ev.type == ClientMessage && ev.xclient.message_type == active; }, e));
  EXPECT_EQ(e.xclient.window, browser);
  // In the window manager convention (EWMH) the first value says where the request came from, and
  // 2 stands for a direct action of the user.
  EXPECT_EQ(e.xclient.data.l[0], 2);

  auto missing = platform::activate_app("Mail");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "\"Mail\" is not running");

  XDeleteProperty(wm, root, active);
  XSync(wm, False);
  EXPECT_EQ(platform::frontmost_app(), std::nullopt);
}

TEST_F(X11Test, PasteTypesIntoTheFrontWindowAndRestoresTheClipboard) {
  const Window editor = make_window("editor", "Org.Example.Editor", "Draft");
  set_windows({editor}, editor);
  // No window manager hands out the focus here, and typed keys go to the window that has it.
  XSetInputFocus(wm, editor, RevertToParent, CurrentTime);
  XSync(wm, False);
  other_program_copies("former");

  // Runs on another thread because this one has to receive the key press and look at the clipboard
  // while the paste is still under way.
  auto paste = std::async(std::launch::async, [] { return platform::paste_into_frontmost("s3cret"); });
  const KeyCode v = XKeysymToKeycode(wm, XK_v);
  XEvent e;
  ASSERT_TRUE(wait_event([&](const XEvent& ev) { return ev.type == KeyPress && ev.xkey.keycode == v; }, e));
  EXPECT_EQ(e.xkey.window, editor);
  EXPECT_TRUE(e.xkey.state & ControlMask);
  // What the window would paste now is the secret.
  EXPECT_EQ(clipboard().text, "s3cret");
  auto result = paste.get();
  ASSERT_TRUE(result) << result.error().text();
  // Read only after the paste has returned, because the former text is put back after the
  // keystroke.
  EXPECT_EQ(clipboard().text, "former");
  EXPECT_EQ(clipboard("TARGETS").text.find("x-kde-passwordManagerHint"), std::string::npos);
}

// Our own concealed copy is never put back in the clear after a paste.
TEST_F(X11Test, OwnConcealedCopyIsNotRestoredAfterAPaste) {
  const Window editor = make_window("editor", "Org.Example.Editor", "Draft");
  set_windows({editor}, editor);
  XSetInputFocus(wm, editor, RevertToParent, CurrentTime);
  XSync(wm, False);

  ASSERT_TRUE(platform::clipboard_copy_concealed("COPIED-Bank-Secret"));
  // Called directly this time: only the clipboard's final state matters, so nobody has to watch
  // the key press.
  auto pasted = platform::paste_into_frontmost("s3cret");
  ASSERT_TRUE(pasted) << pasted.error().text();
  Output after = clipboard();
  // No owner is left, so neither the earlier copy nor the pasted text can be read any more.
  EXPECT_NE(after.status, 0) << after.text;
  EXPECT_EQ(after.text, "");
}

}  // namespace x11_test
