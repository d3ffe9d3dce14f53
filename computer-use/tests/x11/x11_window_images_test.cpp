// Shots built from the windows' own images: a copy of a vault window kept by
// another window (one that does not repaint), a fade of any length, vault
// windows nested in other windows or holding the keyboard focus without
// being the active window, on one screen or two. The compositing manager
// (none, or CU_COMPOSITOR) runs for the whole program.
#include <cmath>
#include <cstdio>
#include <random>

#include "computer_use/messages.hpp"
// googletest first: Xlib's None macro would break its own.
#include <gtest/gtest.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include "x11_test_support.hpp"

namespace x11_window_images_test {

namespace {

// A pixel that carries the vault window's green, alone or blended.
bool vaultish(const uint8_t* p) { return p[1] >= p[0] + 8 && p[1] >= p[2] + 8; }

size_t vault_pixels(const std::vector<uint8_t>& rgb) {
  size_t n = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) n += vaultish(&rgb[i]);
  return n;
}

size_t shot_vault_pixels() { return vault_pixels(decode(shoot(Json::object())).rgb); }

// Pixels of the vault's green in a window's own image (its off-screen one
// when redirected), not what the screen shows of it.
size_t own_image_vault_pixels(int64_t window, const Rect& bounds) {
  XView x;
  XImage* im = XGetImage(x.d, static_cast<::Window>(window), 0, 0, static_cast<unsigned>(bounds.w),
                         static_cast<unsigned>(bounds.h), AllPlanes, ZPixmap);
  if (!im) return 0;
  size_t n = 0;
  for (int y = 0; y < im->height; ++y)
    for (int x = 0; x < im->width; ++x) {
      unsigned long p = XGetPixel(im, x, y);
      const uint8_t c[3] = {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)};
      n += vaultish(c);
    }
  XDestroyImage(im);
  return n;
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

const Rect kScreen{0, 0, 1280, 800};
constexpr int kRuns = 20;

bool green_on_screen(size_t at_least = 10000) {
  return eventually([&] { return vault_pixels(x11::capture(kScreen, false).rgb) > at_least; });
}

// At least `at_least` pixels of the vault window's own green at full strength:
// a compositor's fade-in has ended (a fade-out begun before starts faint), and
// so has the slow fade-out of any window closed over it.
bool vault_shown_fully(size_t at_least) {
  return eventually(
      [&] {
        const auto rgb = x11::capture(kScreen, false).rgb;
        size_t n = 0;
        for (size_t i = 0; i + 2 < rgb.size(); i += 3) n += rgb[i] == 0 && rgb[i + 1] == 255 && rgb[i + 2] == 0;
        return n >= at_least;
      },
      20000ms);
}

std::string compositor_command() {
  const char* c = std::getenv("CU_COMPOSITOR");
  return c ? c : "";
}

pid_t g_compositor = -1;

// The compositing manager of the whole program, if any.
class CompositorEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string cmd = compositor_command();
    if (cmd.empty()) return;
    process_ = std::make_unique<Process>(words(cmd));
    XView x;
    ASSERT_TRUE(eventually([&] { return x.composited(); })) << cmd << " did not start";
    g_compositor = process_->pid;
  }
  void TearDown() override { process_.reset(); }

 private:
  std::unique_ptr<Process> process_;
};
[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new CompositorEnv);

void ewmh(::Display* d, ::Window w, const char* type, long l0, long l1 = 0) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, type, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
}

void set_desktop(int n) {
  XView x;
  ewmh(x.d, DefaultRootWindow(x.d), "_NET_CURRENT_DESKTOP", n, CurrentTime);
  ASSERT_TRUE(eventually([&] {
    return run("xprop -root _NET_CURRENT_DESKTOP").find("= " + std::to_string(n)) != std::string::npos;
  }));
}

enum class Leave { desktop_switch, minimise, close, move };

std::string leave_name(Leave l) {
  switch (l) {
    case Leave::desktop_switch: return "DesktopSwitch";
    case Leave::minimise: return "Minimise";
    case Leave::close: return "Close";
    case Leave::move: return "Move";
  }
  return "";
}

class HungWindowUnderTheVault : public ::testing::TestWithParam<Leave> {};

}  // namespace

// A busy app's window lies under the vault; the vault leaves the screen.
// The busy window never repaints, so the screen keeps the vault's image in
// it; no shot shows it, right away or after the old hold ran out.
TEST_P(HungWindowUnderTheVault, NoShotShowsTheVault) {
  Client busy("busy", "000000", 150, 120, 700, 500, "Busy", {"--hang"});
  XView x;
  // On every desktop, so it still shows after a desktop switch.
  ewmh(x.d, static_cast<::Window>(busy.id()), "_NET_WM_DESKTOP", 0xFFFFFFFF, 2);
  std::unique_ptr<Client> vault;
  size_t now = 0, later = 0;
  for (int i = 0; i < kRuns; ++i) {
    if (!vault) vault = std::make_unique<Client>("telvar-vault", "00ff00", 250, 200, 400, 300, "Telvar Vault");
    ASSERT_TRUE(green_on_screen()) << i;
    auto w = static_cast<::Window>(vault->id());
    switch (GetParam()) {
      case Leave::desktop_switch: set_desktop(1); break;
      case Leave::minimise:
        XIconifyWindow(x.d, w, DefaultScreen(x.d));
        XFlush(x.d);
        break;
      case Leave::close: vault.reset(); break;
      case Leave::move: run("xdotool windowmove " + std::to_string(w) + " 900 520"); break;
    }
    now += shot_vault_pixels();
    std::this_thread::sleep_for(1100ms);
    later += shot_vault_pixels();
    switch (GetParam()) {
      case Leave::desktop_switch: set_desktop(0); break;
      case Leave::minimise:
        XMapWindow(x.d, w);
        XFlush(x.d);
        break;
      case Leave::close: break;
      case Leave::move: run("xdotool windowmove " + std::to_string(w) + " 250 200"); break;
    }
  }
  EXPECT_EQ(now, 0u);
  EXPECT_EQ(later, 0u);
}

INSTANTIATE_TEST_SUITE_P(Leaving, HungWindowUnderTheVault,
                         ::testing::Values(Leave::desktop_switch, Leave::minimise, Leave::close, Leave::move),
                         [](const auto& info) { return leave_name(info.param); });

// A busy app maps a window over the vault and never paints it; the agent's
// "window move" takes it elsewhere. It carries no copy of the vault.
TEST(X11WindowImages, HungWindowMovedOffTheVaultCarriesNoCopy) {
  Client vault("telvar-vault", "00ff00", 100, 100, 500, 400, "Telvar Vault");
  ASSERT_TRUE(green_on_screen());
  PixelFn pixel = [](const Rect&) { return std::optional<PixelFrame>(); };
  size_t seen = 0;
  for (int i = 0; i < kRuns; ++i) {
    Client busy("busy", "000000", 150, 150, 300, 200, "Busy", {"--hang"});
    // Asked again should the window manager still be placing the window.
    ASSERT_TRUE(eventually([&] {
      platform().window_op("move", {{"window", busy.id()}}, Point{700, 50}, pixel);
      // Off the vault (the frame's border may or may not be counted).
      return eventually([&] { return std::abs(busy.bounds().x - 700) <= 2; }, 1000ms);
    })) << i << " at " << busy.bounds().x << "," << busy.bounds().y;
    Json shot = shoot(Json::object());
    seen += vault_pixels(decode(shot).rgb);
    // The answer says part of it is withheld.
    EXPECT_EQ(shot.value("note", ""), std::string(messages::kNoteWithheld)) << i;
    if (i % 5 == 0) {
      // Uncovered again: what shows again is still the copy.
      { Client cover("cover", "0000ff", 760, 100, 150, 100, "Cover"); }
      std::this_thread::sleep_for(100ms);
      seen += shot_vault_pixels();
    }
  }
  EXPECT_EQ(seen, 0u);
}

// The same, with the vault on the window's other side: the window maps under
// the vault, which then moves away.
TEST(X11WindowImages, HungWindowOverTheVaultThenMovedShowsNothingOfIt) {
  Client busy("busy", "000000", 150, 150, 400, 300, "Busy", {"--hang"});
  size_t seen = 0;
  for (int i = 0; i < kRuns / 4; ++i) {
    Client vault("telvar-vault", "00ff00", 200, 200, 300, 200, "Telvar Vault");
    ASSERT_TRUE(green_on_screen(1000));
    PixelFn pixel = [](const Rect&) { return std::optional<PixelFrame>(); };
    ASSERT_TRUE(eventually([&] {
      platform().window_op("move", {{"window", busy.id()}}, Point{700.0 - i * 10, 300}, pixel);
      return eventually([&] { return std::abs(busy.bounds().x - (700 - i * 10)) <= 2; }, 1000ms);
    })) << i;
    seen += shot_vault_pixels();
  }
  EXPECT_EQ(seen, 0u);
}

// A busy app's window is mapped over the vault, which then closes, and an
// app's window and an unmanaged one (a menu) are mapped over the place it
// left: the images of all start as copies of the vault. The helper asks them
// to repaint: the next shot shows those that paint again; the busy one stays
// black, and the answer says part is withheld until it closes.
TEST(X11WindowImages, WindowRepaintingOverAHeldPlaceShowsAgain) {
  Helper h;
  ASSERT_EQ(h.tray_call({{"op", "set_level"}, {"level", "see"}})["ok"], true);
  auto shot = [&] {
    pointer_away();
    Json r = h.agent_call({{"op", "act"}, {"action", "screenshot"}, {"level", "see"}, {"maxEdge", 1568}});
    EXPECT_EQ(r["ok"], true) << r.dump().substr(0, 300);
    return r["result"];
  };
  auto count_in = [](const Decoded& d, const Rect& r, const std::array<int, 3>& colour) {
    size_t n = 0;
    for (int y = static_cast<int>(r.y); y < static_cast<int>(r.max_y()) && y < d.h; ++y)
      for (int x = static_cast<int>(r.x); x < static_cast<int>(r.max_x()) && x < d.w; ++x)
        n += d.at(x, y) == colour;
    return n;
  };
  size_t seen = 0;
  for (int i = 0; i < 3; ++i) {
    auto vault = std::make_unique<Client>("telvar-vault", "00ff00", 200, 150, 800, 450, "Telvar Vault");
    ASSERT_TRUE(green_on_screen());
    auto busy = std::make_unique<Client>("busy", "000000", 250, 200, 300, 300, "Busy",
                                         std::vector<std::string>{"--hang"});
    vault.reset();
    Client fresh("fresh", "0000ff", 600, 200, 300, 300, "Fresh", {"--paint"});
    const Rect m{620, 540, 200, 50};
    Client menu("menu", "ff0000", 620, 540, 200, 50, "Menu", {"--paint", "--override"});
    Rect b = busy->bounds(), f = fresh.bounds();
    // The busy window's own image starts as a copy of the vault (or this
    // proves nothing). Some compositors never draw a window that has not
    // painted, so the screen need not show it.
    ASSERT_GT(own_image_vault_pixels(busy->id(), b), static_cast<size_t>(b.w * b.h / 2)) << i;
    Json first = shot();
    seen += vault_pixels(decode(first).rgb);
    Json next = shot();
    Decoded d = decode(next);
    seen += vault_pixels(d.rgb);
    EXPECT_EQ(count_in(d, f, kBlue), static_cast<size_t>(f.w * f.h)) << i << " " << next.value("note", "");
    EXPECT_EQ(count_in(d, m, kRed), static_cast<size_t>(m.w * m.h)) << i;
    // The busy window never paints: it stays black, also later.
    std::this_thread::sleep_for(1200ms);
    Json later = shot();
    Decoded l = decode(later);
    seen += vault_pixels(l.rgb);
    EXPECT_EQ(count_in(l, f, kBlue), static_cast<size_t>(f.w * f.h)) << i;
    EXPECT_EQ(count_in(l, m, kRed), static_cast<size_t>(m.w * m.h)) << i;
    EXPECT_EQ(count_in(l, b, kBlack), static_cast<size_t>(b.w * b.h)) << i;
    EXPECT_EQ(later.value("note", ""), std::string(messages::kNoteWithheld)) << i;
    // Nothing else is withheld, frames included.
    busy.reset();
    EXPECT_TRUE(eventually([&] { return !shot().contains("note"); }, 3000ms)) << i;
  }
  EXPECT_EQ(seen, 0u);
}

// A vault-class window made inside another app's window is masked in shots
// and zooms, and a click on it is refused.
TEST(X11WindowImages, NestedVaultWindowIsMaskedAndNotClickable) {
  Client host("host", "0000ff", 200, 150, 600, 450, "Host", {"--child", "100,80,300,200"});
  ASSERT_TRUE(green_on_screen());
  EXPECT_EQ(shot_vault_pixels(), 0u);
  Json z = platform().zoom(frames::frame_of(platform(), Json::object()), {200, 150, 800, 600}, 1568);
  EXPECT_EQ(vault_pixels(decode(z).rgb), 0u);
  Rect b = host.bounds();
  Helper h;
  ASSERT_EQ(h.tray_call({{"op", "set_level"}, {"level", "control"}})["ok"], true);
  quiet();
  Json r = h.agent_call({{"op", "act"}, {"action", "left_click"}, {"level", "control"},
                         {"coordinate", {std::lround(b.x + 250), std::lround(b.y + 180)}}});
  EXPECT_EQ(r["ok"], false) << r.dump().substr(0, 300);
  EXPECT_EQ(host.log().find("press"), std::string::npos);
}

// A vault-class window nested in a busy app's window that does not repaint
// leaves it (unmapped): its image stays in the host's, and out of shots.
TEST(X11WindowImages, NestedVaultLeavingAHungHostLeavesNothing) {
  Client host("host", "0000ff", 200, 150, 600, 450, "Host",
              {"--hang", "--child", "100,80,300,200"});
  ASSERT_TRUE(green_on_screen());
  EXPECT_EQ(shot_vault_pixels(), 0u);
  XView x;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  ASSERT_TRUE(XQueryTree(x.d, static_cast<::Window>(host.id()), &root, &parent, &children, &n));
  ASSERT_EQ(n, 1u);
  ::Window child = children[0];
  XFree(children);
  XUnmapWindow(x.d, child);
  XSync(x.d, False);
  // The screen still shows it inside the host (or this proves nothing).
  ASSERT_TRUE(green_on_screen());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(shot_vault_pixels(), 0u) << i;
    std::this_thread::sleep_for(300ms);
  }
}

// An override-redirect vault window given the keyboard focus, while the
// window manager's active window is another app's: no key reaches it.
TEST(X11WindowImages, FocusedOverrideRedirectVaultGetsNoKeys) {
  Client front("front", "0000ff", 100, 100, 400, 300, "Front");
  platform().activate("front");
  ASSERT_TRUE(eventually([&] { return platform().frontmost() && platform().frontmost()->pid == front.pid(); }));
  Client vault("telvar-vault", "00ff00", 600, 200, 300, 200, "Telvar Vault", {"--override", "--focus"});
  EXPECT_TRUE(green_on_screen(1000));
  EXPECT_EQ(shot_vault_pixels(), 0u);
  Helper h;
  ASSERT_EQ(h.tray_call({{"op", "set_level"}, {"level", "control"}})["ok"], true);
  quiet();
  Json typed = h.agent_call({{"op", "act"}, {"action", "type"}, {"text", "abc"}, {"level", "control"}});
  EXPECT_EQ(typed["ok"], false) << typed.dump().substr(0, 300);
  Json key = h.agent_call({{"op", "act"}, {"action", "key"}, {"text", "ctrl+a"}, {"level", "control"}});
  EXPECT_EQ(key["ok"], false) << key.dump().substr(0, 300);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(vault.log().find("key"), std::string::npos) << vault.log();
}

// Another app's window shows a live copy of the vault's image (what window
// previews, thumbnail switchers and magnifiers do), at 1:1 and scaled down,
// and keeps its last copy once the vault is minimised. No shot or zoom shows
// it; an ordinary window beside it stays as it is.
TEST(X11WindowImages, WindowMirroringTheVaultIsMasked) {
  Client vault("telvar-vault", "00ff00", 700, 60, 400, 300, "Telvar Vault", {"--stripes"});
  Client other("other", "0000ff", 900, 500, 300, 200, "Other");
  XView x;
  ::Window root = 0, frame = 0, *children = nullptr;
  unsigned n = 0;
  ASSERT_TRUE(XQueryTree(x.d, static_cast<::Window>(vault.id()), &root, &frame, &children, &n));
  if (children) XFree(children);
  int fx = 0, fy = 0;
  unsigned fw = 0, fh = 0, border = 0, depth = 0;
  ASSERT_TRUE(XGetGeometry(x.d, frame, &root, &fx, &fy, &fw, &fh, &border, &depth));
  ASSERT_TRUE(green_on_screen());
  auto blue = [](const std::vector<uint8_t>& rgb) {
    size_t b = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) b += rgb[i] < 40 && rgb[i + 1] < 40 && rgb[i + 2] > 200;
    return b;
  };
  // What of the other window shows before any copy (a place another test's
  // vault left may still be withheld in it).
  size_t other_shows = blue(decode(shoot(Json::object())).rgb);
  size_t seen = 0;
  for (double scale : {1.0, 0.6, 0.3}) {
    int w = static_cast<int>(fw * scale) + 20, h = static_cast<int>(fh * scale) + 20;
    Client mirror("mirror", "404040", 30, 60, w, h, "Preview",
                  {"--mirror", std::to_string(frame), "--mirror-scale", std::to_string(scale)});
    Rect at = mirror.bounds();
    size_t copied = static_cast<size_t>(fw * fh * scale * scale / 2);
    // The screen shows the copy (or this proves nothing).
    ASSERT_TRUE(eventually([&] { return vault_pixels(x11::capture(at, false).rgb) > copied; })) << scale;
    for (int i = 0; i < 3; ++i) {
      Json shot = shoot(Json::object());
      seen += vault_pixels(decode(shot).rgb);
      EXPECT_GE(blue(decode(shot).rgb), other_shows) << scale;
      Json z = platform().zoom(frames::frame_of(platform(), Json::object()),
                               {at.x + at.w / 4, at.y + at.h / 4, at.max_x(), at.max_y()}, 1568);
      seen += vault_pixels(decode(z).rgb);
    }
    XIconifyWindow(x.d, static_cast<::Window>(vault.id()), DefaultScreen(x.d));
    XFlush(x.d);
    ASSERT_TRUE(eventually([&] {
      XWindowAttributes a{};
      return XGetWindowAttributes(x.d, frame, &a) && a.map_state != IsViewable;
    }));
    // The copy stays on screen.
    ASSERT_TRUE(eventually([&] { return vault_pixels(x11::capture(at, false).rgb) > copied; })) << scale;
    for (int i = 0; i < 3; ++i) {
      seen += shot_vault_pixels();
      std::this_thread::sleep_for(400ms);
    }
    XMapWindow(x.d, static_cast<::Window>(vault.id()));
    XFlush(x.d);
    ASSERT_TRUE(green_on_screen());
  }
  EXPECT_EQ(seen, 0u);
}

// An editor has the keyboard focus while the agent types; a vault window (a
// prompt) maps and takes the focus at a random moment. No key reaches it, and
// the answer tells how many characters went out before it stopped.
TEST(X11WindowImages, VaultTakingTheFocusMidTypeGetsNoKeys) {
  Client editor("editor", "0000ff", 100, 100, 400, 300, "Editor");
  Helper h;
  ASSERT_EQ(h.tray_call({{"op", "set_level"}, {"level", "control"}})["ok"], true);
  quiet();
  XView x;
  auto focus = [&] {
    ::Window f = 0;
    int revert = 0;
    XGetInputFocus(x.d, &f, &revert);
    return f;
  };
  auto keys_in = [](const std::string& log) {
    size_t n = 0;
    for (size_t at = log.find("key "); at != std::string::npos; at = log.find("key ", at + 1)) ++n;
    return n;
  };
  const std::string refused = "type is refused: it would reach Telvar Vault, which computer use never controls.";
  std::mt19937 random(63);
  size_t reached = 0;
  int runs_reached = 0;
  for (int i = 0; i < kRuns; ++i) {
    platform().activate("editor");
    ASSERT_TRUE(eventually([&] { return focus() == static_cast<::Window>(editor.id()); })) << i;
    editor.clear();
    Json reply;
    std::thread agent([&] {
      reply = h.agent_call({{"op", "act"}, {"action", "type"}, {"text", std::string(4000, 'x')},
                            {"level", "control"}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 750));
    Client vault("telvar-vault", "00ff00", 600, 200, 300, 200, "Telvar Vault", {"--focus"});
    agent.join();
    std::string error = reply["error"].is_string() ? reply["error"].get<std::string>() : "";
    EXPECT_EQ(reply["ok"], false) << i << " " << reply.dump().substr(0, 300);
    EXPECT_TRUE(error.starts_with(refused)) << i << " " << error;
    // The count in the answer is what the editor got.
    // Refused before the first character (the vault was in front when the
    // request came) says nothing more.
    size_t sent = 0;
    if (error != refused) {
      EXPECT_EQ(std::sscanf(error.c_str() + std::min(error.size(), refused.size()),
                            " Typing stopped after %zu of 4000 characters.", &sent), 1)
          << i << " " << error;
    }
    EXPECT_TRUE(eventually([&] { return keys_in(editor.log()) == sent; }, 3000ms))
        << i << ": " << keys_in(editor.log()) << " of " << sent;
    eventually([&] { return keys_in(vault.log()) > 0; }, 300ms);
    size_t got = keys_in(vault.log());
    reached += got;
    runs_reached += got > 0;
  }
  EXPECT_EQ(reached, 0u) << "in " << runs_reached << " of " << kRuns << " runs";
}

// A fade far longer than any hold (about 5 s, so it still runs in a slow
// sanitizer build): a desktop switch by the agent's key with
// the shot 1.05 s later.
TEST(X11WindowImages, SlowFadeShowsNoVaultPixels) {
  if (!compositor_command().empty()) GTEST_SKIP() << "starts its own compositor";
  XView x;
  Process picom(words("picom --backend xrender -f --fade-out-step 0.002 --fade-in-step 0.03"));
  ASSERT_TRUE(eventually([&] { return x.composited(); }));
  Client vault("telvar-vault", "00ff00", 500, 150, 500, 400, "Telvar Vault");
  Client front("front", "0000ff", 100, 100, 300, 200, "Front");
  platform().activate("front");
  ASSERT_TRUE(eventually([&] { return platform().frontmost() && platform().frontmost()->pid == front.pid(); }));
  ASSERT_TRUE(vault_shown_fully(500 * 400 * 9 / 10));
  Helper h;
  ASSERT_EQ(h.tray_call({{"op", "set_level"}, {"level", "control"}})["ok"], true);
  quiet();
  for (int i = 0; i < 4; ++i) {
    Json r = h.agent_call({{"op", "act"}, {"action", "key"}, {"text", "ctrl+alt+right"},
                           {"level", "control"}, {"screenshotAfter", {{"settle", 1.05}}}});
    ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 300);
    // The compositor is still fading the vault out (or the test proves nothing).
    if (i == 0) {
      EXPECT_GT(vault_pixels(x11::capture(kScreen, false).rgb), 1000u);
    }
    EXPECT_EQ(vault_pixels(decode(r["result"]).rgb), 0u) << i;
    set_desktop(0);
    ASSERT_TRUE(vault_shown_fully(500 * 400 * 9 / 10));
  }
}

// A fade longer than the hold: a busy app's window that never paints is
// mapped over the place 1.3 s after the vault closed, while the compositor
// still fades the vault out there. Its image starts as that faded copy; no
// shot shows it.
TEST(X11WindowImages, WindowMappedOverASlowFadeCarriesNoCopy) {
  if (!compositor_command().empty()) GTEST_SKIP() << "starts its own compositor";
  XView x;
  ASSERT_TRUE(eventually([&] { return !x.composited(); }));  // another test's is gone
  Process picom(words("picom --backend xrender -f --fade-out-step 0.002 --fade-in-step 0.03"));
  ASSERT_TRUE(eventually([&] { return x.composited(); }));
  Client vault("telvar-vault", "00ff00", 300, 150, 500, 400, "Telvar Vault");
  size_t seen = 0;
  int fading = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(vault_shown_fully(500 * 400 * 9 / 10)) << i;
    set_desktop(1);  // the vault leaves the screen and fades out
    std::this_thread::sleep_for(1300ms);
    fading += vault_pixels(x11::capture(kScreen, false).rgb) > 1000;
    {
      Client busy("busy", "000000", 250, 100, 600, 500, "Busy", {"--hang"});
      for (int k = 0; k < 3; ++k) {
        seen += shot_vault_pixels();
        std::this_thread::sleep_for(300ms);
      }
    }
    set_desktop(0);
  }
  // The compositor was still fading the vault out (or this proves nothing).
  EXPECT_GT(fading, 0);
  EXPECT_EQ(seen, 0u);
}

// The compositing manager stalls while the vault closes and stays stalled
// past the hold: a busy app's window mapped there starts with the screen's
// copy of the vault. No shot shows it, then or once the compositor goes on.
TEST(X11WindowImages, StalledCompositorLeavesNoCopyInANewWindow) {
  if (g_compositor < 0) GTEST_SKIP() << "needs the program's compositor";
  auto vault = std::make_unique<Client>("telvar-vault", "00ff00", 250, 200, 400, 300, "Telvar Vault");
  ASSERT_TRUE(green_on_screen());
  kill(g_compositor, SIGSTOP);
  vault.reset();
  // The pointer crosses the screen meanwhile (the server draws it there).
  for (int i = 0; i < 6; ++i) {
    run("xdotool mousemove " + std::to_string(300 + i * 50) + " " + std::to_string(250 + i * 30));
    std::this_thread::sleep_for(250ms);
  }
  Client busy("busy", "000000", 150, 120, 700, 500, "Busy", {"--hang"});
  // The screen still shows the vault (or this proves nothing).
  EXPECT_TRUE(green_on_screen());
  size_t stalled = shot_vault_pixels();
  kill(g_compositor, SIGCONT);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(stalled, 0u);
  EXPECT_EQ(shot_vault_pixels(), 0u);
}

// The compositing manager is behind: the vault has closed, the place was held
// and asked to be painted again, and then a frame made before it closed is
// painted there (the compositor stalls right after). A busy app's window
// mapped there starts with that copy; no shot shows it.
TEST(X11WindowImages, LateFrameOfABehindCompositorLeavesNoCopyInANewWindow) {
  if (g_compositor < 0) GTEST_SKIP() << "needs the program's compositor";
  auto vault = std::make_unique<Client>("telvar-vault", "00ff00", 250, 200, 400, 300, "Telvar Vault");
  ASSERT_TRUE(vault_shown_fully(400 * 300 * 9 / 10));
  XView x;
  ::Window root = 0, frame = 0, *children = nullptr;
  unsigned n = 0;
  ASSERT_TRUE(XQueryTree(x.d, static_cast<::Window>(vault->id()), &root, &frame, &children, &n));
  if (children) XFree(children);
  XWindowAttributes fa{};
  ASSERT_TRUE(XGetWindowAttributes(x.d, frame, &fa));
  kill(g_compositor, SIGSTOP);
  vault.reset();
  std::this_thread::sleep_for(1300ms);  // past the hold: the place was asked to be painted again
  // The late frame, drawn where the compositor draws: the vault's window and
  // its frame.
  ::Window overlay = XCompositeGetOverlayWindow(x.d, DefaultRootWindow(x.d));
  GC gc = XCreateGC(x.d, overlay, 0, nullptr);
  XSetForeground(x.d, gc, 0x00ff00);
  XFillRectangle(x.d, overlay, gc, fa.x, fa.y, static_cast<unsigned>(fa.width + 2 * fa.border_width),
                 static_cast<unsigned>(fa.height + 2 * fa.border_width));
  XFreeGC(x.d, gc);
  XSync(x.d, False);
  std::this_thread::sleep_for(600ms);  // quiet after it
  Client busy("busy", "000000", 150, 120, 700, 500, "Busy", {"--hang"});
  // The screen shows the vault (or this proves nothing).
  EXPECT_TRUE(green_on_screen());
  size_t late = shot_vault_pixels();
  XCompositeReleaseOverlayWindow(x.d, DefaultRootWindow(x.d));
  XSync(x.d, False);
  kill(g_compositor, SIGCONT);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(late, 0u);
  EXPECT_EQ(shot_vault_pixels(), 0u);
}

// Two X screens: a vault window on the second one holds the keyboard focus.
TEST(X11WindowImages, VaultFocusedOnTheSecondScreenGetsNoKeys) {
  XView x;
  if (ScreenCount(x.d) < 2) GTEST_SKIP() << "needs a display with two screens";
  Client vault("telvar-vault", "00ff00", 50, 50, 300, 200, "Telvar Vault", {"--screen", "1", "--focus"});
  ASSERT_TRUE(eventually([&] {
    ::Window f = 0;
    int revert = 0;
    XGetInputFocus(x.d, &f, &revert);
    return f == static_cast<::Window>(vault.id());
  }));
  Helper h;
  ASSERT_EQ(h.tray_call({{"op", "set_level"}, {"level", "control"}})["ok"], true);
  quiet();
  Json typed = h.agent_call({{"op", "act"}, {"action", "type"}, {"text", "secret"}, {"level", "control"}});
  EXPECT_EQ(typed["ok"], false) << typed.dump().substr(0, 300);
  Json key = h.agent_call({{"op", "act"}, {"action", "key"}, {"text", "ctrl+a"}, {"level", "control"}});
  EXPECT_EQ(key["ok"], false) << key.dump().substr(0, 300);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(vault.log().find("key"), std::string::npos) << vault.log();
}

// Shots cover the first screen: the answer says the second one is left out.
TEST(X11WindowImages, ShotSaysItLeavesOutTheSecondScreen) {
  XView x;
  if (ScreenCount(x.d) < 2) GTEST_SKIP() << "needs a display with two screens";
  Json shot = shoot(Json::object());
  ASSERT_TRUE(shot.contains("note")) << shot.dump().substr(0, 200);
  EXPECT_EQ(shot["note"], "This X display has 2 screens; screenshots show the first one only.");
}

// A display without the Composite extension: shots and zooms read the
// screen, so they are refused while a vault window is on it or just left it.
TEST(X11WindowImages, WithoutCompositeShotsAreRefusedWhileAVaultWindowShows) {
  XView x;
  int op = 0, ev = 0, err = 0;
  if (XQueryExtension(x.d, "Composite", &op, &ev, &err))
    GTEST_SKIP() << "needs a display without Composite";
  const std::string refused =
      "screenshots are refused while a Telvar Vault window is open: this X display has no "
      "Composite extension, so the vault could not be kept out of the image";
  Client other("other", "0000ff", 100, 100, 300, 200, "Other");
  EXPECT_EQ(error_of([] { shoot(Json::object()); }), "");
  auto vault = std::make_unique<Client>("telvar-vault", "00ff00", 500, 150, 400, 300, "Telvar Vault");
  ASSERT_TRUE(green_on_screen());
  EXPECT_EQ(error_of([] { shoot(Json::object()); }), refused);
  EXPECT_EQ(error_of([] {
              platform().zoom(frames::frame_of(platform(), Json::object()), {0, 0, 400, 300}, 1568);
            }),
            refused);
  vault.reset();
  EXPECT_EQ(error_of([] { shoot(Json::object()); }), refused);  // it just left
  std::this_thread::sleep_for(1100ms);
  Json shot;
  EXPECT_EQ(error_of([&] { shot = shoot(Json::object()); }), "");
  if (shot.contains("imageBase64")) {
    EXPECT_EQ(vault_pixels(decode(shot).rgb), 0u);
  }
}

// GTK, GLib, fontconfig, Mesa's GLX and friends keep their one-time allocations to the end.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libX11.so\nleak:libharfbuzz.so\nleak:libatk\nleak:libgdk_pixbuf\nleak:libepoxy.so\n"
         "leak:libGLX_mesa.so\n";
}

}  // namespace x11_window_images_test
