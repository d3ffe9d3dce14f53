#pragma once
// The platform interface of the computer-use helper.
//
// The helper's core (command line, socket server, peer trust, levels and
// gates, action dispatch, key names) is written against this interface only.
// A back end supplies the screen, input, windows, clipboard, accessibility,
// permissions, idle time and the two pieces of screen furniture (set-up
// window and control pill). `FakePlatform` (fake_platform.hpp) is the back end
// of the tests and the default until a real one is built; `make_platform()`
// (platform.cpp) chooses the back end of the program.
//
// Threads. `run()` runs on the main thread. Every other method may be called
// from many connection threads at once unless it says "main loop"; a back end
// guards its own state. The core never waits for the main loop from a
// connection thread, so a back end may hand work to its main loop and wait.
//
// Errors. A refusal meant for the agent is thrown as `ActionError` (its text
// goes back unchanged); any other exception's what() is returned as the error
// text. Messages shared by several steps are in messages.hpp.
//
// Coordinates are global screen points (geometry.hpp). Key codes and modifier
// flags are those of keymap.hpp (US-ANSI Mac virtual key codes); a back end
// translates them into its own key codes by key position.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "computer_use/frames.hpp"
#include "computer_use/geometry.hpp"
#include "computer_use/keymap.hpp"

namespace computer_use {

using Json = nlohmann::json;

enum class Button { left, right, centre };

// What every input-posting step is given by the core.
struct InputContext {
  // Call once after every posted input event (also when creating the event
  // failed); it stamps the time of the helper's own last input.
  std::function<void()> stamp;
  // True once the person pressed Stop, the level fell below control or the
  // agent's connection closed. A running loop (drag steps, typed characters)
  // ends at once: ask it before every event; a drag still releases its
  // button where it stopped.
  std::function<bool()> cancelled;
  // The in-use test: true while the person is using the machine (their input
  // is newer than the helper's own, or came while the action ran). Typing
  // asks it before every character; parking the pointer asks it once.
  std::function<bool()> in_use;
  // Typing calls it before every kGuardEvery-th character: it throws
  // VaultInput when the vault app is now frontmost. Where each key goes is
  // asked by the back end before every key press (VaultInput).
  std::function<void()> guard;
  static constexpr size_t kGuardEvery = 8;
};

// Actions the screen furniture calls back into the core (main loop).
struct UiHooks {
  std::function<void()> stop;      // the pill's Stop button: lowers the level
  std::function<void()> relaunch;  // the set-up window's "Restart helper"
};

class Platform {
 public:
  virtual ~Platform() = default;

  // ---- Main loop and screen furniture -------------------------------------
  // Creates the set-up window controller and pill (not shown yet). Called once
  // at launch, before run().
  virtual void attach_ui(UiHooks hooks) = 0;
  // Runs the main loop on the calling thread until quit().
  virtual void run() = 0;
  // Any thread: ends run().
  virtual void quit() = 0;
  // Any thread: runs `task` on the main loop after `delay`, without waiting.
  virtual void post(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // Main loop: shows the control pill (or keeps it shown) and restarts its
  // 20 s hide delay. The Stop button calls hooks.stop and hides the pill.
  virtual void show_pill() = 0;
  // Main loop: cancels the pending hide and hides the pill now.
  virtual void hide_pill() = 0;
  // Main loop: shows the set-up window; nothing when
  // permissions::prompts_allowed() is false. activate: take focus.
  virtual void show_setup(bool activate) = 0;

  // ---- Permissions ----------------------------------------------------------
  virtual bool screen_granted() = 0;
  virtual bool accessibility_granted() = 0;
  // May show the system's prompt; reports nothing back.
  virtual void request_screen_access() = 0;
  virtual void prompt_accessibility() = 0;

  // ---- Idle time --------------------------------------------------------------
  // Seconds since the last input event of any kind (the person's or the
  // helper's own).
  virtual double seconds_since_input() = 0;
  // A running count of input events the helper did not post itself, read
  // afresh; none when the back end cannot tell them apart. The idle time
  // cannot see the person while the helper keeps posting (both reset it), so
  // long runs compare two readings: a rise is the person's input.
  virtual std::optional<long long> foreign_input() { return std::nullopt; }

  // ---- Displays, windows and apps (primitives) --------------------------------
  // Active displays in display order (main first, then ascending id), read
  // afresh on each call, `index` numbered from 0 and `main` set.
  virtual std::vector<Display> displays() = 0;
  // The raw record of one window by id, hidden ones included; none when no
  // such window exists. The core turns this into the window refusals.
  virtual std::optional<WindowInfo> window(int64_t id) = 0;
  // The topmost window under a global point (hidden ones included), if any.
  virtual std::optional<WindowInfo> window_at(Point p) = 0;
  // The frontmost app, if any.
  virtual std::optional<AppInfo> frontmost() = 0;
  // Whether keys would reach the vault app even though it is not frontmost
  // (it holds the keyboard focus some other way).
  virtual bool vault_has_keyboard() { return false; }
  // The pointer's current position, if known.
  virtual std::optional<Point> pointer() = 0;
  // Pauses the calling thread (every pause of an action goes through here).
  virtual void sleep(double seconds) = 0;

  // ---- Screenshots and zoom ------------------------------------------------------
  // "screenshot" and the post-action screenshot: checks the screen permission,
  // reads the frame (frames::frame_of), parks the pointer when "parkPointer"
  // (only with may_control and !ctx.in_use(), else a "note"), captures the
  // frame's screenshot space (frames::space) leaving out the vault app's and
  // the helper's windows, encodes PNG and answers the image result
  // ("imageBase64", "mediaType", "width", "height", "display",
  // "coordinateSpace", window keys, "savedTo", "note"); writes "saveTo" safely
  // under the home folder.
  virtual Json shoot(const Json& request, double max_edge, bool may_control,
                     const InputContext& ctx) = 0;
  // "zoom" of region [x0, y0, x1, y1] (pixels of the frame's space).
  virtual Json zoom(const Frame& frame, const std::array<double, 4>& region, double max_edge) = 0;

  // ---- Input --------------------------------------------------------------------
  // Each posts its events, calls ctx.stamp after each, and keeps the exact
  // pauses between them (through sleep()). A failure to post throws.
  // One pointer move (left button, click state 1, no flags).
  virtual void move(Point p, const InputContext& ctx) = 0;
  // A move, then `count` down/up pairs with click states 1..count.
  virtual void click(Point p, Button button, int count, uint64_t flags,
                     const InputContext& ctx) = 0;
  // A left-button drag in 20 steps; ends early when ctx.cancelled() (the
  // button is then released where the drag stopped). Answers false when it
  // ended early.
  virtual bool drag(Point from, Point to, const InputContext& ctx) = 0;
  // One scroll of the amount clamped to 1..10 units (3 lines each); "up",
  // "left", "right", every other direction scrolls down.
  virtual void scroll(std::string_view direction, int32_t amount, const InputContext& ctx) = 0;
  // One key down and up carrying the chord's flags. Keyboard input (press,
  // type_text, paste and a click's modifier keys) throws VaultInput,
  // before the key, when the key would reach the vault app.
  virtual void press(keymap::Chord chord, const InputContext& ctx) = 0;

  // ---- Typing and the clipboard ---------------------------------------------------
  // Types the text by character under the current keyboard layout; stops
  // before a character when ctx.cancelled() or ctx.in_use(); calls ctx.guard
  // before every kGuardEvery-th character. A VaultInput it throws counts
  // the characters typed before.
  // Answers the number of characters (grapheme clusters, text::graphemes)
  // typed.
  virtual size_t type_text(std::string_view text, const InputContext& ctx) = 0;
  // Puts the text on the clipboard (marked transient), presses the paste
  // chord, waits 350 ms and puts the person's clipboard back when nothing
  // else changed it meanwhile.
  virtual void paste(std::string_view text, const InputContext& ctx) = 0;

  // ---- Windows and apps ------------------------------------------------------------
  // "list_windows": front to back, normal visible windows of other apps only
  // (never hidden ones), optional app filter; each {"window", "app",
  // "bundleId", "title", "order", "frontmost", "sizePt", "display", "frame"}.
  virtual Json list_windows(const std::optional<std::string>& app, const PixelFn& pixel) = 0;
  // "activate": brings a running app forward or starts an installed one.
  virtual Json activate(const std::string& app) = 0;
  // "open": opens a link, with an optional app.
  virtual Json open(const std::string& url, const std::optional<std::string>& app) = 0;
  // "window": `op` is focus, move (to move_to), resize, minimize or restore;
  // the request gives "window" or "app", and "size".
  virtual Json window_op(const std::string& op, const Json& request,
                         const std::optional<Point>& move_to, const PixelFn& pixel) = 0;
  // The focus context: {"frontmost": {"app", "bundleId", "windowTitle"?},
  // "focused": {"role", "secure", "subrole"?, "title"?, "description"?,
  // "placeholder"?}}; keys left out when unknown, {} with no frontmost app.
  virtual Json context() = 0;
};

// The back end of the program.
std::unique_ptr<Platform> make_platform();

}  // namespace computer_use
