// Desktop services: the main window through a fake shell, the computer name,
// the timed clipboard clear (a fake pasteboard and a real X clipboard), and
// web links handed to xdg-open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../../vault-native/tests/test_session.hpp"
#include "vault/state/desktop.hpp"
#include "vault_native/backends.hpp"
#include "vault_native/clipboard.hpp"

namespace vault_desktop_test {

namespace {

using namespace vault;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records what the window code asks for. Built windows are remembered, so has_window answers true
// for their labels and a second open takes the path that brings the window forward.
struct FakeShell : state::WindowShell {
  std::vector<std::string> calls;
  std::vector<state::WindowSpec> built;
  bool fail_build = false;
  bool has_window(std::string_view label) override {
    for (auto& s : built)
      if (s.label == label) return true;
    return false;
  }
  // Fails on purpose: the test expects show and focus to follow all the same.
  std::expected<void, std::string> unminimize(std::string_view) override {
    calls.push_back("unminimize");
    return std::unexpected(std::string("not minimized"));  // ignored
  }
  std::expected<void, std::string> show(std::string_view) override {
    calls.push_back("show");
    return {};
  }
  std::expected<void, std::string> focus(std::string_view) override {
    calls.push_back("focus");
    return {};
  }
  std::expected<void, std::string> build(const state::WindowSpec& spec) override {
    // A failed build is not recorded, so has_window goes on answering false.
    if (fail_build) return std::unexpected(std::string("no display"));
    built.push_back(spec);
    return {};
  }
};

TEST(MainWindow, BuiltOnceThenBroughtForward) {
  ::unsetenv("TELVAR_PROFILE");
  FakeShell shell;
  ASSERT_TRUE(state::open_main_window(shell));
  ASSERT_EQ(shell.built.size(), 1u);
  const auto& s = shell.built[0];
  EXPECT_EQ(s.label, "vault");
  EXPECT_EQ(s.page, "index.html");
  EXPECT_EQ(s.title, "Telvar Vault");
  EXPECT_EQ(std::vector<std::uint32_t>({s.width, s.height, s.minWidth, s.minHeight}),
            std::vector<std::uint32_t>({920, 640, 720, 480}));
  ASSERT_TRUE(state::open_main_window(shell));
  EXPECT_EQ(shell.built.size(), 1u);
  // The list covers both opens, so exactly one trio shows that the first open built the window
  // without asking for any of these steps.
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"unminimize", "show", "focus"}));

  FakeShell broken;
  broken.fail_build = true;
  ::setenv("TELVAR_PROFILE", " work ", 1);
  // The shell's own error text follows the fixed opening words.
  EXPECT_EQ(state::open_main_window(broken).error(), "Could not open the Telvar Vault window: no display");
  FakeShell profiled;
  ASSERT_TRUE(state::open_main_window(profiled));
  // The blanks around the profile name are trimmed before it goes into the title; the escaped
  // bytes are a dash in UTF-8.
  EXPECT_EQ(profiled.built[0].title, "Telvar work \xE2\x80\x94 Telvar Vault");
  ::unsetenv("TELVAR_PROFILE");

  // Through the registered shell.
  auto registered = std::make_shared<FakeShell>();
  // The slot is shared by the whole process, so the former shell is kept and put back at the end.
  auto old = state::set_window_shell(registered);
  EXPECT_TRUE(state::open_main_window());
  EXPECT_EQ(registered->built.size(), 1u);
  state::set_window_shell(old);
}

TEST(ComputerName, TheLinuxChain) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/vault-machine-info-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  // Rewrites the one machine-info file and returns its path. The stream is a temporary that closes
  // at the end of its statement, so the text is on disk before the path is used.
  auto info = [&](const std::string& text) {
    std::ofstream(dir / "machine-info") << text;
    return (dir / "machine-info").string();
  };
  ::unsetenv("HOSTNAME");
  ::unsetenv("COMPUTERNAME");
  EXPECT_EQ(state::computer_name_from(info("A=1\nPRETTY_HOSTNAME=\"Ann's Laptop\"\n"), "host"), "Ann's Laptop");
  // Without quotes, a backslash escapes the blank after it.
  EXPECT_EQ(state::computer_name_from(info("PRETTY_HOSTNAME=Plain\\ Name\n"), "host"), "Plain Name");
  // A pretty name made of blanks counts as missing, so the host name is next, here trimmed of its
  // blanks and newline.
  EXPECT_EQ(state::computer_name_from(info("PRETTY_HOSTNAME='  '\n"), " box1 \n"), "box1");
  // With no file, no host name and neither variable set, the fixed text is the last resort.
  EXPECT_EQ(state::computer_name_from((dir / "absent").string(), std::nullopt), "This computer");
  ::setenv("HOSTNAME", " env-host", 1);
  // A blank host name is passed over too, and HOSTNAME comes next.
  EXPECT_EQ(state::computer_name_from((dir / "absent").string(), "  "), " env-host");  // not trimmed
  ::unsetenv("HOSTNAME");
  ::setenv("COMPUTERNAME", "win", 1);
  EXPECT_EQ(state::computer_name_from((dir / "absent").string(), std::nullopt), "win");
  ::unsetenv("COMPUTERNAME");
  // 150 characters (two bytes each) are cut to the first 100.
  std::string long_name;
  // This makes 300 bytes. The limit counts characters, so 100 of them are the first 200 bytes, and
  // the cut falls between two characters.
  for (int i = 0; i < 150; ++i) long_name += "\xC3\xA9";
  EXPECT_EQ(state::computer_name_from(info("PRETTY_HOSTNAME=" + long_name + "\n"), "h"), long_name.substr(0, 200));
  EXPECT_FALSE(state::computer_name().empty());
  fs::remove_all(dir);
}

TEST(TimedClear, DelayClamp) {
  // No value gives 30 seconds; a given one is held between 10 and 300, so 5 and -3 become 10, 299
  // stays and 1000 becomes 300.
  struct Case {
    std::optional<std::int64_t> in;
    std::uint32_t out;
  };
  for (auto c : std::vector<Case>{{std::nullopt, 30}, {5, 10}, {-3, 10}, {10, 10}, {11, 11}, {299, 299},
                                  {300, 300}, {1000, 300}}) {
    // The -999 appears only in a failure message, in place of a missing value.
    EXPECT_EQ(state::clear_delay_seconds(c.in), c.out) << (c.in ? *c.in : -999);
  }
}

// Counts change-count reads and clears.
struct FakePasteboard : vault_native::Pasteboard {
  // Guards the fields below, since the timed clear reaches the pasteboard from another thread
  // while the test waits.
  std::mutex m;
  std::condition_variable cv;
  std::int64_t count = 0;
  int reads = 0, clears = 0;
  std::string text;
  // Clearing raises the change count as well, as a new copy does, and wakes a waiting test.
  void clear_contents() override {
    std::lock_guard l(m);
    ++count;
    ++clears;
    text.clear();
    cv.notify_all();
  }
  // Any type raises the change count, but only the plain string type is kept as text.
  bool set_string(std::string_view type, std::string_view t) override {
    std::lock_guard l(m);
    ++count;
    if (type == vault_native::kPasteboardTypeString) text = t;
    return true;
  }
  std::optional<vault_core::SecureString> string_for_type(std::string_view) override {
    std::lock_guard l(m);
    return vault_core::SecureString(text);
  }
  // Counts the look itself and wakes the waiter, so a test can tell that a timer has compared
  // counts even when it then clears nothing.
  std::int64_t change_count() override {
    std::lock_guard l(m);
    ++reads;
    cv.notify_all();
    return count;
  }
  // Waits up to 30 seconds. The predicate runs with m held, so it may read the fields directly but
  // must not call the overridden methods, which would lock m a second time.
  template <class P>
  bool wait(P pred) {
    std::unique_lock l(m);
    return cv.wait_for(l, 30s, pred);
  }
};

TEST(TimedClear, OnlyTheLatestCopyClears) {
  auto pb = std::make_shared<FakePasteboard>();
  auto old = vault_native::set_pasteboard(pb);
  // Copying clears the pasteboard first; count the clears after it.
  ASSERT_TRUE(state::copy_with_delay("first", 50ms));
  // The copy itself accounts for one clear, so the second one is the timer's.
  int copied_clears = 1;
  ASSERT_TRUE(pb->wait([&] { return pb->clears == copied_clears + 1; }));
  EXPECT_EQ(pb->text, "");

  ASSERT_TRUE(state::copy_with_delay("A", 300ms));
  // A delay of 24 hours keeps B's own timer out of this test, so a further clear could only come
  // from A's.
  ASSERT_TRUE(state::copy_with_delay("B", 24h));
  int reads = 0, clears = 0;
  {
    // Taken after both copies, so that looks and clears made by the copying itself are not counted
    // as the timer's.
    std::lock_guard l(pb->m);
    reads = pb->reads;
    clears = pb->clears;
  }
  // A's thread looks at the change count and leaves B alone.
  ASSERT_TRUE(pb->wait([&] { return pb->reads > reads; }));
  {
    std::lock_guard l(pb->m);
    EXPECT_EQ(pb->clears, clears);
    EXPECT_EQ(pb->text, "B");
  }
  vault_native::set_pasteboard(old);
}

// Reads the clipboard through a separate program. A pipe that cannot be opened gives the same
// empty string as an empty clipboard, so the caller first waits to see the copied text.
std::string xclip_out() {
  std::string out;
  FILE* p = ::popen("xclip -selection clipboard -o 2>/dev/null", "r");
  if (!p) return out;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Tries f at once and then about every 20 ms for up to 30 seconds. The steady clock keeps the
// limit unaffected by changes to the system time.
template <class F>
bool eventually(F f) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(TimedClear, ClearsTheRealClipboard) {
  std::string error;
  auto session = vault_native::test_support::TestSession::start(error);
  ASSERT_TRUE(session) << error;
  std::shared_ptr<vault_native::Pasteboard> pb;
  // Retried until the display yields a pasteboard; the pointer from the successful try stays in
  // pb.
  ASSERT_TRUE(eventually([&] { return (pb = vault_native::backends::x11_pasteboard(session->display())) != nullptr; }));
  auto old = vault_native::set_pasteboard(pb);
  // Three seconds leave the polling below time to see the text before it is cleared.
  ASSERT_TRUE(state::copy_with_delay("s3cret-value", 3s));
  EXPECT_TRUE(eventually([] { return xclip_out() == "s3cret-value"; }));
  EXPECT_TRUE(eventually([] { return xclip_out().empty(); }));
  vault_native::set_pasteboard(old);
}

TEST(WebLinks, OnlyWebLinksGoToXdgOpen) {
  std::vector<std::vector<std::string>> launched;
  // The launcher holds a reference to the list above, so it must be replaced before the test ends.
  auto old = state::set_launcher([&](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
    launched.push_back(argv);
    return {};
  });
  // The scheme is compared case by case, so HTTPS in capitals is refused, and so is https:/x with
  // its single slash.
  for (std::string bad : {"HTTPS://example.com", "file:///etc/passwd", "javascript:alert(1)", "", "https:/x"}) {
    auto r = state::open_web_link(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "only web links open");
  }
  // Nothing needs to follow the prefix for a link to be passed on.
  EXPECT_TRUE(state::open_web_link("http://"));
  // Blanks and shell characters stay inside one argument, unchanged, so the link reaches the
  // launcher as a single word.
  EXPECT_TRUE(state::open_web_link("https://example.com/a b;$(rm -rf ~)"));
  EXPECT_EQ(launched, (std::vector<std::vector<std::string>>{
                          {"/usr/bin/xdg-open", "http://"},
                          {"/usr/bin/xdg-open", "https://example.com/a b;$(rm -rf ~)"}}));
  // An error from the launcher comes back to the caller without added words.
  state::set_launcher([](const std::vector<std::string>&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("No such file or directory"));
  });
  EXPECT_EQ(state::open_web_link("https://x.test").error(), "No such file or directory");
  state::set_launcher(old);
}

TEST(WebLinks, TheSystemLauncherReportsAProgramThatCannotStart) {
  // The failure to start the program has to travel back to the caller even though the program is
  // to run detached.
  auto r = state::spawn_detached({"/nonexistent/program", "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
  // An empty argument list names no program and is refused.
  EXPECT_FALSE(state::spawn_detached({}));
  EXPECT_TRUE(state::spawn_detached({"/bin/true"}));
}

}  // namespace

}  // namespace vault_desktop_test
