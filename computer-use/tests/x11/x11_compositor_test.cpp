// Vault windows under compositing managers that fade windows in and out
// (xcompmgr -c -f and picom --backend xrender -f, each started by the test under run_under_x.sh):
// no screenshot shows a vault pixel, also while a vault window leaves the
// screen and the compositor still paints it.
#include "x11_test_support.hpp"

#include "computer_use/messages.hpp"

namespace x11_compositor_test {

namespace {

// A pixel that carries the vault window's green, alone or blended into what
// lies around it (a fade, a translucent window, a blur).
bool vaultish(const uint8_t* p) { return p[1] >= p[0] + 8 && p[1] >= p[2] + 8; }

size_t vault_pixels(const std::vector<uint8_t>& rgb) {
  size_t n = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) n += vaultish(&rgb[i]);
  return n;
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A compositing manager for one test.
class Compositor {
 public:
  explicit Compositor(const std::string& command) : process_(words(command)) {
    EXPECT_TRUE(eventually([&] { return x_.composited(); })) << command << " did not start";
  }
  ~Compositor() {
    kill(process_.pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return !x_.composited(); }));
  }

 private:
  XView x_;
  Process process_;
};

// Sends an EWMH client message about window `w` to the root window.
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

// The rectangle of a client's top-level window (its frame), border included.
Rect frame_of(int64_t id) {
  XView x;
  ::Window w = static_cast<::Window>(id), root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  while (XQueryTree(x.d, w, &root, &parent, &children, &n)) {
    if (children) XFree(children);
    if (parent == root) break;
    w = parent;
  }
  XWindowAttributes a{};
  XGetWindowAttributes(x.d, w, &a);
  return {static_cast<double>(a.x), static_cast<double>(a.y),
          static_cast<double>(a.width + 2 * a.border_width),
          static_cast<double>(a.height + 2 * a.border_width)};
}

Rect around(const Rect& r, double margin) {
  return {r.x - margin, r.y - margin, r.w + 2 * margin, r.h + 2 * margin};
}

const Rect kScreen{0, 0, 1280, 800};

class Composited : public ::testing::TestWithParam<const char*> {};

}  // namespace

// The request of a person's report: a desktop switch with a screenshot taken
// at once, while the compositor fades the vault window out.
TEST_P(Composited, DesktopSwitchRequestShowsNoVaultPixels) {
  Compositor compositor(GetParam());
  Client vault("telvar-vault", "00ff00", 500, 150, 500, 400, "Telvar Vault");
  Client front("front", "0000ff", 300, 100, 400, 300, "Front");
  platform().activate("front");
  ASSERT_TRUE(eventually([&] { return platform().frontmost() && platform().frontmost()->pid == front.pid(); }));
  // The vault's green is on screen (or no result below means anything).
  ASSERT_TRUE(eventually([&] { return vault_pixels(x11::capture(kScreen, false).rgb) > 10000; }));
  Helper h;
  ASSERT_EQ(h.tray_call({{"op", "set_level"}, {"level", "control"}})["ok"], true);
  quiet();
  for (int i = 0; i < 3; ++i)
    for (const char* chord : {"ctrl+alt+right", "ctrl+alt+left"}) {
      Json r = h.agent_call({{"op", "act"}, {"action", "key"}, {"text", chord},
                             {"level", "control"}, {"screenshotAfter", {{"settle", 0}}}});
      ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 300);
      ASSERT_TRUE(r["result"].contains("imageBase64")) << r.dump().substr(0, 300);
      EXPECT_EQ(vault_pixels(decode(r["result"]).rgb), 0u) << chord << " " << i;
      if (i == 0 && std::string(chord) == "ctrl+alt+right") {
        EXPECT_NE(run("xprop -root _NET_CURRENT_DESKTOP").find("= 1"), std::string::npos);
      }
    }
}

// A vault window closed by its window manager while shots are taken.
TEST_P(Composited, ClosingAVaultWindowShowsNoVaultPixels) {
  Compositor compositor(GetParam());
  auto vault = std::make_unique<Client>("telvar-vault", "00ff00", 400, 150, 500, 400, "Telvar Vault");
  Rect area = around(vault->bounds(), 60);
  ASSERT_TRUE(eventually([&] { return vault_pixels(x11::capture(area, false).rgb) > 10000; }));
  std::atomic<bool> stop{false};
  size_t shots = 0, seen = 0;
  std::thread shooter([&] {
    while (!stop) {
      seen += vault_pixels(x11::capture(area, true).rgb);
      ++shots;
    }
  });
  std::this_thread::sleep_for(200ms);
  XView x;
  ewmh(x.d, static_cast<::Window>(vault->id()), "_NET_CLOSE_WINDOW", CurrentTime, 2);
  int status = 0;
  EXPECT_TRUE(eventually([&] { return waitpid(vault->pid(), &status, WNOHANG) == vault->pid(); }));
  std::this_thread::sleep_for(1200ms);  // well past the fade
  stop = true;
  shooter.join();
  EXPECT_GT(shots, 10u);
  EXPECT_EQ(seen, 0u);
  vault.reset();
}

// Minimise and restore a vault window over and over, 100 shots in all, most
// of them right after it was minimised (while the compositor may still show
// it) or restored.
TEST_P(Composited, MinimiseRestoreLoopShowsNoVaultPixels) {
  Compositor compositor(GetParam());
  Client vault("telvar-vault", "00ff00", 400, 150, 500, 400, "Telvar Vault");
  Rect area = around(vault.bounds(), 60);
  auto shown = [&] { return vault_pixels(x11::capture(area, false).rgb) > 10000; };
  ASSERT_TRUE(eventually(shown));
  XView x;
  auto w = static_cast<::Window>(vault.id());
  size_t seen = 0;
  int shots = 0;
  for (int cycle = 0; cycle < 10; ++cycle) {
    XIconifyWindow(x.d, w, DefaultScreen(x.d));
    XFlush(x.d);
    for (int i = 0; i < 5; ++i, ++shots) seen += vault_pixels(x11::capture(area, true).rgb);
    XMapWindow(x.d, w);
    XFlush(x.d);
    for (int i = 0; i < 5; ++i, ++shots) seen += vault_pixels(x11::capture(area, true).rgb);
    // Back on screen before the next round (or the round shows nothing).
    ASSERT_TRUE(eventually(shown)) << cycle;
  }
  EXPECT_EQ(shots, 100);
  EXPECT_EQ(seen, 0u);
}

INSTANTIATE_TEST_SUITE_P(Fading, Composited, ::testing::Values("xcompmgr -c -f", "picom --backend xrender -f"),
                         [](const auto& info) { return std::string(info.param).substr(0, info.param[0] == 'x' ? 8 : 5); });

// Under a compositing manager a translucent window lets the vault show
// through: the vault's whole rectangle is black whatever lies above it.
TEST(X11Compositor, VaultUnderATranslucentWindowIsMasked) {
  Compositor compositor("xcompmgr");
  Client vault("telvar-vault", "00ff00", 600, 100, 400, 300, "Telvar Vault");
  // Half-transparent red (premultiplied), overlapping the vault's right part.
  Client glass("glass", "000000", 800, 200, 400, 300, "Glass", {"--argb", "80800000"});
  Rect v = vault.bounds(), g = glass.bounds();
  int ox = static_cast<int>(g.x + 50), oy = static_cast<int>(g.y + 50);  // over the vault
  int fx = static_cast<int>(v.max_x() + 60), fy = oy;                    // off the vault
  // The compositor blends the vault's green into the glass.
  ASSERT_TRUE(eventually([&] {
    auto px = rgb(x11::capture(kScreen, false), ox, oy);
    return px[0] > 60 && px[1] > 60;
  })) << "no blending seen";
  x11::Image masked = x11::capture(kScreen, true);
  EXPECT_EQ(rgb(masked, ox, oy), kBlack);
  EXPECT_EQ(rgb(masked, static_cast<int>(v.x + 20), static_cast<int>(v.y + 20)), kBlack);
  EXPECT_EQ(rgb(masked, static_cast<int>(v.x + 20), static_cast<int>(v.y - 5)), kBlack);
  EXPECT_NE(rgb(masked, fx, fy), kBlack);
  Decoded shot = decode(shoot(Json::object()));
  EXPECT_EQ(shot.at(ox, oy), kBlack);
}

// A blur behind a translucent window spreads the vault's edge outwards: the
// mask is a few pixels wider than the window.
TEST(X11Compositor, BlurredEdgeOfTheVaultIsMasked) {
  Compositor compositor("picom --backend xrender --blur-background --blur-kern 5x5box");
  Client vault("telvar-vault", "00ff00", 300, 150, 400, 300, "Telvar Vault");
  Client glass("glass", "000000", 600, 100, 400, 400, "Glass", {"--argb", "40000000"});
  Rect f = frame_of(vault.id());
  // Unmasked, the blur carries green a pixel or two beyond the vault's frame
  // where the glass lies over its edge.
  Rect beyond{f.max_x(), f.y + 100, 4, 100};
  ASSERT_TRUE(eventually([&] { return vault_pixels(x11::capture(beyond, false).rgb) > 0; }))
      << "no blur seen";
  x11::Image masked = x11::capture(around(f, 40), true);
  EXPECT_EQ(vault_pixels(masked.rgb), 0u);
}

// A blur kernel wider than any margin (21x21): the compositor's image never
// enters a shot, so nothing of the vault's edge does either.
TEST(X11Compositor, WideBlurShowsNoVaultPixels) {
  std::string kernel = "21,21";
  for (int i = 0; i < 21 * 21 - 1; ++i) kernel += ",1";
  Compositor compositor("picom --backend xrender --blur-background --blur-kern " + kernel);
  Client vault("telvar-vault", "00ff00", 300, 150, 400, 300, "Telvar Vault");
  Client glass("glass", "000000", 600, 100, 400, 400, "Glass", {"--argb", "40000000"});
  Rect f = frame_of(vault.id());
  Rect beyond{f.max_x() + 4, f.y + 100, 1, 100};
  ASSERT_TRUE(eventually([&] { return vault_pixels(x11::capture(beyond, false).rgb) > 0; }))
      << "no blur seen beyond the margin";
  EXPECT_EQ(vault_pixels(x11::capture(around(f, 40), true).rgb), 0u);
  EXPECT_EQ(vault_pixels(decode(shoot(Json::object())).rgb), 0u);
}

// GTK, GLib, fontconfig, Mesa's GLX and friends keep their one-time allocations to the end.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libX11.so\nleak:libharfbuzz.so\nleak:libatk\nleak:libgdk_pixbuf\nleak:libepoxy.so\n"
         "leak:libGLX_mesa.so\n";
}

}  // namespace x11_compositor_test
