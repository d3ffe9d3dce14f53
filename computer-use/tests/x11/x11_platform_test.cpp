// The X11 back end under Xvfb and openbox (run by run_under_x.sh): captures
// against known pixels of test clients, masking, XTest input seen by a logging
// client, typing under two layouts, paste with restore, EWMH windows, links,
// saveTo rules, long input runs over the socket and the screen furniture.
#include "x11_test_support.hpp"

#include "computer_use/messages.hpp"

namespace x11_platform_test {

// The 1280 by 800 screen pinned here is the base for numbers used further down: full captures are
// taken as {0, 0, 1280, 800}, and a longest edge of 640 means that screenshot coordinates are half
// the screen's.
TEST(X11Screen, DisplaysComeFromRandr) {
  auto list = platform().displays();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].index, 0);
  EXPECT_TRUE(list[0].main);
  EXPECT_EQ(list[0].bounds, (Rect{0, 0, 1280, 800}));
}

// One red client is looked at in three ways: a scaled capture of the display, a capture of its
// window and a zoom into part of that window. Each result is decoded again, so both the reported
// sizes and the pixels are checked.
TEST(X11Screen, DisplayAndWindowCapturesShowTheClientsPixels) {
  Client red("red", "ff0000", 100, 100, 400, 300);
  Rect b = red.bounds();
  EXPECT_EQ(b.w, 400);
  EXPECT_EQ(b.h, 300);

  // With a longest edge of 640 the 1280 by 800 display is scaled by one half, to 640 by 400. That
  // is why the middle of the window is halved before it is looked up in the decoded picture.
  Json full = shoot(Json::object(), 640);
  EXPECT_EQ(full["width"], 640);
  EXPECT_EQ(full["height"], 400);
  EXPECT_EQ(full["coordinateSpace"], Json::array({640, 400}));
  EXPECT_EQ(full["display"], 0);
  Decoded d = decode(full);
  ASSERT_EQ(d.w, 640);
  EXPECT_EQ(d.at(static_cast<int>(b.mid_x() / 2), static_cast<int>(b.mid_y() / 2)), kRed);

  // The window capture comes back at the client's own 400 by 300, so pixels count from the
  // window's corner, not the screen's. The point 398, 298 lies one pixel inside the far corner,
  // which would show a border or an offset.
  Json win = shoot({{"window", red.id()}});
  EXPECT_EQ(win["width"], 400);
  EXPECT_EQ(win["height"], 300);
  EXPECT_EQ(win["window"], red.id());
  EXPECT_EQ(win["app"], "computer_use_x1");  // the process name, as the kernel shortens it
  EXPECT_EQ(win["title"], "Test window");
  Decoded w = decode(win);
  for (auto [x, y] : {std::pair{1, 1}, {398, 298}, {200, 150}}) EXPECT_EQ(w.at(x, y), kRed);

  // The pointer is drawn where it is.
  Ctx k;
  platform().move({b.x + 200, b.y + 150}, k.ctx);
  Decoded with_pointer = decode(platform().shoot({{"window", red.id()}}, 1568, true, k.ctx));
  // The shape of the cursor depends on the theme, so one pixel that is not red is enough. The
  // patch searched is 6 wide and 10 high and starts at the pointer position, the window's middle.
  bool drawn = false;
  for (int y = 150; y < 160; ++y)
    for (int x = 200; x < 206; ++x) drawn = drawn || with_pointer.at(x, y) != kRed;
  EXPECT_TRUE(drawn);
  pointer_away();

  // Zoom into the window's left half, given in its 100x75 space.
  Json zoomed = platform().zoom(frames::frame_of(platform(), {{"window", red.id()}}),
                                {50, 75, 0, -10}, 100);
  // The window's 400 by 300 fits a longest edge of 100 as 100 by 75. The region has its corners in
  // reverse order and a y of -10; it is put in order and cut to 0..50 by 0..75. That is 200 by 300
  // screen pixels, which at a longest edge of 100 gives 67 by 100.
  EXPECT_EQ(zoomed["coordinateSpace"], Json::array({100, 75}));
  EXPECT_EQ(zoomed["width"], 67);
  EXPECT_EQ(zoomed["height"], 100);
  EXPECT_EQ(decode(zoomed).at(30, 50), kRed);
  // This region is 30 high but only 2 wide, so one short side is enough for the refusal.
  EXPECT_EQ(error_of([&] {
              platform().zoom(frames::frame_of(platform(), Json::object()), {10, 10, 12, 40}, 1568);
            }),
            "zoom region is too small");
}

TEST(X11Screen, VaultWindowsAreMaskedAndHidden) {
  // The vault process also shows an unmanaged pop-up (a menu) with no class.
  Client vault("telvar-vault", "00ff00", 600, 100, 400, 300, "Telvar Vault",
               {"--popup", "300,500,100,80"});
  Client blue("blue", "0000ff", 800, 150, 300, 200);  // on top, overlapping the vault
  // The points below are measured from the bounds read back, not from the requested geometry,
  // because the window manager may place a client elsewhere to make room for its frame.
  Rect v = vault.bounds(), b = blue.bounds();
  // The pop-up covers 300..400 by 500..580, so 350, 540 is its middle. The wait is needed because
  // the masked capture must be black there: taken before the pop-up is drawn, it could pass on a
  // black background.
  ASSERT_TRUE(eventually([&] { return rgb(x11::capture({0, 0, 1280, 800}, false), 350, 540) == kGreen; }));
  // The same screen is captured without and with masking. The unmasked picture proves that the
  // green and blue are really there, so that black in the other one comes from the mask.
  x11::Image raw = x11::capture({0, 0, 1280, 800}, false);
  x11::Image masked = x11::capture({0, 0, 1280, 800}, true);
  EXPECT_EQ(rgb(raw, static_cast<int>(v.x + 20), static_cast<int>(v.y + 20)), kGreen);
  EXPECT_EQ(rgb(masked, static_cast<int>(v.x + 20), static_cast<int>(v.y + 20)), kBlack);
  // The title bar of the vault window is masked too, and so is its pop-up.
  EXPECT_EQ(rgb(masked, static_cast<int>(v.x + 20), static_cast<int>(v.y - 5)), kBlack);
  EXPECT_EQ(rgb(masked, 350, 540), kBlack);
  // The vault's whole rectangle is black, also where a window lies in front
  // of it; the rest of that window keeps its pixels.
  EXPECT_EQ(rgb(raw, static_cast<int>(b.x + 150), static_cast<int>(b.y + 100)), kBlue);
  // With the windows where they were asked for, the vault spans x 600..1000 and the blue one
  // 800..1100. Then b.x + 150 is 950, over the vault, and b.x + 250 is 1050, past its right edge.
  EXPECT_EQ(rgb(masked, static_cast<int>(b.x + 150), static_cast<int>(b.y + 100)), kBlack);
  EXPECT_EQ(rgb(masked, static_cast<int>(b.x + 250), static_cast<int>(b.y + 100)), kBlue);

  // The ordinary screenshot path has to mask as well, not just a capture that asks for it. The
  // pixel is looked up with unscaled screen coordinates, so this shot is expected at full size.
  Decoded shot = decode(shoot(Json::object()));
  EXPECT_EQ(shot.at(static_cast<int>(v.x + 20), static_cast<int>(v.y + 20)), kBlack);

  std::string hidden = "window " + std::to_string(vault.id()) +
                       " belongs to Telvar Vault or Telvar Computer Use, which computer use never "
                       "shows or controls";
  EXPECT_EQ(error_of([&] { shoot({{"window", vault.id()}}); }), hidden);
  // The list leaves the vault out, while the lookups by id and by point below still find its
  // windows and mark them as the vault's. Code that uses those lookups must test the flag itself.
  Json list = platform().list_windows(std::nullopt, frames::pixel_fn(platform(), 1568));
  for (const Json& row : list) EXPECT_NE(row["window"], vault.id());
  EXPECT_TRUE(platform().window(vault.id())->vault);
  EXPECT_TRUE(platform().window_at({v.x + 20, v.y + 20})->vault);
  // Its frame (title bar) and its pop-up are the vault's too; the window in
  // front of it is not.
  EXPECT_TRUE(platform().window_at({v.x + 20, v.y - 5})->vault);
  EXPECT_TRUE(platform().window_at({350, 540})->vault);
  EXPECT_FALSE(platform().window_at({b.x + 150, b.y + 100})->vault);
  // The client is running under this class, yet the answer is the one for an unknown app. With a
  // desktop entry for the vault installed, LinksOpenWithTheirHandlerOnly expects an outright
  // refusal instead.
  EXPECT_EQ(error_of([&] { platform().activate("telvar-vault"); }),
            "no app called \"telvar-vault\" is running or installed; use its name as Finder "
            "shows it, or its bundle id");
}

TEST(X11Input, PointerEventsReachTheClient) {
  Client c("pointer", "ff0000", 100, 100, 400, 300);
  platform().activate("pointer");
  Rect b = c.bounds();
  Ctx k;
  platform().click({b.x + 10, b.y + 20}, Button::left, 1, 0, k.ctx);
  // A row of the client's log is the event, the button, x and y inside the window, and the
  // modifier state. X reports the state as it was just before the event, so the press has 0 and
  // the release 256, which is Button1Mask.
  EXPECT_TRUE(c.logged("press 1 10 20 0"));
  EXPECT_TRUE(c.logged("release 1 10 20 256"));
  // One stamp each for the move, the button down and the button up.
  // AFailurePartWayReleasesWhatWasPressed relies on the same counting to fail at a chosen step.
  EXPECT_EQ(k.stamps, 3);

  // The log is emptied between steps because the checks search all of it: a row left from an
  // earlier click could satisfy a later one.
  c.clear();
  platform().click({b.x + 30, b.y + 40}, Button::right, 1, keymap::kControl, k.ctx);
  // State 4 is ControlMask, so Control was already down when the right button, number 3, was
  // pressed.
  EXPECT_TRUE(c.logged("press 3 30 40 4"));
  c.clear();
  platform().click({b.x + 30, b.y + 40}, Button::left, 2, 0, k.ctx);
  // The middle of a double click, matched as one string: the second press must follow the first
  // release directly, with no other row between them.
  ASSERT_TRUE(c.logged("release 1 30 40 256\npress 1 30 40 0\nrelease 1 30 40 256"));

  c.clear();
  ASSERT_TRUE(platform().drag({b.x + 100, b.y + 100}, {b.x + 300, b.y + 200}, k.ctx));
  EXPECT_TRUE(c.logged("press 1 100 100"));
  // The drag covers 200 by 100, and 110, 105 is one twentieth of the way. The row shows that the
  // pointer travels in small steps while the button is held; a single jump to the end would not
  // produce it.
  EXPECT_TRUE(c.logged("drag 110 105"));
  EXPECT_TRUE(c.logged("drag 300 200"));
  EXPECT_TRUE(c.logged("release 1 300 200"));

  // A drag that is cancelled releases the button where it stopped.
  c.clear();
  Ctx stop;
  stop.cancel = true;
  // Cancelling is already asked for when the drag begins. The button still goes down at 50, 50 and
  // has to come up there, and the false result tells the caller that the drag was not completed.
  EXPECT_FALSE(platform().drag({b.x + 50, b.y + 50}, {b.x + 250, b.y + 150}, stop.ctx));
  EXPECT_TRUE(c.logged("release 1 50 50"));

  c.clear();
  platform().move({b.x + 200, b.y + 150}, k.ctx);
  // The wheel arrives as button presses: 4 is up, 5 down and 6 left. The counts expected below pin
  // two rules: 50 steps to the left are cut to 10, and "Up" with a capital is not taken as "up"
  // but scrolls down.
  platform().scroll("up", 2, k.ctx);
  platform().scroll("left", 50, k.ctx);
  platform().scroll("Up", 1, k.ctx);
  EXPECT_TRUE(eventually([&] {
    std::string l = c.log();
    auto count = [&](const std::string& s) {
      size_t n = 0;
      for (size_t at = l.find(s); at != std::string::npos; at = l.find(s, at + 1)) ++n;
      return n;
    };
    return count("press 4 ") == 2 && count("press 6 ") == 10 && count("press 5 ") == 1;
  }));
  // Scrolling must leave the pointer where the move put it.
  auto p = platform().pointer();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Point{b.x + 200, b.y + 150}));
}

TEST(X11Input, ChordsPressKeysByPosition) {
  Client c("keys", "ff0000", 100, 100, 400, 300);
  platform().activate("keys");
  // Keys go to whichever window has the focus, so nothing is pressed until the client is known to
  // be in front. The frontmost window is optional, hence the test for its presence before its
  // class is read.
  ASSERT_TRUE(eventually([&] { return platform().frontmost() && platform().frontmost()->bundle_id == "keys"; }));
  Ctx k;
  platform().press(keymap::chord("shift+a"), k.ctx);
  platform().press(keymap::chord("cmd+t"), k.ctx);
  platform().press(keymap::chord("Return"), k.ctx);
  platform().press(keymap::chord("f5"), k.ctx);
  // Key rows hold the character, or the name of the key in angle brackets, and then the modifier
  // state: 1 is ShiftMask and 4 is ControlMask. Shift+a therefore arrives as a capital A with
  // state 1.
  EXPECT_TRUE(c.logged("key A 1"));
  EXPECT_TRUE(c.logged("key t 4"));  // Command is Control on X
  EXPECT_TRUE(c.logged("key <Return> 0"));
  EXPECT_TRUE(c.logged("key <F5> 0"));
}

TEST(X11Input, TypingFollowsTheLayout) {
  Client c("typing", "ff0000", 100, 100, 400, 300);
  platform().activate("typing");
  ASSERT_TRUE(eventually([&] { return platform().frontmost() && platform().frontmost()->bundle_id == "typing"; }));
  Ctx k;
  // Printing the exit status turns a failing setxkbmap into output that differs from 0. The layout
  // belongs to the X server, not to this process, so a change of it is seen by the clients and the
  // tests that follow.
  ASSERT_EQ(run("setxkbmap us; echo $?"), "0\n");
  // The count is in characters, not bytes: the text has 8 characters in 11 bytes of UTF-8, as é
  // takes two and € three.
  EXPECT_EQ(platform().type_text("Hi! é€\n\t", k.ctx), 8u);
  // Line feed and tab become the Return and Tab keys. The US layout has neither é nor €, yet both
  // must arrive with state 0, without a modifier that the app could take for a shortcut.
  for (const char* line : {"key H 1", "key i 0", "key ! 1", "key   0", "key é 0", "key € 0",
                           "key <Return> 0", "key <Tab> 0"})
    EXPECT_TRUE(c.logged(line)) << line << "\n" << c.log();

  // German layout: y and z swap places, @ is on the third level of Q, ä has its own key.
  ASSERT_EQ(run("setxkbmap de; echo $?"), "0\n");
  c.clear();
  EXPECT_EQ(platform().type_text("zy@ä", k.ctx), 4u);
  std::string log;
  // The ä is typed last, so once it is in the log the earlier characters are there too and can be
  // checked without waiting again.
  EXPECT_TRUE(eventually([&] { return (log = c.log()).find("ä") != std::string::npos; }));
  // Typing by US key positions would give y and z the wrong way round under this layout, so the
  // order of these two rows shows that the current layout was used.
  EXPECT_NE(log.find("key z 0\nkey y 0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("key @ 128\n"), std::string::npos) << log;  // AltGr (Mod5) + Q
  EXPECT_NE(log.find("key ä 0\n"), std::string::npos) << log;
  // The later tests share the server and expect the US layout again.
  run("setxkbmap us");

  // Stopping: cancelled, or in use, before any character.
  Ctx cancelled;
  cancelled.cancel = true;
  EXPECT_EQ(platform().type_text("abc", cancelled.ctx), 0u);
  Ctx busy;
  busy.busy = true;
  EXPECT_EQ(platform().type_text(std::string(45, 'x'), busy.ctx), 0u);
}

// Every keycode's symbols in the core keymap.
std::vector<std::vector<KeySym>> core_keymap() {
  // A connection of its own is opened for each reading, so the rows show what the server holds
  // now. Row 0 belongs to the lowest keycode, not to keycode 0. The result is empty if the display
  // cannot be opened.
  std::vector<std::vector<KeySym>> rows;
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return rows;
  int lo = 0, hi = 0, per = 0;
  XDisplayKeycodes(d, &lo, &hi);
  // Xlib returns one flat array with the same number of symbols for each keycode. With 7 per
  // keycode, row 2 is made of entries 14 to 20. The array belongs to Xlib and must go back through
  // XFree.
  if (KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(lo), hi - lo + 1, &per)) {
    for (int kc = 0; kc <= hi - lo; ++kc) rows.emplace_back(syms + kc * per, syms + (kc + 1) * per);
    XFree(syms);
  }
  XCloseDisplay(d);
  return rows;
}

// A busy app reads a key's symbols only when it gets to the key. Characters
// the layout lacks, more of them than there are spare keys, still arrive as
// typed, and the keymap is as it was once typing has been quiet a while.
TEST(X11Input, ABusyAppGetsTheCharactersTheLayoutLacks) {
  ASSERT_EQ(run("setxkbmap us; echo $?"), "0\n");
  // The snapshot is taken after the layout is set and before anything is typed, since the end of
  // the test compares the whole keymap with it.
  const auto before = core_keymap();
  ASSERT_FALSE(before.empty());
  // The slow client lags behind the typing. If a borrowed key were given its next character too
  // early, the client would look up the new symbol for an older key press and log the wrong
  // character.
  Client c("busy-typing", "ff0000", 100, 100, 400, 300, "Test window", {"--slow-keys", "100"});
  platform().activate("busy-typing");
  ASSERT_TRUE(eventually([&] { return platform().frontmost() && platform().frontmost()->bundle_id == "busy-typing"; }));
  Ctx k;
  const std::vector<std::string> chars = {"é", "è", "ê", "ë", "à", "â", "ä", "å", "æ",
                                          "ç", "ñ", "ø", "œ", "ß", "ð", "þ", "€", "£"};
  std::string text, expected;
  // The text and the expected log are built together, one row per character. State 0 in each row
  // means that the character sits on the plain level of its key.
  for (const std::string& ch : chars) text += ch, expected += "key " + ch + " 0\n";
  EXPECT_EQ(platform().type_text(text, k.ctx), chars.size());
  std::string log;
  // The £ is the last of the 18 characters, so its row marks the end of the run. The long limit
  // leaves the slow client time to work through its queue.
  EXPECT_TRUE(eventually([&] { return (log = c.log()).find("key £") != std::string::npos; }, 20000ms));
  // The whole run is compared as the end of the log, so a character that is lost, doubled, wrong
  // or out of order fails the test.
  EXPECT_TRUE(log.ends_with("\n" + expected)) << log;
  // The borrowed keys are given back only after a quiet time, so the keymap is polled instead of
  // being compared at once.
  EXPECT_TRUE(eventually([&] { return core_keymap() == before; }, 10000ms));
}

// With no keycode free, the last one is lent for a while and given back.
TEST(X11Input, AKeymapWithoutFreeKeysLendsItsLastKey) {
  ASSERT_EQ(run("setxkbmap us; echo $?"), "0\n");
  {
    ::Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const auto rows = core_keymap();
    int lo = 0, hi = 0;
    XDisplayKeycodes(d, &lo, &hi);
    for (int kc = lo; kc <= hi; ++kc) {
      const auto& row = rows[static_cast<std::size_t>(kc - lo)];
      // A keycode counts as free when its whole row is NoSymbol. Each such key gets a filler
      // symbol, so that typing é finds no spare key to use.
      if (std::all_of(row.begin(), row.end(), [](KeySym k) { return k == NoSymbol; })) {
        KeySym filler = 0xffffff;  // VoidSymbol
        XChangeKeyboardMapping(d, kc, 1, &filler, 1);
      }
    }
    // Requests to the server are queued. Waiting until they are carried out makes sure that the
    // snapshot below, read over another connection, already contains the fillers.
    XSync(d, False);
    XCloseDisplay(d);
  }
  // The reference is the filled keymap, not the plain US one: the lent key has to get its former
  // symbols back and the fillers have to stay.
  const auto full = core_keymap();
  Client c("lending", "ff0000", 100, 100, 400, 300);
  platform().activate("lending");
  ASSERT_TRUE(eventually([&] { return platform().frontmost() && platform().frontmost()->bundle_id == "lending"; }));
  Ctx k;
  EXPECT_EQ(platform().type_text("é", k.ctx), 1u);
  EXPECT_TRUE(c.logged("key é 0")) << c.log();
  EXPECT_TRUE(eventually([&] { return core_keymap() == full; }, 10000ms));
  // Loading the layout again removes the fillers, so that later tests find spare keys.
  run("setxkbmap us");
}

TEST(X11Input, PasteRestoresTheClipboard) {
  Client c("paste", "ff0000", 100, 100, 400, 300);
  platform().activate("paste");
  ASSERT_TRUE(eventually([&] { return platform().frontmost() && platform().frontmost()->bundle_id == "paste"; }));
  // xclip stays in the background to serve the selection. Its output is sent away from the pipe
  // that run reads, as a pipe it kept open would hold up the end of that output.
  ASSERT_EQ(run("printf before | xclip -selection clipboard -i >/dev/null 2>&1; echo $?"), "0\n");
  // xclip takes the selection from its background process.
  ASSERT_TRUE(eventually([] { return run("xclip -o -selection clipboard 2>/dev/null") == "before"; }));
  Ctx k;
  platform().paste("pasted text", k.ctx);
  EXPECT_TRUE(c.logged("paste pasted text")) << c.log();
  // Read once, without polling: by the time the client has logged the paste, the old content must
  // be back.
  EXPECT_EQ(run("xclip -o -selection clipboard"), "before");
  // A second paste saves the restored content (now served by the helper).
  platform().paste("second", k.ctx);
  EXPECT_TRUE(c.logged("paste second"));
  EXPECT_EQ(run("xclip -o -selection clipboard"), "before");
}

TEST(X11Input, PostingWithoutAServerIsAnError) {
  // Building the platform for a display without a server must not fail by itself. The error is
  // expected at the first attempt to post, with the same text for the pointer and the keys.
  auto dead = make_x11_platform(":59999");
  Ctx k;
  EXPECT_EQ(error_of([&] { dead->move({1, 1}, k.ctx); }), "could not post input events");
  EXPECT_EQ(error_of([&] { dead->press({0, 0}, k.ctx); }), "could not post input events");
}

TEST(X11Windows, ListActivateMoveResizeMinimize) {
  Client a("alpha", "ff0000", 100, 100, 300, 200, "Alpha");
  Client b("beta", "0000ff", 500, 300, 300, 200, "Beta");
  // Three windows are open but the list below has two rows: a window only 30 wide is left out,
  // though it is 500 high.
  Client tiny("tiny", "00ff00", 900, 100, 30, 500);
  // The app is found by its class, "beta", whatever the case of the letters.
  platform().activate("BETA");
  std::string active = run("xprop -root _NET_ACTIVE_WINDOW");
  char hex[32];
  // xprop prints window ids in hexadecimal, so the id is written the same way before it is
  // searched for.
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(b.id()));
  EXPECT_NE(active.find(hex), std::string::npos) << active;

  auto pixel = frames::pixel_fn(platform(), 640);
  Json list = platform().list_windows(std::nullopt, pixel);
  ASSERT_EQ(list.size(), 2u) << list.dump();
  // Rows run from front to back, and order 0 is the window in front.
  EXPECT_EQ(list[0]["window"], b.id());
  EXPECT_EQ(list[0]["order"], 0);
  EXPECT_EQ(list[0]["frontmost"], true);
  EXPECT_EQ(list[0]["bundleId"], "beta");
  EXPECT_EQ(list[0]["title"], "Beta");
  EXPECT_EQ(list[0]["sizePt"], Json::array({300, 200}));
  Rect bb = b.bounds();
  // The frame is left, top, right and bottom in screenshot pixels, here half the screen's values.
  // The size in sizePt stays unscaled: 300 by 200.
  EXPECT_EQ(list[0]["frame"], Json::array({std::lround(bb.x / 2), std::lround(bb.y / 2),
                                           std::lround(bb.max_x() / 2), std::lround(bb.max_y() / 2)}));
  EXPECT_EQ(list[1]["frontmost"], false);
  Json only = platform().list_windows(std::string("ALPHA"), pixel);
  ASSERT_EQ(only.size(), 1u);
  // The filter drops rows but does not number them again: alpha keeps order 1, its place among all
  // the listed windows, although it is the only row left.
  EXPECT_EQ(only[0]["order"], 1);

  // The target is given here in screen points, and the window ends up at exactly 200, 150. Over
  // the socket the same move is asked for as 100, 75 in a 640 wide screenshot, so the scaling is
  // done before this call.
  Json moved = platform().window_op("move", {{"window", a.id()}}, Point{200, 150}, pixel);
  EXPECT_EQ(moved["app"], "computer_use_x1");
  EXPECT_TRUE(eventually([&] { return a.bounds().x == 200 && a.bounds().y == 150; })) << a.bounds().x;
  platform().window_op("resize", {{"window", a.id()}, {"size", {20, 20}}}, std::nullopt, pixel);
  // A request for 20 by 20 ends at 80 by 60, the smallest size that a resize gives.
  EXPECT_TRUE(eventually([&] { return a.bounds().w == 80 && a.bounds().h == 60; }));
  EXPECT_EQ(error_of([&] { platform().window_op("resize", {{"window", a.id()}, {"size", {800}}}, std::nullopt, pixel); }),
            "resize needs size [width, height] in points");
  EXPECT_EQ(error_of([&] { platform().window_op("move", {{"window", a.id()}}, std::nullopt, pixel); }),
            "move needs coordinate [x, y]: the new top-left, in screenshot pixels");
  // Names of operations must match exactly, unlike names of apps: "Focus" with a capital is
  // answered like a missing operation.
  EXPECT_EQ(error_of([&] { platform().window_op("Focus", {{"window", a.id()}}, std::nullopt, pixel); }),
            "window needs op: focus, move, resize, minimize or restore");
  EXPECT_EQ(error_of([&] { platform().window_op("focus", {}, std::nullopt, pixel); }),
            "window needs `window` (an id from list_windows) or `app`");
  EXPECT_EQ(error_of([&] { platform().window_op("focus", {{"app", "nothing"}}, std::nullopt, pixel); }),
            "\"nothing\" is not running; use activate to start it");

  Json mini = platform().window_op("minimize", {{"window", a.id()}}, std::nullopt, pixel);
  EXPECT_EQ(mini["minimized"], true);
  // The state is read once, straight after the call, so minimize must not return before the window
  // manager has marked the window as hidden.
  std::string state = run("xprop -id " + std::to_string(a.id()) + " _NET_WM_STATE");
  EXPECT_NE(state.find("_NET_WM_STATE_HIDDEN"), std::string::npos) << state;
  EXPECT_EQ(platform().list_windows(std::string("alpha"), pixel).size(), 0u);
  // The app's only window is minimized and no longer listed, yet restore has to find it by the
  // app's name. The context read below shows that it also comes to the front.
  Json back = platform().window_op("restore", {{"app", "alpha"}}, std::nullopt, pixel);
  EXPECT_EQ(back["minimized"], false);
  EXPECT_EQ(platform().list_windows(std::string("alpha"), pixel).size(), 1u);

  Json ctx = platform().context();
  EXPECT_EQ(ctx["frontmost"]["bundleId"], "alpha");
  EXPECT_EQ(ctx["frontmost"]["windowTitle"], "Alpha");
  // No "focused" entry is expected from this back end, so callers must cope with its absence.
  EXPECT_FALSE(ctx.contains("focused"));
}

TEST(X11Windows, LinksOpenWithTheirHandlerOnly) {
  fs::path dir = temp_dir();
  fs::create_directories(dir / "data/applications");
  fs::create_directories(dir / "config");
  fs::path out = dir / "opened.txt";
  {
    // The script adds each argument as a line of its own, which shows how the command line was
    // split. The block closes the stream before the script is run: Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream s(dir / "record.sh");
    s << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << out.string() << "\n";
  }
  fs::permissions(dir / "record.sh", fs::perms::owner_all);
  std::ofstream(dir / "data/applications/recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << (dir / "record.sh").string()
      << " --url %u\n";
  // This entry makes the vault an installed app and, through the list below, the handler of vaultx
  // links. The refusals can then be tested both by link and by name.
  std::ofstream(dir / "data/applications/telvar-vault.desktop")
      << "[Desktop Entry]\nType=Application\nName=Telvar Vault\nExec=/bin/false %u\nStartupWMClass=telvar-vault\n";
  std::ofstream(dir / "config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=recorder.desktop\nx-scheme-handler/http=recorder.desktop\n"
         "x-scheme-handler/vaultx=telvar-vault.desktop\n";
  // The lookup of apps and handlers follows these variables. The system's data directories are
  // replaced by a folder that does not exist, so entries installed on the machine cannot change
  // the results.
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);

  auto opened = [&] { return slurp(out); };

  // Blanks and line ends around the address are dropped, and a host without a scheme gets https.
  // The script must receive the finished address as one argument.
  EXPECT_EQ(platform().open("  example.com/path?q=1 \n", std::nullopt),
            (Json{{"opened", "https://example.com/path?q=1"}}));
  EXPECT_TRUE(eventually([&] { return opened() == "--url\nhttps://example.com/path?q=1\n"; })) << opened();
  // The script appends, so the file is removed to let the next comparison see the new lines alone.
  fs::remove(out);
  // "localhost:" must not be read as a scheme: the address gets http in front. The app is asked
  // for by its displayed name and reported by the id of its entry.
  EXPECT_EQ(platform().open("localhost:8080/x", std::string("Recorder")),
            (Json{{"opened", "http://localhost:8080/x"}, {"app", "recorder"}}));
  EXPECT_TRUE(eventually([&] { return opened() == "--url\nhttp://localhost:8080/x\n"; })) << opened();

  // Each row is an address, an optional app and the exact error. The file scheme is recognised in
  // capitals too, and the vault is refused both as the default handler of a link and as the app
  // named for an ordinary one.
  struct Case {
    std::string url;
    std::optional<std::string> app;
    std::string error;
  } cases[] = {
      {" \t ", std::nullopt, "open needs url"},
      {"FILE:///etc/passwd", std::nullopt, "open does not open files; use the Shell tool for those"},
      {"example.com/a b", std::nullopt, "\"example.com/a b\" is not a URL"},
      {"vaultx://item/1", std::nullopt, "computer use does not open Telvar Vault"},
      {"https://example.com", std::string("telvar-vault"), "computer use does not open Telvar Vault"},
      {"https://example.com", std::string("nope"), "no app called \"nope\" is running or installed"},
      {"nohandler:abc", std::nullopt, "could not open nohandler:abc: no app is set to open nohandler links"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { platform().open(c.url, c.app); }), c.error) << c.url;

  // Activating an installed app starts it from its desktop entry.
  fs::remove(out);
  Json started = platform().activate("recorder");
  EXPECT_EQ(started["launched"], true);
  EXPECT_EQ(started["activated"], "Recorder");
  // Without an address %u must vanish from the command line. An empty argument in its place would
  // add an empty line after --url.
  EXPECT_TRUE(eventually([&] { return opened() == "--url\n"; })) << opened();
  EXPECT_EQ(error_of([&] { platform().activate("Telvar Vault"); }), "computer use does not open Telvar Vault");
  fs::remove_all(dir);
}

TEST(X11Screen, SaveToStaysUnderHome) {
  fs::path home = temp_dir();
  fs::path outside = temp_dir();
  const char* old = std::getenv("HOME");
  // The value is copied because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  std::string old_home = old ? old : "";
  setenv("HOME", home.c_str(), 1);
  fs::create_directories(home / "real");
  // Three traps for the cases below: a link that leads out of the home folder, a link that stays
  // inside it, and, in pics, a folder and a link whose names end in .png.
  fs::create_directory_symlink(outside, home / "escape");
  fs::create_directory_symlink(home / "real", home / "inner");
  fs::create_directories(home / "pics/dir.png");
  fs::create_symlink(outside / "x.png", home / "pics/link.png");
  // Four bytes are enough, since the content is written as it is given and not checked as an
  // image.
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G'};
  std::string h = home.string();
  struct Case {
    std::string path, error;
  } cases[] = {
      {"/tmp/x.png", "save_to must be a path under " + h},
      {"shots/x.png", "save_to must be a path under " + h},
      {h + "/../x.png", "save_to must be a path under " + h},
      {"~/shots/x.jpg", "save_to must end in .png"},
      {"~/repo/.git/x.png", "save_to may not be inside a .git folder"},
      {"~/escape/x.png", "save_to leads outside " + h + " through a symlink"},
      {"~/escape/new/x.png", "save_to leads outside " + h + " through a symlink"},
      {"~/inner/x.png", "save_to leads outside " + h + " through a symlink"},  // no link is followed
      {"~/pics/dir.png", "save_to names something that is not a plain file"},
      {"~/pics/link.png", "save_to names something that is not a plain file"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { x11::save_png(png, c.path); }), c.error) << c.path;
  // A refusal must come before anything is created. The path through escape/new would otherwise
  // leave a folder behind on the far side of the link.
  EXPECT_TRUE(fs::is_empty(outside));

  // Missing folders are created, "." and the double slash disappear from the path, and the ending
  // is accepted in capitals and kept as written. The result is compared with the canonical home,
  // as the temporary folder may itself be reached through a link.
  std::string written = x11::save_png(png, "~/a/./b//shot.PNG");
  EXPECT_EQ(written, fs::canonical(home).string() + "/a/b/shot.PNG");
  EXPECT_EQ(slurp(written), std::string("\x89PNG"));
  struct stat st{};
  ASSERT_EQ(stat(written.c_str(), &st), 0);
  // Only the owner may read the picture or enter a folder made for it. The mask 0777 removes the
  // file type bits that stat reports along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((home / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Overwriting a plain file is fine, and leaves no temporary file behind.
  x11::save_png(png, h + "/a/b/shot.PNG");
  // The distance between the iterators is the number of entries in the folder. One means that the
  // second save replaced the file and left nothing beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "a/b"), fs::directory_iterator()), 1);

  // Through a screenshot: "savedTo" holds the path written.
  Json shot = shoot({{"saveTo", "~/shots/s.png"}}, 200);
  EXPECT_EQ(shot["savedTo"], fs::canonical(home).string() + "/shots/s.png");
  EXPECT_EQ(unbase64(shot["imageBase64"]).size(), fs::file_size(home / "shots/s.png"));
  setenv("HOME", old_home.c_str(), 1);
  fs::remove_all(home);
  fs::remove_all(outside);
}

TEST(X11Program, APersonDrivesItOverItsSocket) {
  Client c("driven", "ff0000", 100, 100, 400, 300, "Driven");
  fs::path dir = temp_dir();
  fs::path sock = dir / "cu.sock", tray = dir / "tray";
  // One peer program plays both callers. The helper is given one path for the agent and another
  // for the tray, so the copy provides the second path.
  fs::copy_file(TEST_PEER_PATH, tray);
  fs::permissions(tray, fs::perms::owner_all);
  pid_t helper = fork();
  if (helper == 0) {
    execl(HELPER_PATH, HELPER_PATH, "--socket", sock.c_str(), "--trusted-agent", TEST_PEER_PATH,
          "--trusted-tray", tray.c_str(), "--no-prompt", nullptr);
    // Reached only if execl fails. _exit ends the child at once, without running the test
    // program's own exit handlers a second time.
    _exit(127);
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(sock); }));
  pointer_away();
  auto call = [&](const fs::path& peer, const Json& request) {
    // The request is passed in single quotes through a shell, so it must not contain a single
    // quote itself. An empty reply becomes a null value, which fails the checks on "ok" instead of
    // throwing in the parser.
    std::string reply = run(peer.string() + " " + sock.string() + " '" + request.dump() + "'");
    return reply.empty() ? Json() : Json::parse(reply);
  };
  EXPECT_EQ(call(tray, {{"op", "set_level"}, {"level", "control"}})["ok"], true);

  Json shot = call(TEST_PEER_PATH, {{"op", "act"}, {"action", "screenshot"}, {"level", "see"}, {"maxEdge", 640}});
  ASSERT_EQ(shot["ok"], true) << shot.dump();
  EXPECT_EQ(shot["result"]["width"], 640);
  EXPECT_EQ(shot["result"]["frontmost"]["bundleId"], "driven");
  Rect b = c.bounds();
  Decoded d = decode(shot["result"]);
  EXPECT_EQ(d.at(static_cast<int>(b.mid_x() / 2), static_cast<int>(b.mid_y() / 2)), kRed);

  // The person's own input pauses control for a moment.
  ASSERT_TRUE(eventually([&] { return platform().seconds_since_input() > 1.6; }, 4000ms));
  run("xdotool mousemove 5 5");
  Json click = {{"op", "act"}, {"action", "left_click"}, {"level", "control"}, {"maxEdge", 640},
                {"coordinate", {std::lround(b.x / 2) + 5, std::lround(b.y / 2) + 5}}};
  Json paused = call(TEST_PEER_PATH, click);
  EXPECT_EQ(paused["ok"], false);
  EXPECT_TRUE(paused["error"].get<std::string>().starts_with("paused: ")) << paused.dump();
  // The same request is sent again once the person's input is old enough, and now it has to go
  // through.
  ASSERT_TRUE(eventually([&] { return platform().seconds_since_input() > 1.6; }, 4000ms));
  Json clicked = call(TEST_PEER_PATH, click);
  EXPECT_EQ(clicked["ok"], true) << clicked.dump();
  // The click was given in half-size pixels, so an odd window position shifts it by one. At x 100
  // it is 50 + 5 = 55, doubled 110, or 10 inside the window. At x 101 it is 51 + 5 = 56, doubled
  // 112, or 11 inside.
  long ex = (std::lround(b.x / 2) + 5) * 2 - static_cast<long>(b.x);
  long ey = (std::lround(b.y / 2) + 5) * 2 - static_cast<long>(b.y);
  EXPECT_TRUE(c.logged("press 1 " + std::to_string(ex) + " " + std::to_string(ey) + " 0")) << c.log();
  Json typed = call(TEST_PEER_PATH, {{"op", "act"}, {"action", "type"}, {"level", "control"}, {"text", "ok"}});
  EXPECT_EQ(typed["result"]["typed"], 2) << typed.dump();
  EXPECT_TRUE(c.logged("key o 0\nkey k 0"));

  kill(helper, SIGTERM);
  int status = 0;
  waitpid(helper, &status, 0);
  // The helper must end by itself with status 0 after SIGTERM. Being killed by the signal would
  // make WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fs::remove_all(dir);
}


TEST(X11Windows, TextThatIsNotUtf8IsReadAsLatin1) {
  // WM_NAME only, in Latin-1 bytes, and a Latin-1 class.
  Client c("latin\xe9", "ff0000", 100, 100, 300, 200, "Caf\xe9 cr\xe8me", {"--wm-name-only"});
  // The byte E9 is é in Latin-1 and becomes the two bytes C3 A9 in UTF-8. The app has to be found
  // by the converted class, which is also the form that the replies contain.
  platform().activate("latin\xc3\xa9");
  ASSERT_TRUE(eventually([&] { return platform().frontmost() && platform().frontmost()->pid == c.pid(); }));
  Json ctx = platform().context();
  EXPECT_EQ(ctx["frontmost"]["windowTitle"], "Caf\xc3\xa9 cr\xc3\xa8me");
  EXPECT_EQ(ctx["frontmost"]["bundleId"], "latin\xc3\xa9");
  Json list = platform().list_windows(std::string("latin\xc3\xa9"), frames::pixel_fn(platform(), 1568));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "Caf\xc3\xa9 cr\xc3\xa8me");
  // The JSON library throws when it writes a string that is not valid UTF-8, so one unconverted
  // title would spoil the whole reply.
  EXPECT_NO_THROW(list.dump());
}

// Over the socket: the reply carries Latin-1 text, and the window action,
// whose operation comes in "windowOp", is reachable.
TEST(X11Program, LatinTitlesAndWindowOpsOverTheSocket) {
  Client c("latin", "ff0000", 100, 100, 300, 200, "Caf\xe9", {"--wm-name-only"});
  platform().activate("latin");
  Helper h;
  pointer_away();
  EXPECT_EQ(h.tray_call({{"op", "set_level"}, {"level", "control"}})["ok"], true);
  ASSERT_TRUE(eventually([&] { return platform().frontmost() && platform().frontmost()->pid == c.pid(); }));
  Json list = h.agent_call({{"op", "act"}, {"action", "list_windows"}, {"app", "latin"}, {"level", "see"}});
  ASSERT_EQ(list["ok"], true) << list.dump();
  EXPECT_EQ(list["result"]["windows"][0]["title"], "Caf\xc3\xa9");
  EXPECT_EQ(list["result"]["frontmost"]["windowTitle"], "Caf\xc3\xa9");

  quiet();
  // "op" already names the kind of request, so the window operation travels in "windowOp". The
  // coordinate belongs to a 640 wide screenshot of the 1280 wide screen: 100, 75 is doubled to
  // 200, 150.
  Json moved = h.agent_call({{"op", "act"}, {"action", "window"}, {"windowOp", "move"},
                             {"window", c.id()}, {"coordinate", {100, 75}}, {"maxEdge", 640},
                             {"level", "control"}});
  ASSERT_EQ(moved["ok"], true) << moved.dump();
  EXPECT_EQ(moved["result"]["op"], "move");
  EXPECT_TRUE(eventually([&] { return c.bounds().x == 200 && c.bounds().y == 150; }));
  quiet();
  Json mini = h.agent_call({{"op", "act"}, {"action", "window"}, {"windowOp", "minimize"},
                            {"app", "latin"}, {"level", "control"}});
  EXPECT_EQ(mini["result"]["minimized"], true) << mini.dump();
  quiet();
  // With "windowOp" left out, the "act" in "op" must not be taken for the window operation; the
  // error is the one for a missing operation.
  Json none = h.agent_call({{"op", "act"}, {"action", "window"}, {"window", c.id()}, {"level", "control"}});
  EXPECT_EQ(none["error"], "window needs op: focus, move, resize, minimize or restore");
}

// Long runs of input over the socket: capped per request, one at a time, paused
// when the person presses a key between two keystrokes, stopped when the
// agent hangs up or the level drops; what reached the app matches what the
// helper reports.
TEST(X11Program, LongInputRunsPauseStopAndRunOneAtATime) {
  Client c("runs", "ff0000", 100, 100, 400, 300, "Runs");
  platform().activate("runs");
  ASSERT_TRUE(eventually([&] { return platform().frontmost() && platform().frontmost()->pid == c.pid(); }));
  Helper h;
  ASSERT_EQ(h.tray_call({{"op", "set_level"}, {"level", "control"}})["ok"], true);
  // Counts the rows of one key. The line feed put in front lets the first row match as well, and
  // the space after the name keeps the search from matching longer names that begin with it.
  auto keys = [&](const std::string& key) {
    std::string log = "\n" + c.log();
    size_t n = 0;
    for (size_t at = log.find("\nkey " + key + " "); at != std::string::npos;
         at = log.find("\nkey " + key + " ", at + 1))
      ++n;
    return n;
  };
  // Sends an agent request with the fields shared by the calls of this test filled in. The call
  // lasts until the peer is done, so runs that must be disturbed midway are started on a thread.
  auto act = [&](Json request, const std::string& flag = "") {
    request["op"] = "act";
    request["level"] = "control";
    return h.call(TEST_PEER_PATH, request, flag);
  };
  quiet();
  // A text over the limit is refused as a whole, not cut to 4000 characters. The check after the
  // next request confirms that no q was typed.
  EXPECT_EQ(act({{"action", "type"}, {"text", std::string(5000, 'q')}})["error"],
            "type takes at most 4000 characters in one request; send the rest in another");
  std::string chords;
  // 100 chords times 100 repeats are 10000 presses, well over the limit of 2000, though neither
  // number is over it alone.
  for (int i = 0; i < 100; ++i) chords += "q ";
  EXPECT_EQ(act({{"action", "key"}, {"text", chords}, {"repeat", 100}})["error"],
            "key takes at most 2000 presses in one request (chords times repeat); send the rest "
            "in another");
  EXPECT_EQ(keys("q"), 0u);

  // Typing: a second request is busy at once; the person's key pauses the run.
  Json typed;
  // The result is written by the thread and must be read only after the join.
  std::thread first([&] { typed = act({{"action", "type"}, {"text", std::string(1500, 'x')}}); });
  // Twenty characters in the log prove that the run is under way, so the next request really meets
  // a busy helper.
  ASSERT_TRUE(eventually([&] { return keys("x") >= 20; }));
  auto t0 = std::chrono::steady_clock::now();
  // The second request is turned away, not queued: the answer comes while the first run goes on,
  // and the Return must never reach the app.
  EXPECT_EQ(act({{"action", "key"}, {"text", "Return"}})["error"], std::string(messages::kBusy));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Shift alone types nothing, but it is input that the helper did not make, and that is what
  // pauses the run.
  run("xdotool key shift");  // the person
  first.join();
  ASSERT_EQ(typed["ok"], true) << typed.dump();
  // The helper's own count is the measure for the rest: it must be below 1500, agree with the
  // message and equal the number of characters that the app received.
  long n = typed["result"]["typed"].get<long>();
  EXPECT_LT(n, 1500);
  EXPECT_EQ(typed["result"]["paused"],
            "The person started using the Mac, so typing stopped after " + std::to_string(n) +
                " of 1500 characters. Take a screenshot before going on.");
  // (One may have met the person's Shift on its way.)
  EXPECT_TRUE(eventually([&] { return keys("x") + keys("X") == static_cast<size_t>(n); }))
      << keys("x") << " " << keys("X");
  EXPECT_EQ(keys("Return"), 0u);

  // Key presses: the same pause.
  quiet();
  Json pressed;
  std::thread second([&] { pressed = act({{"action", "key"}, {"text", "b"}, {"repeat", 100}}); });
  ASSERT_TRUE(eventually([&] { return keys("b") >= 5; }));
  run("xdotool key shift");
  second.join();
  ASSERT_EQ(pressed["ok"], true) << pressed.dump();
  std::string paused = pressed["result"].value("paused", "");
  EXPECT_TRUE(paused.starts_with("The person started using the Mac, so key presses stopped after "))
      << pressed.dump();
  EXPECT_LT(keys("b"), 100u);

  // The agent hangs up right after sending: nothing, or next to nothing, is typed.
  quiet();
  act({{"action", "type"}, {"text", std::string(1500, 'y')}}, "--hang-up");
  std::this_thread::sleep_for(1500ms);
  // Two counts a second apart must be equal, which shows that typing has ended and is not merely
  // slow. The bound of 50 out of 1500 allows for what was typed before the hang-up was noticed.
  size_t after = keys("y");
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(keys("y"), after);
  EXPECT_LT(after, 50u);
  // The person lowers the level mid-run: the answer says how much was typed.
  quiet();
  Json stopped;
  std::thread third([&] { stopped = act({{"action", "type"}, {"text", std::string(1500, 'z')}}); });
  ASSERT_TRUE(eventually([&] { return keys("z") >= 10; }));
  // Lowering the level must be accepted while the agent's run is still going; it is not answered
  // as busy.
  EXPECT_EQ(h.tray_call({{"op", "set_level"}, {"level", "see"}})["ok"], true);
  third.join();
  std::string error = stopped.value("error", "");
  EXPECT_TRUE(error.starts_with("This Mac is set to \"See the screen\" only, so type is refused."))
      << stopped.dump();
  size_t at = error.find(" Typing stopped after ");
  ASSERT_NE(at, std::string::npos) << error;
  // The searched phrase is 22 characters long, counting the blanks at both ends, so the number
  // begins right behind it. Reading stops at the blank after the digits.
  size_t z = std::stoul(error.substr(at + 22));
  EXPECT_TRUE(error.ends_with(" of 1500 characters.")) << error;
  EXPECT_TRUE(eventually([&] { return keys("z") == z; })) << keys("z") << " " << z;

  // And the helper serves the next request.
  EXPECT_EQ(h.tray_call({{"op", "set_level"}, {"level", "control"}})["ok"], true);
  quiet();
  EXPECT_EQ(act({{"action", "type"}, {"text", "ok"}})["result"]["typed"], 2);
}

// Apps started by the helper get no blocked or ignored signals and no
// descriptor above 2.
TEST(X11Windows, StartedAppsGetACleanSignalStateAndNoDescriptors) {
  fs::path dir = temp_dir();
  fs::create_directories(dir / "data/applications");
  fs::path report = dir / "report.txt";
  std::ofstream(dir / "data/applications/reporter.desktop")
      << "[Desktop Entry]\nType=Application\nName=Reporter\nExec=" << X11_CLIENT_PATH
      << " --report " << report.string() << "\n";
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
  // A descriptor the helper's starter left open without close-on-exec.
  int stray = open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 may reach the app, so the stray one has to lie above them for the last
  // check to mean anything.
  ASSERT_GT(stray, 2);
  // The helper's own state: SIGTERM and SIGINT blocked, SIGPIPE ignored.
  sigset_t block, old;
  // Blocked and ignored signals are both inherited through exec, so an app would start with this
  // state unless the launch resets it.
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  Json started = platform().activate("reporter");
  // The state is put back before the first check, because a failing ASSERT returns from the test
  // and would leave the signals blocked for the tests after it.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  signal(SIGPIPE, old_pipe);
  EXPECT_EQ(started["launched"], true);
  ASSERT_TRUE(eventually([&] { return fs::exists(report); }));
  std::string r = slurp(report);
  EXPECT_NE(r.find("SigBlk:\t0000000000000000\n"), std::string::npos) << r;
  // Signals 1..31; glibc keeps its two internal ones above those ignored in
  // the children of a threaded process.
  size_t at = r.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << r;
  // The 16 hexadecimal digits follow the label of 8 characters. Signal n is bit n - 1, so the mask
  // 0x7fffffff covers signals 1 to 31. An inherited SIGPIPE, number 13, would show as 0x1000.
  EXPECT_EQ(std::stoull(r.substr(at + 8, 16), nullptr, 16) & 0x7fffffffULL, 0u) << r;
  // No descriptor above 2 reaches the app: neither the helper's own pipes and
  // connections (the clipboard's among them) nor one it inherited itself
  // without close-on-exec.
  EXPECT_EQ(r.find("fd "), std::string::npos) << r;
  close(stray);
  fs::remove_all(dir);
}

// Keys and buttons an action pressed are released when it fails part-way.
TEST(X11Input, AFailurePartWayReleasesWhatWasPressed) {
  Client c("release", "ff0000", 100, 100, 400, 300);
  Rect b = c.bounds();
  XView x;
  // Its callback counts the stamps and throws at the chosen one; with fail_at left at 0 it never
  // throws. The callback holds the object's address, so the object must stay where it was made.
  struct Failing {
    int stamps = 0, fail_at = 0;
    InputContext ctx{[this] {
                       if (++stamps == fail_at) throw std::runtime_error("posting failed");
                     },
                     [] { return false; }, [] { return false; }, {}};
  };
  Failing ctrl_click;
  ctrl_click.fail_at = 3;  // the move, Control down, the button down
  EXPECT_EQ(error_of([&] { platform().click({b.x + 10, b.y + 10}, Button::left, 1, keymap::kControl, ctrl_click.ctx); }),
            "posting failed");
  // The error has passed through click to the caller, and by then neither Control nor the button
  // may still be down on the server. A key left down would alter the input of whatever comes next.
  EXPECT_EQ(x.pointer_state() & (ControlMask | Button1Mask), 0u);
  Failing dragging;
  dragging.fail_at = 5;  // mid-drag, the button held
  EXPECT_EQ(error_of([&] { platform().drag({b.x + 20, b.y + 20}, {b.x + 200, b.y + 200}, dragging.ctx); }),
            "posting failed");
  EXPECT_EQ(x.pointer_state() & Button1Mask, 0u);
  EXPECT_TRUE(c.logged("release 1 "));
}

TEST(X11Input, PasteNeverKeepsASecretAndKeepsLargeContent) {
  Client target("pastehere", "ff0000", 100, 100, 400, 300);
  XView x;
  {
    // A password manager's copy, marked with the hint.
    Client owner("manager", "0000ff", 600, 100, 300, 200, "Manager", {"--clip-secret", "hunter2"});
    // The paste must meet the marked content, so it waits until this client really owns the
    // clipboard. The block keeps the client alive until its log has been checked.
    ASSERT_TRUE(eventually([&] { return x.clipboard_owner() == static_cast<::Window>(owner.id()); }));
    platform().activate("pastehere");
    ASSERT_TRUE(eventually([&] { return platform().frontmost() && platform().frontmost()->pid == target.pid(); }));
    Ctx k;
    platform().paste("pasted text", k.ctx);
    EXPECT_TRUE(target.logged("paste pasted text")) << target.log();
    // Left empty, and the secret itself was never asked for.
    EXPECT_EQ(x.clipboard_owner(), 0u);
    EXPECT_TRUE(owner.logged("served TARGETS"));
    EXPECT_EQ(owner.log().find("served UTF8_STRING"), std::string::npos) << owner.log();
  }
  // An image larger than one transfer (read in INCR pieces) survives a paste.
  fs::path dir = temp_dir();
  std::string image(2 << 20, '\0');
  // The content changes from byte to byte, so the comparison at the end covers more than the
  // length. The pattern repeats after 2048 bytes: there the value is 256 * 7919, whose low byte is
  // 0 again.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 7919) >> 3);
  std::ofstream(dir / "in.png", std::ios::binary) << image;
  ASSERT_EQ(run("xclip -selection clipboard -t image/png -i " + (dir / "in.png").string() +
                " >/dev/null 2>&1; echo $?"), "0\n");
  ASSERT_TRUE(eventually([] { return run("xclip -o -selection clipboard -t TARGETS 2>/dev/null").find("image/png") != std::string::npos; }));
  target.clear();
  Ctx k;
  platform().paste("over an image", k.ctx);
  EXPECT_TRUE(target.logged("paste over an image")) << target.log();
  run("xclip -o -selection clipboard -t image/png > " + (dir / "out.png").string());
  // Compared inside EXPECT_TRUE so that a failure prints the file size and not two megabytes of
  // data.
  EXPECT_TRUE(slurp(dir / "out.png") == image) << fs::file_size(dir / "out.png");
  fs::remove_all(dir);
}

namespace {

// Runs the main loop on this thread while `body` runs on another.
void with_main_loop(const std::function<void()>& body) {
  // The main loop occupies the calling thread, so the checks run on a second one, and quit ends
  // the loop when they are done. A failing ASSERT merely returns from the body, so quit is still
  // reached and the test does not hang.
  std::thread worker([&] {
    body();
    platform().quit();
  });
  platform().run();
  worker.join();
}

// Distinct colours in a rectangle of an unmasked capture: text shows as many.
size_t colours(const Rect& r) {
  // The capture is unmasked because the helper's own windows are black in a masked one. A bare
  // area has very few colours, while smoothed text has many.
  x11::Image img = x11::capture(r, false);
  std::set<std::array<int, 3>> seen;
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) seen.insert(rgb(img, x, y));
  return seen.size();
}

}  // namespace

TEST(X11Ui, PillShowsItsTextAndStopHidesIt) {
  bool stopped = false;
  platform().attach_ui(UiHooks{[&] { stopped = true; }, [] {}});
  // The pill is 360 wide and centred on the 1280 wide screen: (1280 - 360) / 2 is 460.
  Rect pill{460, 12, 360, 44};
  with_main_loop([&] {
    // The pill is shown from a task posted to the main loop, since GTK has to be used from the
    // thread that runs it.
    platform().post(0ms, [] { platform().show_pill(); });
    ASSERT_TRUE(eventually([&] { return colours(pill) > 8; })) << colours(pill);
    if (const char* keep = std::getenv("CU_X11_KEEP_SHOTS")) {
      x11::Image img = x11::capture({440, 0, 400, 70}, false);
      std::vector<uint8_t> png = x11::encode_png(img);
      std::ofstream(std::string(keep) + "/pill.png") << std::string_view(reinterpret_cast<const char*>(png.data()), png.size());
    }
    // The text half and the Stop button both carry drawing.
    EXPECT_GT(colours({480, 20, 150, 28}), 4u);
    EXPECT_GT(colours({760, 20, 50, 28}), 4u);
    // Screenshots leave the pill out.
    Decoded shot = decode(shoot(Json::object()));
    // Both points lie at the pill's middle height, 12 + 22 = 34, one in the text half and one in
    // the Stop button.
    EXPECT_EQ(shot.at(500, 34), kBlack);
    EXPECT_EQ(shot.at(800, 34), kBlack);
    // Clicking Stop lowers the level and hides the pill.
    Ctx k;
    platform().click({790, 34}, Button::left, 1, 0, k.ctx);
    EXPECT_TRUE(eventually([&] { return stopped; }));
    // At most two colours left means that the text and the button are gone from the screen.
    EXPECT_TRUE(eventually([&] { return colours(pill) <= 2; }));
  });
}

TEST(X11Ui, SetupWindowShowsItsTexts) {
  permissions::set_prompts_allowed(true);
  platform().attach_ui(UiHooks{[] {}, [] {}});
  with_main_loop([&] {
    platform().post(0ms, [] { platform().show_setup(true); });
    std::string id;
    ASSERT_TRUE(eventually([&] {
      // The anchors demand the exact title. The output stays empty until the window exists, which
      // ends the wait.
      id = run("xdotool search --name '^Telvar Computer Use$' 2>/dev/null");
      return !id.empty();
    }));
    // Read again at each look: the window manager may still be placing it.
    const auto frame = [&] {
      std::string geom = run("xdotool getwindowgeometry --shell " + id);
      int x = 0, y = 0, w = 0, h = 0;
      // The output begins with the window's id, so reading starts at the X line. The numbers stay
      // 0 if a line is missing.
      std::sscanf(geom.substr(geom.find("X=")).c_str(), "X=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &x, &y, &w, &h);
      return Rect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(w), static_cast<double>(h)};
    };
    Rect r = frame();
    EXPECT_EQ(r.w, 460);
    EXPECT_GT(r.h, 200);
    ASSERT_TRUE(eventually([&] { return colours(r = frame()) > 16; }));
    // Text in the top quarter (the introduction) and in the bottom rows (buttons).
    EXPECT_TRUE(eventually([&] { return colours({(r = frame()).x + 18, r.y + 18, 400, 40}) > 8; }));
    EXPECT_TRUE(eventually([&] { return colours({(r = frame()).x + 18, r.y + r.h / 2, 420, r.h / 2 - 10}) > 8; }));
    // The helper's own window is never listed nor captured.
    for (const Json& row : platform().list_windows(std::nullopt, frames::pixel_fn(platform(), 1568)))
      EXPECT_NE(row["title"], "Telvar Computer Use");
    if (const char* keep = std::getenv("CU_X11_KEEP_SHOTS")) {
      x11::Image img = x11::capture({0, 0, 1280, 800}, false);
      std::ofstream(std::string(keep) + "/setup.png") << std::string_view(
          reinterpret_cast<const char*>(x11::encode_png(img).data()), x11::encode_png(img).size());
    }
    // The helper masks its own window like the vault's. The picture covers just that window, so
    // its middle is half the width and height, without the window's position.
    x11::Image masked = x11::capture(r, true);
    EXPECT_EQ(rgb(masked, static_cast<int>(r.w / 2), static_cast<int>(r.h / 2)), kBlack);
  });
}

// GTK, GLib, fontconfig, Mesa's GLX and friends keep their one-time allocations to the end.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this function by its plain C name, which extern "C" keeps although it
  // stands in a namespace. The text has one pattern per line, and a leak is ignored if its call
  // stack matches one of them.
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libX11.so\nleak:libharfbuzz.so\nleak:libatk\nleak:libgdk_pixbuf\nleak:libepoxy.so\n"
         "leak:libGLX_mesa.so\n";
}

}  // namespace x11_platform_test
