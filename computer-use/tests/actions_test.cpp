/*
 * Drives Actions::perform with JSON requests against a fake platform and compares the replies, the
 * error texts and the exact list of input events sent. A fixture supplies an editor in front, a
 * vault window, one of the helper's own windows and full permission, and each test changes what it
 * needs. Hooks on the fake run while an action is under way, which lets a test move the focus,
 * lower the level or add a person's input at a chosen keystroke. Many expected values follow from
 * the default 1512 x 982 display, so changing it or the fixture's windows shifts the numbers
 * throughout.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "computer_use/actions.hpp"
#include "computer_use/errors.hpp"
#include "computer_use/fake_platform.hpp"
#include "computer_use/messages.hpp"

namespace actions_test {

using namespace computer_use;

namespace {

constexpr int kVaultPid = 500;
constexpr int kEditorPid = 600;

// The trailing flags of a window mark it as the vault's (12) or as the helper's own (13); both
// kinds must be refused and left out of lists. Window 11 is the only ordinary one. The first
// permission is for screen recording and the second for accessibility.
class ActionsTest : public ::testing::Test {
 protected:
  ActionsTest() {
    p.set_permissions(true, true);
    s.set_cap(Level::control);
    p.set_windows({
        WindowInfo{11, kEditorPid, "Editor", "notes.txt", {100, 100, 600, 400}, 0},
        WindowInfo{12, kVaultPid, "Telvar Vault", "Telvar Vault", {800, 100, 500, 500}, 0, true},
        WindowInfo{13, 700, "Helper", "pill", {600, 0, 360, 44}, 0, false, true},
    });
    p.set_frontmost(AppInfo{kEditorPid, "Editor", "org.example.editor"});
  }

  // The result object, or the error text as {"error": ...}.
  Json act(Json req) {
    if (!req.contains("level")) req["level"] = "control";
    try {
      return a.perform(req);
    } catch (const ActionError& e) {
      return {{"error", e.message()}};
    } catch (const std::exception& e) {
      return {{"error", std::string("other: ") + e.what()}};
    }
  }
  // An action that succeeds gives an empty string here, so comparing with a message also fails
  // when nothing was refused.
  std::string error(Json req) { return act(std::move(req)).value("error", ""); }

  // `a` is built from `s` and `p`, and members are constructed in the order of declaration, so
  // these two must stay above it.
  FakePlatform p;
  HelperState s;
  Actions a{s, p};
};

// The message constants are format strings with a place for the action's name. fmt::runtime is
// needed because the text reaches fmt as a runtime value, not as a checked literal.
std::string see_only(const char* action) {
  return fmt::format(fmt::runtime(messages::kSeeOnly), action);
}
std::string chat_see(const char* action) {
  return fmt::format(fmt::runtime(messages::kChatSeeOnly), action);
}
std::string vault(const char* action) {
  return fmt::format(fmt::runtime(messages::kVaultInput), action);
}

}  // namespace

// Several rows break more than one gate at once, and the expected text shows which gate answers
// first. In the first row both the cap and the absent chat level would refuse, and the cap's
// message wins.
TEST_F(ActionsTest, GatesInOrder) {
  const Json click = {{"action", "left_click"}, {"coordinate", {10, 10}}};
  const Json shot = {{"action", "screenshot"}};
  struct Case {
    Level cap;
    const char* chat;  // nullptr: no "level" key
    bool accessibility;
    bool person;
    Json req;
    std::string want;
  } cases[] = {
      // The person's level comes first, then the chat's.
      {Level::off, nullptr, true, false, shot, std::string(messages::kSwitchedOff)},
      {Level::see, nullptr, true, false, shot, chat_see("screenshot")},
      {Level::see, "off", true, false, shot, chat_see("screenshot")},
      {Level::off, "control", true, false, click, std::string(messages::kSwitchedOff)},
      {Level::see, "control", true, false, click, see_only("left_click")},
      {Level::control, "see", true, false, click, chat_see("left_click")},
      {Level::control, "nonsense", true, false, click, chat_see("left_click")},
      // Then Accessibility, then the in-use check.
      {Level::control, "control", false, true, click, std::string(messages::kAccessibility)},
      {Level::control, "control", true, true, click, std::string(messages::kInUse)},
      // See-level actions skip both.
      {Level::see, "see", false, true, shot, ""},
      {Level::control, "see", false, true, {{"action", "list_displays"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.dump() + " cap " + std::string(raw(c.cap)));
    // Each row gets its own state and platform, so neither a cap nor a person's input carries over
    // to the next.
    HelperState st;
    st.set_cap(c.cap);
    FakePlatform fp;
    fp.set_permissions(true, c.accessibility);
    if (c.person) fp.person_input_now();
    Actions ac(st, fp);
    Json req = c.req;
    // A null `chat` leaves the key out altogether, and the chat then counts as below see. The row
    // with "nonsense" shows that an unknown level does not grant control either.
    if (c.chat) req["level"] = c.chat;
    std::string got;
    try {
      // Called directly because `act` would add level "control" to the rows that are meant to have
      // none.
      ac.perform(req);
    } catch (const ActionError& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want);
    // A refused request must not have sent any input on its way to the refusal.
    if (!c.want.empty()) {
      EXPECT_TRUE(fp.events().empty());
    }
  }
}

// Unknown names are treated as control actions, so the four refused requests below each show the
// pill: an empty name, a missing one, "dance" and the wrongly capitalised "Left_click". The
// screenshot adds none, and neither does the click that the see cap stops, so the count stays at
// 4.
TEST_F(ActionsTest, PillShowsForEveryControlActionThatPassedTheGates) {
  EXPECT_EQ(error({{"action", ""}}), "unknown action ");
  EXPECT_EQ(error({{"level", "control"}}), "unknown action ");
  EXPECT_EQ(error({{"action", "dance"}}), "unknown action dance");
  EXPECT_EQ(error({{"action", "Left_click"}}), "unknown action Left_click");
  act({{"action", "screenshot"}});
  // The pill is shown by queued work, so the queue has to run before the shows are counted.
  p.run_pending();
  EXPECT_EQ(p.pill_shows(), 4);
  s.set_cap(Level::see);
  error({{"action", "left_click"}, {"coordinate", {1, 1}}});
  p.run_pending();
  EXPECT_EQ(p.pill_shows(), 4);
}

TEST_F(ActionsTest, InUseCheckTellsOwnInputFromThePersons) {
  // The person's input comes first and is refused as in use. The stamp below is then newer than
  // that input, so the same move goes through.
  p.person_input_now();
  EXPECT_EQ(error({{"action", "mouse_move"}, {"coordinate", {5, 5}}}), messages::kInUse);
  // The helper's own events stamp lastInjectAt, so they never trip the check.
  s.stamp_inject();
  Json r = act({{"action", "mouse_move"}, {"coordinate", {5, 5}}});
  EXPECT_EQ(r.value("moved", false), true) << r.dump();
  r = act({{"action", "key"}, {"text", "a"}});
  EXPECT_EQ(r.value("repeat", 0), 1) << r.dump();
}

TEST_F(ActionsTest, CoordinatesAndFrames) {
  // 1512 x 982 display: the default space is the display itself.
  act({{"action", "mouse_move"}, {"coordinate", {1512, 982}}});
  act({{"action", "mouse_move"}, {"coordinate", {10.7, 3.2}}});
  // With maxEdge 1000 the height is 982 * 1000 / 1512 = 649.47, rounded to 649. The point [1000,
  // 649] is that picture's far corner and lands on 1512, 982.
  act({{"action", "mouse_move"}, {"coordinate", {1000, 649}}, {"maxEdge", 1000}});
  EXPECT_EQ(p.events(), (std::vector<std::string>{"move 1512 982", "move 10.7 3.2",
                                                  "move 1512 982"}));
  // The far edge itself is accepted, as 1512 above shows; one pixel beyond it is not.
  EXPECT_EQ(error({{"action", "mouse_move"}, {"coordinate", {1513, 0}}}),
            "coordinate [1513, 0] is outside the 1512x982 screenshot of display 0");
  EXPECT_EQ(error({{"action", "mouse_move"}, {"coordinate", {-1, 5}}}),
            "coordinate [-1, 5] is outside the 1512x982 screenshot of display 0");
  // A maxEdge of 50 is raised to 100, which gives a height of 982 * 100 / 1512 = 64.95, rounded to
  // 65.
  EXPECT_EQ(error({{"action", "mouse_move"}, {"coordinate", {700, 100}}, {"maxEdge", 50}}),
            "coordinate [700, 100] is outside the 100x65 screenshot of display 0");
  // A string, a bare number, three values, a non-numeric member and null all get the same message
  // as a missing coordinate.
  for (Json bad : {Json("1,2"), Json(5), Json({1, 2, 3}), Json({1, "2"}), Json()})
    EXPECT_EQ(error({{"action", "mouse_move"}, {"coordinate", bad}}), messages::kNeedsCoordinate);
  EXPECT_EQ(error({{"action", "left_click"}}), messages::kNeedsCoordinate);
  EXPECT_EQ(error({{"action", "mouse_move"}, {"coordinate", {1, 1}}, {"display", 1}}),
            "no display 1; this Mac has 1");
  EXPECT_EQ(error({{"action", "mouse_move"}, {"coordinate", {1, 1}}, {"display", -1}}),
            "no display -1; this Mac has 1");
  // A window frame: coordinates are pixels of the window's screenshot.
  p.clear_events();
  // The window starts at 100, 100 and its picture has the same 600 x 400 size, so 300, 200 becomes
  // 400, 300 on the display.
  act({{"action", "mouse_move"}, {"coordinate", {300, 200}}, {"window", 11}});
  EXPECT_EQ(p.events(), std::vector<std::string>{"move 400 300"});
  EXPECT_EQ(error({{"action", "mouse_move"}, {"coordinate", {601, 0}}, {"window", 11}}),
            "coordinate [601, 0] is outside the 600x400 screenshot of window 11 (Editor)");
  EXPECT_EQ(error({{"action", "mouse_move"}, {"coordinate", {1, 1}}, {"window", 99}}),
            "there is no window 99 any more; run list_windows again");
  EXPECT_EQ(error({{"action", "mouse_move"}, {"coordinate", {1, 1}}, {"window", -1}}),
            "there is no window -1 any more; run list_windows again");
  EXPECT_EQ(error({{"action", "mouse_move"}, {"coordinate", {1, 1}}, {"window", 12}}),
            "window 12 belongs to Telvar Vault or Telvar Computer Use, which computer use never "
            "shows or controls");
  // The helper's own windows are refused for looking as well as for pointing.
  EXPECT_EQ(error({{"action", "screenshot"}, {"window", 13}}),
            "window 13 belongs to Telvar Vault or Telvar Computer Use, which computer use never "
            "shows or controls");
}

TEST_F(ActionsTest, DisplayOrderAndList) {
  // The displays are given out of order on purpose. The main one must become 0, and the other two
  // follow from left to right, at x -1000 and 1512.
  p.set_displays({Display{7, 0, {1512, 0, 1920, 1080}, false},
                  Display{3, 0, {-1000, 0, 1000, 800}, false},
                  Display{5, 0, {0, 0, 1512, 982}, true}});
  Json r = act({{"action", "list_displays"}, {"maxEdge", 1000}});
  // Sizes shrink only where the long edge is over 1000: 1000 x 800 stays, while 1920 x 1080
  // becomes 1000 x 562.5, rounded up to 563.
  EXPECT_EQ(r["displays"], Json::parse(R"([
    {"display":0,"main":true,"points":[1512,982],"screenshot":[1000,649]},
    {"display":1,"main":false,"points":[1000,800],"screenshot":[1000,800]},
    {"display":2,"main":false,"points":[1920,1080],"screenshot":[1000,563]}])"));
  EXPECT_FALSE(r.contains("frontmost"));  // list_displays carries no focus context
  // A window whose centre lies on the third display belongs to it.
  p.set_windows({WindowInfo{21, 1, "Wide", "", {1400, 100, 400, 300}, 0}});
  Json w = act({{"action", "list_windows"}});
  EXPECT_EQ(w["windows"][0]["display"], 2);
  EXPECT_EQ(w["frontmost"]["app"], "Editor");
}

TEST_F(ActionsTest, ClicksAndActivatedApp) {
  Json r = act({{"action", "double_click"}, {"coordinate", {50, 60}}, {"modifiers", "cmd+shift"}});
  EXPECT_EQ(r["clicked"], true);
  EXPECT_FALSE(r.contains("activatedApp"));
  // 0x120000 is command (0x100000) plus shift (0x20000). The number after the button is the click
  // count: a double click sends a full press and release with 1, then another with 2.
  EXPECT_EQ(p.events(), (std::vector<std::string>{"move 50 60", "down left 1 0x120000",
                                                  "up left 1 0x120000", "down left 2 0x120000",
                                                  "up left 2 0x120000"}));
  EXPECT_EQ(p.sleeps().back(), 0.08);
  p.clear_events();
  // The hook changes the front app during the click, which is what `activatedApp` reports. The key
  // is absent when the front app stays the same, as in the double click above.
  p.on_click([this] { p.set_frontmost(AppInfo{42, "Other", "org.other"}); });
  // Modifiers may be separated by spaces, and for clicks an unknown one is ignored, which leaves
  // control alone (0x40000). The key action refuses unknown modifiers instead.
  r = act({{"action", "right_click"}, {"coordinate", {50, 60}}, {"modifiers", "ctrl banana"}});
  EXPECT_EQ(r["activatedApp"], true);
  EXPECT_EQ(p.events()[1], "down right 1 0x40000");
  p.on_click([this] { p.set_frontmost(std::nullopt); });
  r = act({{"action", "middle_click"}, {"coordinate", {50, 60}}});
  EXPECT_EQ(r["activatedApp"], true);  // present before, missing after
  EXPECT_EQ(p.events().back(), "up centre 1 0x0");
  EXPECT_EQ(act({{"action", "triple_click"}, {"coordinate", {1, 1}}})["clicked"], true);
}

TEST_F(ActionsTest, DragScrollWaitAndKeys) {
  act({{"action", "left_click_drag"}, {"startCoordinate", {100, 100}}, {"coordinate", {300, 200}}});
  std::vector<std::string> ev = p.events();
  // Two events come before the first drag and one release follows the last, which leaves 20 steps.
  // From 100, 100 to 300, 200 each step is 10 by 5, so the first lands on 110, 105.
  ASSERT_EQ(ev.size(), 23u);
  EXPECT_EQ(ev[2], "drag 110 105");
  EXPECT_EQ(ev[21], "drag 300 200");
  EXPECT_EQ(ev[22], "up left 1 300 200");
  EXPECT_EQ(error({{"action", "left_click_drag"}, {"coordinate", {1, 1}}}),
            messages::kNeedsCoordinate);

  // The amount is held between 1 and 10, with 3 as the default, and multiplied by 3: 2 gives 6, 50
  // gives 30, and 0 and -7 give 3. Up and left are positive. "Up" with a capital is not recognised
  // and scrolls down, as a missing direction does.
  struct Scroll {
    Json amount;
    Json direction;
    const char* want;
  } scrolls[] = {{2, "up", "scroll 6 0"},    {50, "left", "scroll 0 30"},
                 {0, "right", "scroll 0 -3"}, {-7, "Up", "scroll -3 0"},
                 {Json(), Json(), "scroll -9 0"}, {1e300, "down", "scroll -30 0"}};
  for (const Scroll& sc : scrolls) {
    p.clear_events();
    Json req = {{"action", "scroll"}};
    if (!sc.amount.is_null()) req["scrollAmount"] = sc.amount;
    if (!sc.direction.is_null()) req["scrollDirection"] = sc.direction;
    EXPECT_EQ(act(req)["scrolled"], true);
    EXPECT_EQ(p.events(), std::vector<std::string>{sc.want});  // no pointer move
  }
  p.clear_events();
  act({{"action", "scroll"}, {"coordinate", {5, 6}}});
  EXPECT_EQ(p.events(), (std::vector<std::string>{"move 5 6", "scroll -9 0"}));

  // Durations are held between 0 and 10 seconds. A missing or non-numeric one counts as 1.
  for (auto [dur, want] : {std::pair{Json(25), 10.0}, {Json(-3), 0.0}, {Json(), 1.0},
                           {Json(0.25), 0.25}, {Json("x"), 1.0}}) {
    p.clear_events();
    Json req = {{"action", "wait"}, {"level", "see"}};
    if (!dur.is_null()) req["duration"] = dur;
    EXPECT_EQ(act(req)["waited"], want);
    EXPECT_EQ(p.sleeps(), std::vector<double>{want});
  }

  p.clear_events();
  // The double space makes no empty chord, the reply repeats the text as it was given, and a
  // repeat of 0 is raised to 1.
  Json r = act({{"action", "key"}, {"text", "cmd+a  Delete"}, {"repeat", 0}});
  EXPECT_EQ(r["pressed"], "cmd+a  Delete");
  EXPECT_EQ(r["repeat"], 1);
  EXPECT_EQ(p.events(), (std::vector<std::string>{"key_down 0 0x100000", "key_up 0 0x100000",
                                                  "key_down 51 0x0", "key_up 51 0x0"}));
  p.clear_events();
  // A repeat of 500 is cut to 100, and each press is a key down and a key up, hence 200 events.
  EXPECT_EQ(act({{"action", "key"}, {"text", "a"}, {"repeat", 500}})["repeat"], 100);
  EXPECT_EQ(p.events().size(), 200u);
  p.clear_events();
  EXPECT_EQ(error({{"action", "key"}, {"text", "   "}}),
            "key needs text, such as \"Return\" or \"cmd+c\"");
  EXPECT_EQ(error({{"action", "key"}}), "key needs text, such as \"Return\" or \"cmd+c\"");
  // A bad chord anywhere refuses before anything is pressed.
  EXPECT_EQ(error({{"action", "key"}, {"text", "a b hyper+c"}}),
            "unknown modifier \"hyper\" in \"hyper+c\"");
  EXPECT_TRUE(p.events().empty());
}

TEST_F(ActionsTest, TypingPastingAndSecureFields) {
  EXPECT_EQ(error({{"action", "type"}}), "type needs text");
  EXPECT_EQ(error({{"action", "type"}, {"text", ""}}), "type needs text");
  EXPECT_EQ(error({{"action", "paste"}, {"text", 3}}), "paste needs text");

  // Characters are counted as a reader sees them: the letter with its combining accent, the emoji
  // with its skin tone, and the x make 3, although the text holds five code points.
  Json r = act({{"action", "type"}, {"text", "e\u0301👍🏽x"}});
  EXPECT_EQ(r["typed"], 3);
  EXPECT_FALSE(r.contains("paused"));
  EXPECT_FALSE(r.contains("secureField"));

  p.set_focused(Json{{"role", "AXTextField"}, {"subrole", "AXSecureTextField"}, {"secure", true}});
  // The refusal names the front app after the colon. Only `allowSecureField` lets the text
  // through, and the result then says that the field was a secure one.
  EXPECT_EQ(error({{"action", "type"}, {"text", "hunter2"}}), "secure_field:Editor");
  EXPECT_EQ(error({{"action", "paste"}, {"text", "hunter2"}}), "secure_field:Editor");
  p.clear_events();
  r = act({{"action", "type"}, {"text", "ab"}, {"allowSecureField", true}});
  EXPECT_EQ(r["secureField"], true);
  EXPECT_EQ(r["focused"]["secure"], true);
  p.set_clipboard("theirs");
  r = act({{"action", "paste"}, {"text", "ab"}, {"allowSecureField", true}});
  EXPECT_EQ(r["pasted"], 2);
  EXPECT_EQ(r["secureField"], true);
  // Pasting goes through the clipboard, so the person's own content must be back afterwards.
  EXPECT_EQ(p.clipboard(), "theirs");
  p.set_focused(std::nullopt);

  // The person types while a long text goes out (their input newer than the
  // helper's own by more than 50 ms): typing stops before the next character
  // and the result says so.
  p.clear_events();
  // The hook runs in the middle of the action, after the character was recorded. The 80 ms pause
  // exceeds the 50 ms tolerance, so the input that follows counts as the person's.
  p.on_event([this](const std::string& line) {
    if (line != "char Y") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    p.person_input_now();
  });
  std::string text(100, 'x');
  // Index 39 is the 40th character, so 40 are out when the person is noticed.
  text[39] = 'Y';
  r = act({{"action", "type"}, {"text", text}});
  EXPECT_EQ(r["typed"], 40);
  EXPECT_EQ(r["paused"],
            "The person started using the Mac, so typing stopped after 40 of 100 characters. "
            "Take a screenshot before going on.");
}

// While the helper keeps posting, the idle time shows only its own input: the
// person's input between two keystrokes still pauses a run of typing or key
// presses, before the next keystroke.
TEST_F(ActionsTest, PersonInputBetweenKeystrokesPausesTheRun) {
  p.on_event([this](const std::string& line) {
    // Key 16 is the letter y, the second chord of the "x y z" run below.
    if (line == "char Y" || line == "key_up 16 0x0") p.person_input_now();  // no gap at all
  });
  std::string text(100, 'x');
  text[12] = 'Y';
  Json r = act({{"action", "type"}, {"text", text}});
  EXPECT_EQ(r["typed"], 13) << r.dump();
  EXPECT_EQ(r["paused"],
            "The person started using the Mac, so typing stopped after 13 of 100 characters. "
            "Take a screenshot before going on.");
  EXPECT_EQ(p.events().size(), 13u);

  p.clear_events();
  // Three chords repeated 50 times make 150 presses. The run stops after x and y, which is 2
  // presses and 4 events, while `repeat` still reports the number asked for.
  r = act({{"action", "key"}, {"text", "x y z"}, {"repeat", 50}});
  EXPECT_EQ(r["paused"],
            "The person started using the Mac, so key presses stopped after 2 of 150. Take a "
            "screenshot before going on.")
      << r.dump();
  EXPECT_EQ(r["repeat"], 50);
  EXPECT_EQ(p.events().size(), 4u);
}

// What one request may type or press is capped; a larger one is refused
// before anything is sent.
TEST_F(ActionsTest, TypingAndKeyRunsAreCapped) {
  const std::string too_much =
      "type takes at most 4000 characters in one request; send the rest in another";
  EXPECT_EQ(error({{"action", "type"}, {"text", std::string(1 << 20, 'a')}}), too_much);
  // Characters, not bytes: 4001 emoji are too many, 4000 are fine.
  std::string emoji;
  // Each emoji is two code points of four bytes, so 8 bytes count as one character. Dropping the
  // first 8 bytes below leaves exactly 4000, the largest number accepted.
  for (int i = 0; i < 4001; ++i) emoji += "\U0001F44D\U0001F3FD";
  EXPECT_EQ(error({{"action", "type"}, {"text", emoji}}), too_much);
  EXPECT_TRUE(p.events().empty());
  EXPECT_EQ(act({{"action", "type"}, {"text", emoji.substr(8)}})["typed"], 4000);

  p.clear_events();
  std::string chords;
  for (int i = 0; i < 100; ++i) chords += "a ";
  // 100 chords times 21 is 2100, over the limit of 2000. Times 20 is exactly 2000, which passes
  // and sends 4000 events.
  EXPECT_EQ(error({{"action", "key"}, {"text", chords}, {"repeat", 21}}),
            "key takes at most 2000 presses in one request (chords times repeat); send the rest "
            "in another");
  EXPECT_TRUE(p.events().empty());
  EXPECT_EQ(act({{"action", "key"}, {"text", chords}, {"repeat", 20}})["repeat"], 20);
  EXPECT_EQ(p.events().size(), 4000u);
}

// One control-level action at a time: a second answers busy at once, while
// looking (see-level actions) goes on.
TEST_F(ActionsTest, ASecondControlActionIsBusy) {
  Json second, look;
  p.on_event([&](const std::string& line) {
    if (line != "char c") return;
    // Joining inside the hook holds the first action at "c" until both answers are in, so the
    // overlap does not depend on timing. The join also makes it safe to read both results
    // afterwards.
    std::thread([&] {
      second = act({{"action", "key"}, {"text", "Return"}});
      look = act({{"action", "wait"}, {"duration", 0}, {"level", "see"}});
    }).join();
  });
  EXPECT_EQ(act({{"action", "type"}, {"text", "abcdef"}})["typed"], 6);
  EXPECT_EQ(second["error"], std::string(messages::kBusy));
  EXPECT_EQ(look["waited"], 0);
  p.on_event({});
  // The busy state must end with the action that caused it, so the same key press now succeeds.
  EXPECT_EQ(act({{"action", "key"}, {"text", "Return"}})["repeat"], 1);
}

// A run ends when the agent's connection closes: nobody reads the reply.
TEST_F(ActionsTest, ARunStopsWhenTheConnectionCloses) {
  bool gone = false;
  p.on_event([&](const std::string& line) {
    if (line == "char 3" || line == "key_up 0 0x0") gone = true;
  });
  auto perform = [&](const Json& req) {
    try {
      // The second argument is asked during a run whether the connection has closed. `act` does
      // not pass one, so this test calls perform through its own wrapper.
      a.perform(req, [&] { return gone; });
    } catch (const ActionError& e) {
      return e.message();
    }
    return std::string();
  };
  // "3" is the fourth character, so it still goes out and the fifth does not. In the key run below
  // the flag is set by the first release, which leaves one press of two events.
  EXPECT_EQ(perform({{"action", "type"}, {"text", "0123456789"}, {"level", "control"}}),
            "the agent's connection closed, so type stopped. Typing stopped after 4 of 10 "
            "characters.");
  EXPECT_EQ(p.events().size(), 4u);
  // The flag must be cleared, or the next run would be stopped before its first press.
  gone = false;
  p.clear_events();
  EXPECT_EQ(perform({{"action", "key"}, {"text", "a"}, {"repeat", 100}, {"level", "control"}}),
            "the agent's connection closed, so key stopped. Key presses stopped after 1 of 100.");
  EXPECT_EQ(p.events().size(), 2u);
}

// Input never reaches the vault app: not by keyboard while it is in front,
// not by a pointer action whose point lies on one of its windows.
TEST_F(ActionsTest, VaultAppNeverReceivesInput) {
  // Pointer actions over the vault window (800..1300 x 100..600).
  EXPECT_EQ(error({{"action", "left_click"}, {"coordinate", {900, 200}}}), vault("left_click"));
  EXPECT_EQ(error({{"action", "double_click"}, {"coordinate", {900, 200}}}),
            vault("double_click"));
  EXPECT_EQ(error({{"action", "mouse_move"}, {"coordinate", {900, 200}}}), vault("mouse_move"));
  EXPECT_EQ(error({{"action", "scroll"}, {"coordinate", {900, 200}}}), vault("scroll"));
  // Either end of a drag.
  EXPECT_EQ(error({{"action", "left_click_drag"},
                   {"startCoordinate", {900, 200}},
                   {"coordinate", {10, 10}}}),
            vault("left_click_drag"));
  EXPECT_EQ(error({{"action", "left_click_drag"},
                   {"startCoordinate", {10, 10}},
                   {"coordinate", {900, 200}}}),
            vault("left_click_drag"));
  EXPECT_TRUE(p.events().empty());
  // A scroll without a point scrolls where the pointer is.
  act({{"action", "mouse_move"}, {"coordinate", {700, 200}}});
  p.set_windows({WindowInfo{12, kVaultPid, "Telvar Vault", "", {600, 100, 500, 500}, 0, true}});
  p.clear_events();
  EXPECT_EQ(error({{"action", "scroll"}}), vault("scroll"));
  EXPECT_TRUE(p.events().empty());

  // Keyboard actions while the vault app is in front.
  p.set_frontmost(AppInfo{kVaultPid, "Telvar Vault", "com.telvar.vault", true});
  EXPECT_EQ(error({{"action", "key"}, {"text", "cmd+c"}}), vault("key"));
  EXPECT_EQ(error({{"action", "type"}, {"text", "x"}}), vault("type"));
  EXPECT_EQ(error({{"action", "paste"}, {"text", "x"}}), vault("paste"));
  EXPECT_TRUE(p.events().empty());
  // Outside its windows the pointer still works.
  EXPECT_EQ(act({{"action", "left_click"}, {"coordinate", {10, 10}}})["clicked"], true);
}

// A chord or a typed character can bring the vault forward mid-action: the
// back end asks before every key, and the answer says how far the run got.
TEST_F(ActionsTest, FocusMovingToTheVaultMidActionStopsIt) {
  p.on_event([this](const std::string& line) {
    // All three chords are valid, so the run starts. The first one brings the vault forward, and
    // neither cmd+a nor cmd+c may follow.
    if (line == "key_up 48 0x80000")  // alt+tab
      p.set_frontmost(AppInfo{kVaultPid, "Telvar Vault", "com.telvar.vault", true});
  });
  EXPECT_EQ(error({{"action", "key"}, {"text", "alt+tab cmd+a cmd+c"}}),
            vault("key") + " Key presses stopped after 1 of 3.");
  EXPECT_EQ(p.events(), (std::vector<std::string>{"key_down 48 0x80000", "key_up 48 0x80000"}));

  p.set_frontmost(AppInfo{kEditorPid, "Editor", "org.example.editor"});
  p.clear_events();
  p.on_event([this](const std::string& line) {
    if (line == "char c")
      p.set_frontmost(AppInfo{kVaultPid, "Telvar Vault", "com.telvar.vault", true});
  });
  // The text is the usual refusal followed by how far the run got, so the agent knows that "abc"
  // has already reached the editor.
  EXPECT_EQ(error({{"action", "type"}, {"text", "abcdefghijklmnop"}}),
            vault("type") + " Typing stopped after 3 of 16 characters.");
  EXPECT_EQ(p.events(), (std::vector<std::string>{"char a", "char b", "char c"}));
}

TEST_F(ActionsTest, KeyChordsPerRequestAreCapped) {
  std::string many;
  for (size_t i = 0; i < Actions::kMaxChords; ++i) many += "a ";
  // The limit itself is accepted. `many` ends in a space, so adding "b" below makes one chord more
  // than allowed.
  EXPECT_EQ(act({{"action", "key"}, {"text", many}})["repeat"], 1);
  EXPECT_EQ(p.events().size(), 2 * Actions::kMaxChords);
  p.clear_events();
  // A 64 KiB line of chords is refused before anything is pressed.
  std::string line;
  while (line.size() < 65536) line += "a ";
  // The number is written out here, so a new value of kMaxChords needs this text changed too.
  std::string refused = "key takes at most 100 chords in one request; send the rest in another";
  EXPECT_EQ(error({{"action", "key"}, {"text", many + "b"}}), refused);
  EXPECT_EQ(error({{"action", "key"}, {"text", line}}), refused);
  EXPECT_TRUE(p.events().empty());
}

// Stop, or a level dropping below control, ends a running repeat, drag or
// typing loop at once.
TEST_F(ActionsTest, StopEndsRunningLoops) {
  p.on_event([this](const std::string& line) {
    // Ten presses make 20 events, so the stop comes with the tenth release. A stop is reported
    // with the see-only message, while a cap of off gives the switched-off one.
    if (line == "key_up 0 0x0" && p.events().size() >= 20) s.stop();
  });
  // The answer says how much was already sent.
  EXPECT_EQ(error({{"action", "key"}, {"text", "a"}, {"repeat", 100}}),
            see_only("key") + " Key presses stopped after 10 of 100.");
  EXPECT_EQ(p.events().size(), 20u);

  // After a stop the cap is taken down to see and raised again before the next run; after a cap of
  // off, raising it is enough.
  s.set_cap(Level::see);
  s.set_cap(Level::control);
  p.clear_events();
  p.on_event([this](const std::string& line) {
    // Each of the 20 steps is 5 pixels, so 150, 150 is the tenth. Two events before the drag, ten
    // steps and the release make the 13 counted below.
    if (line == "drag 150 150") s.set_cap(Level::off);
  });
  EXPECT_EQ(error({{"action", "left_click_drag"},
                   {"startCoordinate", {100, 100}},
                   {"coordinate", {200, 200}}}),
            messages::kSwitchedOff);
  // The button is released where the drag stopped.
  EXPECT_EQ(p.events().back(), "up left 1 150 150");
  EXPECT_EQ(p.events().size(), 13u);

  s.set_cap(Level::control);
  p.clear_events();
  p.on_event([this](const std::string& line) {
    if (line == "char 3") s.stop();
  });
  EXPECT_EQ(error({{"action", "type"}, {"text", "0123456789"}}),
            see_only("type") + " Typing stopped after 4 of 10 characters.");
  EXPECT_EQ(p.events().size(), 4u);
  s.set_cap(Level::see);
  s.set_cap(Level::control);
  p.clear_events();
  p.on_event([this](const std::string& line) {
    if (line == "char 1") s.set_cap(Level::off);
  });
  EXPECT_EQ(error({{"action", "type"}, {"text", "0123456789"}}),
            std::string(messages::kSwitchedOff) + " Typing stopped after 2 of 10 characters.");
}

TEST_F(ActionsTest, ScreenshotAfterAndFocusContext) {
  Json r = act({{"action", "left_click"}, {"coordinate", {10, 10}}, {"window", 11},
                {"display", 0}, {"screenshotAfter", true}});
  // The picture's fields are merged into the click's own reply: 600 is the width of window 11,
  // whose frame keys were passed on from the request.
  EXPECT_EQ(r["window"], 11);
  EXPECT_EQ(r["width"], 600);
  EXPECT_EQ(r["clicked"], true);
  EXPECT_EQ(r["frontmost"]["bundleId"], "org.example.editor");
  ASSERT_EQ(p.shots().size(), 1u);
  EXPECT_EQ(p.shots()[0], (Json{{"window", 11}, {"display", 0}}));
  // With a plain true the wait before the picture is 0.6 seconds.
  EXPECT_EQ(p.sleeps().back(), 0.6);

  // For "window" the screenshot shows the display, not the window operated on.
  act({{"action", "window"}, {"op", "focus"}, {"window", 11}, {"screenshotAfter", true}});
  EXPECT_EQ(p.shots().back(), Json::object());

  // An object is the screenshot request itself, cut to its frame keys.
  p.clear_events();
  r = act({{"action", "mouse_move"},
           {"coordinate", {1, 1}},
           {"screenshotAfter",
            {{"settle", 10}, {"saveTo", "/tmp/x.png"}, {"maxEdge", 500}, {"window", 11}}}});
  // The settle time is held between 0 and 3 seconds, so 10 becomes 3 and the -1 further down
  // becomes 0.
  EXPECT_EQ(p.sleeps().back(), 3.0);
  EXPECT_EQ(p.shots().back(), (Json{{"window", 11}}));
  // maxEdge still applies: 600 x 400 cut to 500 wide gives a height of 333.3, rounded to 333. The
  // saveTo path is dropped, so nothing reports a saved file.
  EXPECT_EQ(r["width"], 500);
  EXPECT_EQ(r["height"], 333);
  EXPECT_FALSE(r.contains("savedTo"));
  act({{"action", "mouse_move"}, {"coordinate", {1, 1}}, {"screenshotAfter", {{"settle", -1}}}});
  EXPECT_EQ(p.sleeps().back(), 0.0);

  // Not a flag or an object, false, or a see-level action: no screenshot.
  size_t shots = p.shots().size();
  act({{"action", "mouse_move"}, {"coordinate", {1, 1}}, {"screenshotAfter", "yes"}});
  act({{"action", "mouse_move"}, {"coordinate", {1, 1}}, {"screenshotAfter", false}});
  // `act` sends this at level "control", so it is the kind of action, not the chat's level, that
  // rules out the picture.
  act({{"action", "wait"}, {"duration", 0}, {"screenshotAfter", true}});
  EXPECT_EQ(p.shots().size(), shots);

  // A failing screenshot never fails the action.
  p.set_permissions(false, true);
  // The move has already happened, so the missing permission is reported beside its result. Asking
  // for a screenshot as the action itself fails with the same message.
  r = act({{"action", "mouse_move"}, {"coordinate", {1, 1}}, {"screenshotAfter", true}});
  EXPECT_EQ(r["moved"], true);
  EXPECT_EQ(r["screenshotError"], messages::kScreenRecording);
  EXPECT_EQ(error({{"action", "screenshot"}}), messages::kScreenRecording);
}

TEST_F(ActionsTest, ParkPointerNeedsControl) {
  // Parking moves the pointer, which a see-level chat may not do. The picture is still taken, and
  // a note explains why the pointer stayed.
  Json r = act({{"action", "screenshot"}, {"level", "see"}, {"parkPointer", true}});
  EXPECT_EQ(r["note"], messages::kNoteNeedsControl);
  EXPECT_TRUE(p.events().empty());
  r = act({{"action", "screenshot"}, {"parkPointer", true}});
  EXPECT_FALSE(r.contains("note"));
  // The parking place is 24 points in from the bottom left corner: 982 - 24 = 958.
  EXPECT_EQ(p.events(), std::vector<std::string>{"move 24 958"});
  // The wait puts the person's input more than 50 ms after the helper's own move, so that it is
  // not taken for the helper's.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  p.person_input_now();
  r = act({{"action", "screenshot"}, {"parkPointer", true}});
  EXPECT_EQ(r["note"], messages::kNoteInUse);
}

TEST_F(ActionsTest, ZoomWindowsAndApps) {
  EXPECT_EQ(error({{"action", "zoom"}, {"region", {1, 2, 3}}}),
            "zoom needs region [x0, y0, x1, y1]");
  EXPECT_EQ(error({{"action", "zoom"}, {"region", {1, 2, 3, "4"}}}),
            "zoom needs region [x0, y0, x1, y1]");
  // The corners may come in either order. The reply gives the whole display as coordinate space,
  // so later points are not read as pixels of the zoomed picture.
  Json r = act({{"action", "zoom"}, {"region", {300, 200, 100, 100}}});
  EXPECT_EQ(r["coordinateSpace"], Json({1512, 982}));
  EXPECT_EQ(error({{"action", "activate"}}),
            "activate needs app: its name (\"1Password\") or bundle id");
  EXPECT_EQ(error({{"action", "activate"}, {"app", "telvar vault"}}),
            "computer use does not open Telvar Vault");
  EXPECT_EQ(act({{"action", "activate"}, {"app", "EDITOR"}})["activated"], "Editor");
  EXPECT_EQ(act({{"action", "open"}, {"url", " example.org "}, {"app", ""}})["opened"],
            "example.org");

  // "move" converts its coordinate in the chosen display's space.
  r = act({{"action", "window"}, {"op", "move"}, {"window", 11}, {"coordinate", {20, 30}}});
  // The frame is given as corners: 20 + 600 and 30 + 400 give 620 and 430.
  EXPECT_EQ(r["frame"], Json({20, 30, 620, 430}));
  // Over the socket "op" is always "act": the operation comes in "windowOp".
  r = act({{"op", "act"}, {"action", "window"}, {"windowOp", "move"}, {"window", 11},
           {"coordinate", {30, 40}}});
  EXPECT_EQ(r["op"], "move");
  EXPECT_EQ(r["frame"], Json({30, 40, 630, 440}));
  EXPECT_EQ(error({{"op", "act"}, {"action", "window"}, {"window", 11}}),
            "window needs op: focus, move, resize, minimize or restore");
  // A windowOp that is present but not a string is refused, even though `op` holds a valid
  // operation.
  EXPECT_EQ(error({{"op", "focus"}, {"action", "window"}, {"windowOp", 3}, {"window", 11}}),
            "window needs op: focus, move, resize, minimize or restore");
  EXPECT_EQ(error({{"action", "window"}, {"op", "move"}, {"window", 11}}),
            "move needs coordinate [x, y]: the new top-left, in screenshot pixels");
  EXPECT_EQ(error({{"action", "window"}, {"op", "move"}, {"window", 11}, {"display", 3},
                   {"coordinate", {1, 1}}}),
            "no display 3; this Mac has 1");
  EXPECT_EQ(error({{"action", "window"}, {"op", "focus"}, {"window", 12}}),
            "window 12 belongs to Telvar Vault or Telvar Computer Use, which computer use never "
            "shows or controls");

  // The window list leaves out hidden windows but they keep no place in it.
  Json list = act({{"action", "list_windows"}, {"level", "see"}})["windows"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["window"], 11);
  EXPECT_EQ(list[0]["order"], 0);
  // The frame comes from the second move above, so the refused requests in between must not have
  // shifted the window.
  EXPECT_EQ(list[0]["frame"], Json({30, 40, 630, 440}));
}

}  // namespace actions_test
