/*
 * Carries out one agent request: perform() passes it through the gates, run() picks the step by
 * action name, and the platform does the work. The gates compare the person's level and the chat's
 * level with what the action needs, then for control actions check accessibility, recent human
 * input and the busy lock. An InputContext built after the gates lets long steps notice a stop, a
 * closed connection or the person's input. A control action may be followed by a screenshot, and
 * the focus context is merged in last. Refusals travel as exceptions, so an early throw skips the
 * later steps.
 */
#include "computer_use/actions.hpp"

#include <fmt/format.h>

#include <climits>
#include <cmath>

#include "computer_use/errors.hpp"
#include "computer_use/frames.hpp"
#include "computer_use/keymap.hpp"
#include "computer_use/messages.hpp"
#include "computer_use/text.hpp"

namespace computer_use {
namespace {

// The pointer leads into req and is valid only while req lives unchanged. A key present with JSON
// null still gives a non-null pointer, so callers test the type as well.
const Json* field(const Json& req, const char* key) {
  auto it = req.find(key);
  return it == req.end() ? nullptr : &*it;
}

// A value of the wrong type counts as absent, so callers' value_or defaults cover both cases.
std::optional<std::string> text_of(const Json& req, const char* key) {
  const Json* v = field(req, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<double> number_of(const Json& req, const char* key) {
  const Json* v = field(req, key);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

// Only the JSON boolean true counts; 1 or "true" does not.
bool flag_true(const Json& req, const char* key) {
  const Json* v = field(req, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A number truncated toward zero and clamped to [lo, hi].
long long clamped_int(double v, long long lo, long long hi) {
  // NaN fails both comparisons below and would reach the integer cast, which is undefined for it.
  // With bounds 1 and 100, 2.9 gives 2, -5 gives 1 and 250 gives 100.
  if (std::isnan(v)) return lo;
  double t = std::trunc(v);
  if (t < static_cast<double>(lo)) return lo;
  if (t > static_cast<double>(hi)) return hi;
  return static_cast<long long>(t);
}

}  // namespace

// Both are kept by reference, and the callbacks made in context() use them too, so they must
// outlive this object.
Actions::Actions(HelperState& state, Platform& platform) : state_(state), platform_(platform) {}

// Membership sets the level an action needs: these need see, and every other name, unknown ones
// included, needs control.
const std::set<std::string>& Actions::see_actions() {
  static const std::set<std::string> names = {"screenshot", "zoom", "list_displays",
                                              "list_windows", "wait"};
  return names;
}

// The idle time counts the helper's own events too, so recent input is the person's only if it is
// clearly newer than the last stamp. Idle 0.4 s with the last stamp 3 s ago is the person; idle
// 0.4 s with a stamp 0.41 s ago is within the 0.05 s margin and is not. Before the first stamp the
// difference is infinite, so any input in the last 1.5 s counts.
bool Actions::in_use() const {
  double idle = platform_.seconds_since_input();
  double since = monotonic_seconds() - state_.last_inject_at();
  return idle < 1.5 && since > idle + 0.05;
}

void Actions::check_not_in_use() const {
  if (in_use()) throw ActionError(std::string(messages::kInUse));
}

// Always throws. A closed connection is tested first, since the level may be unchanged in that
// case; `sent` adds how far the action got.
void Actions::refuse_stopped(const std::string& action, const PeerGone& peer_gone,
                             const std::string& sent) const {
  std::string message;
  if (peer_gone && peer_gone())
    message = fmt::format("the agent's connection closed, so {} stopped.", action);
  else if (state_.cap() == Level::off)
    message = messages::kSwitchedOff;
  else
    message = fmt::format(fmt::runtime(messages::kSeeOnly), action);
  if (!sent.empty()) message += " " + sent;
  throw ActionError(message);
}

// The callbacks capture this object, so the context must not outlive it. guard stays empty here;
// type() fills it in on its own copy.
InputContext Actions::context(bool control, const PeerGone& peer_gone) const {
  InputContext ctx;
  ctx.stamp = [this] { state_.stamp_inject(); };
  ctx.cancelled = [this, peer_gone] {
    return state_.cap() != Level::control || (peer_gone && peer_gone());
  };
  // While the helper keeps posting, the idle time only shows its own input;
  // input it did not post, counted from here, is the person's.
  std::optional<long long> base = control ? platform_.foreign_input() : std::nullopt;
  // The idle test comes first; the counter then catches input that the helper's own posting hides.
  // With a base of 12, a reading of 13 means the person stepped in. Without a base only the idle
  // test applies.
  ctx.in_use = [this, base] {
    if (in_use()) return true;
    if (!base) return false;
    std::optional<long long> now = platform_.foreign_input();
    return now && *now > *base;
  };
  return ctx;
}

// Frontmost and keyboard focus can differ, so either one is enough to refuse keys.
bool Actions::vault_in_front() {
  std::optional<AppInfo> app = platform_.frontmost();
  return (app && app->vault) || platform_.vault_has_keyboard();
}

void Actions::check_frontmost_not_vault(const std::string& action) {
  if (vault_in_front())
    throw ActionError(fmt::format(fmt::runtime(messages::kVaultInput), action));
}

void Actions::check_point_not_vault(const std::string& action, Point p) {
  std::optional<WindowInfo> w = platform_.window_at(p);
  if (w && w->vault) throw ActionError(fmt::format(fmt::runtime(messages::kVaultInput), action));
}

// Three outcomes: false when the focus is unknown or not secure, true when it is secure and the
// request allows it, otherwise a throw. The error text is "secure_field:" plus the frontmost app's
// name, which is left empty when unknown.
bool Actions::check_secure_field(const Json& request) {
  Json ctx = platform_.context();
  const Json* focused = ctx.is_object() ? field(ctx, "focused") : nullptr;
  if (!focused || !focused->is_object()) return false;
  const Json* secure = field(*focused, "secure");
  if (!secure || !secure->is_boolean() || !secure->get<bool>()) return false;
  if (flag_true(request, "allowSecureField")) return true;
  std::string app;
  if (const Json* front = field(ctx, "frontmost"); front && front->is_object())
    app = text_of(*front, "app").value_or("");
  throw ActionError("secure_field:" + app);
}

Json Actions::perform(const Json& request, const PeerGone& peer_gone) {
  // Gates, in order; the first refusal ends the action before anything is posted.
  std::string action = text_of(request, "action").value_or("");
  // A misspelt action therefore needs control, and gets the "unknown action" error only after
  // passing every gate.
  Level needed = see_actions().contains(action) ? Level::see : Level::control;
  // A missing, non-string or unrecognised level becomes off, so a request without a valid level is
  // refused.
  Level chat = level_from(text_of(request, "level").value_or("off")).value_or(Level::off);
  Level cap = state_.cap();
  // The person's level is tested before the chat's. With the Mac at control and the chat at see, a
  // left_click passes here and is refused by the chat test.
  if (rank(cap) < rank(needed)) {
    if (cap == Level::off) throw ActionError(std::string(messages::kSwitchedOff));
    throw ActionError(fmt::format(fmt::runtime(messages::kSeeOnly), action));
  }
  if (rank(chat) < rank(needed))
    throw ActionError(fmt::format(fmt::runtime(messages::kChatSeeOnly), action));
  double edge = frames::edge(field(request, "maxEdge"));
  // Held until the reply: one control-level action at a time.
  std::unique_lock<std::mutex> busy;
  if (needed == Level::control) {
    if (!platform_.accessibility_granted())
      throw ActionError(std::string(messages::kAccessibility));
    check_not_in_use();
    // Taken without waiting, so a second request is told at once that the Mac is busy. The lock
    // lasts until perform() returns, which covers the follow-up screenshot, and it is released on
    // a throw as well.
    busy = std::unique_lock(busy_, std::try_to_lock);
    if (!busy.owns_lock()) throw ActionError(std::string(messages::kBusy));
    // show_pill() belongs to the main loop, so this connection thread only posts it and goes on.
    platform_.post(std::chrono::milliseconds(0), [&p = platform_] { p.show_pill(); });
  }
  // Accessibility is asked again because see-level actions skip the gate above, yet a plain
  // screenshot may park the pointer when all three conditions hold.
  bool may_control =
      cap == Level::control && chat == Level::control && platform_.accessibility_granted();
  // Built after the gates, so the count of foreign input starts just before the action.
  InputContext ctx = context(needed == Level::control, peer_gone);
  Json result = run(action, request, edge, may_control, ctx, peer_gone);
  if (needed == Level::control) screenshot_after(action, request, edge, may_control, ctx, result);
  // Focus keys only fill gaps: whatever the action or its screenshot already put in the result
  // stays.
  if (action != "list_displays") {
    Json focus = platform_.context();
    if (focus.is_object())
      for (auto& [k, v] : focus.items())
        if (!result.contains(k)) result[k] = v;
  }
  return result;
}

Json Actions::run(const std::string& action, const Json& request, double edge, bool may_control,
                  const InputContext& ctx, const PeerGone& peer_gone) {
  Json result = Json::object();
  if (action == "screenshot") return platform_.shoot(request, edge, may_control, ctx);

  if (action == "zoom") {
    const Json* r = field(request, "region");
    // The shape is checked before any element is converted, so a wrong length or a non-number gets
    // this text rather than a JSON type error.
    if (!r || !r->is_array() || r->size() != 4 ||
        !std::all_of(r->begin(), r->end(), [](const Json& v) { return v.is_number(); }))
      throw ActionError("zoom needs region [x0, y0, x1, y1]");
    std::array<double, 4> region{};
    for (size_t i = 0; i < 4; ++i) region[i] = (*r)[i].get<double>();
    Frame frame = frames::frame_of(platform_, request);
    return platform_.zoom(frame, region, edge);
  }

  if (action == "list_displays") {
    Json rows = Json::array();
    for (const Display& d : platform_.displays()) {
      // The screenshot size depends on this request's maxEdge, while points are the display's own
      // size, cut to whole numbers.
      frames::Space s = frames::space(d.bounds.w, d.bounds.h, edge);
      rows.push_back({{"display", d.index},
                      {"main", d.main},
                      {"points", {static_cast<long long>(d.bounds.w),
                                  static_cast<long long>(d.bounds.h)}},
                      {"screenshot", {s.w, s.h}}});
    }
    result["displays"] = rows;
    return result;
  }

  if (action == "list_windows") {
    result["windows"] =
        platform_.list_windows(text_of(request, "app"), frames::pixel_fn(platform_, edge));
    return result;
  }

  if (action == "wait") {
    // No duration waits 1 s, -2 waits 0 and 25 waits 10; "waited" reports the time after clamping.
    double d = number_of(request, "duration").value_or(1.0);
    if (std::isnan(d) || d < 0) d = 0;
    d = std::min(d, 10.0);
    platform_.sleep(d);
    result["waited"] = d;
    return result;
  }

  if (action == "mouse_move") {
    Frame frame = frames::frame_of(platform_, request);
    Point p = frames::point(field(request, "coordinate"), frame, edge);
    // Checked before the move, because a pointer move already reaches the window under it.
    check_point_not_vault(action, p);
    platform_.move(p, ctx);
    result["moved"] = true;
    return result;
  }

  if (action == "left_click" || action == "right_click" || action == "middle_click" ||
      action == "double_click" || action == "triple_click")
    return click(action, request, edge, ctx);

  if (action == "left_click_drag") {
    Frame frame = frames::frame_of(platform_, request);
    Point from = frames::point(field(request, "startCoordinate"), frame, edge);
    Point to = frames::point(field(request, "coordinate"), frame, edge);
    // Both ends are resolved and checked before the button goes down, so a refusal here leaves no
    // drag half done.
    check_point_not_vault(action, from);
    check_point_not_vault(action, to);
    // false means the drag ended early, and it is answered as an error that gives the cause, not
    // as a result.
    if (!platform_.drag(from, to, ctx)) refuse_stopped(action, peer_gone, "");
    result["dragged"] = true;
    return result;
  }

  if (action == "scroll") {
    double amount = number_of(request, "scrollAmount").value_or(3.0);
    std::string direction = text_of(request, "scrollDirection").value_or("down");
    // scroll() takes no point, so a given coordinate is applied by moving the pointer there first;
    // otherwise the window under the current pointer is the one checked.
    if (field(request, "coordinate")) {
      Frame frame = frames::frame_of(platform_, request);
      Point p = frames::point(field(request, "coordinate"), frame, edge);
      check_point_not_vault(action, p);
      platform_.move(p, ctx);
    } else if (std::optional<Point> at = platform_.pointer()) {
      check_point_not_vault(action, *at);
    }
    // Clamped to the int32_t range so that the cast is defined; the platform then narrows the
    // amount to 1..10.
    platform_.scroll(direction, static_cast<int32_t>(clamped_int(amount, INT32_MIN, INT32_MAX)),
                     ctx);
    result["scrolled"] = true;
    return result;
  }

  if (action == "type") return type(request, ctx, peer_gone);

  if (action == "paste") {
    std::string text = text_of(request, "text").value_or("");
    if (text.empty()) throw ActionError("paste needs text");
    check_frontmost_not_vault(action);
    bool secure = check_secure_field(request);
    // The focus can change after the checks above, so the back end asks again before the key; its
    // exception becomes the same refusal text.
    try {
      platform_.paste(text, ctx);
    } catch (const VaultInput&) {
      throw ActionError(fmt::format(fmt::runtime(messages::kVaultInput), action));
    }
    // Counted in grapheme clusters, not bytes: a letter with a combining accent is one.
    result["pasted"] = text::graphemes(text).size();
    if (secure) result["secureField"] = true;
    return result;
  }

  if (action == "key") return key(request, ctx, peer_gone);

  if (action == "activate") {
    std::string app = text_of(request, "app").value_or("");
    if (app.empty()) throw ActionError("activate needs app: its name (\"1Password\") or bundle id");
    return platform_.activate(app);
  }

  if (action == "open") {
    std::optional<std::string> app = text_of(request, "app");
    // An empty app name is treated like none at all.
    if (app && app->empty()) app.reset();
    return platform_.open(text_of(request, "url").value_or(""), app);
  }

  if (action == "window") {
    // The request's own "op" is the socket's ("act"): the window operation
    // comes in "windowOp", or in "op" when a caller set it there.
    std::string op = text_of(request, "windowOp").value_or("");
    // "windowOp" wins whenever present, even if it is not a string. {"op":"act","windowOp":"move"}
    // gives move, {"op":"focus"} gives focus, and {"op":"act"} alone gives an empty operation for
    // the platform to answer.
    if (!field(request, "windowOp")) {
      std::string given = text_of(request, "op").value_or("");
      if (given != "act") op = given;
    }
    std::optional<Point> move_to;
    if (op == "move" && field(request, "coordinate")) {
      // A missing or fractional display, such as 1.5, leaves index 0. The bounds are halved
      // because LLONG_MAX rounds up to 2^63 as a double, and a value equal to that would pass the
      // clamp and overflow the cast.
      long long index = 0;
      if (const Json* d = field(request, "display");
          d && d->is_number() && std::trunc(d->get<double>()) == d->get<double>())
        index = clamped_int(d->get<double>(), LLONG_MIN / 2, LLONG_MAX / 2);
      // The target is read in a display's space, since "window" in this request names the window
      // to move.
      Frame frame = frames::pick_display(platform_, index);
      move_to = frames::point(field(request, "coordinate"), frame, edge);
    }
    return platform_.window_op(op, request, move_to, frames::pixel_fn(platform_, edge));
  }

  throw ActionError("unknown action " + action);
}

Json Actions::click(const std::string& action, const Json& request, double edge,
                    const InputContext& ctx) {
  Frame frame = frames::frame_of(platform_, request);
  Point p = frames::point(field(request, "coordinate"), frame, edge);
  uint64_t flags = keymap::modifier_flags(text_of(request, "modifiers").value_or(""));
  Button button = action == "right_click"    ? Button::right
                  : action == "middle_click" ? Button::centre
                                             : Button::left;
  int count = action == "double_click" ? 2 : action == "triple_click" ? 3 : 1;
  check_point_not_vault(action, p);
  // Held modifier keys go to the window with the keyboard focus.
  if (flags && platform_.vault_has_keyboard())
    throw ActionError(fmt::format(fmt::runtime(messages::kVaultInput), action));
  auto front_pid = [this]() -> std::optional<int> {
    if (auto app = platform_.frontmost()) return app->pid;
    return std::nullopt;
  };
  // Read just before the click so that a change can be put down to it; the 0.08 s pause below
  // gives the clicked app time to come forward before the second reading.
  std::optional<int> before = front_pid();
  try {
    platform_.click(p, button, count, flags, ctx);
  } catch (const VaultInput&) {
    throw ActionError(fmt::format(fmt::runtime(messages::kVaultInput), action));
  }
  platform_.sleep(0.08);
  std::optional<int> after = front_pid();
  Json result = {{"clicked", true}};
  // Comparing the optionals also reports a change from no frontmost app to one, or back.
  if (before != after) result["activatedApp"] = true;
  return result;
}

Json Actions::type(const Json& request, const InputContext& ctx, const PeerGone& peer_gone) {
  std::string text = text_of(request, "text").value_or("");
  if (text.empty()) throw ActionError("type needs text");
  // The same unit type_text() answers in, so typed and total can be compared below.
  size_t total = text::graphemes(text).size();
  if (total > kMaxTyped)
    throw ActionError(fmt::format(
        "type takes at most {} characters in one request; send the rest in another", kMaxTyped));
  check_frontmost_not_vault("type");
  bool secure = check_secure_field(request);
  // ctx is const and shared with the later screenshot, so the guard goes on a copy. It stops the
  // typing if the vault app comes forward after the check above.
  InputContext guarded = ctx;
  guarded.guard = [this] {
    if (vault_in_front()) throw VaultInput();
  };
  size_t typed = 0;
  try {
    typed = platform_.type_text(text, guarded);
  } catch (const VaultInput& e) {
    throw ActionError(fmt::format(fmt::runtime(messages::kVaultInput), "type") +
                      fmt::format(" Typing stopped after {} of {} characters.", e.sent, total));
  }
  // Order matters: a stop or a closed connection is an error, while the person's input is a normal
  // reply with "paused". If 40 of 120 characters went in before the person moved the mouse, the
  // reply has typed 40. A text typed in full is reported as done even if a stop came at the end.
  if (typed < total && ctx.cancelled())
    refuse_stopped("type", peer_gone,
                   fmt::format("Typing stopped after {} of {} characters.", typed, total));
  Json result = {{"typed", typed}};
  if (secure) result["secureField"] = true;
  if (typed < total)
    result["paused"] = fmt::format(
        "The person started using the Mac, so typing stopped after {} of {} characters. Take "
        "a screenshot before going on.",
        typed, total);
  return result;
}

Json Actions::key(const Json& request, const InputContext& ctx, const PeerGone& peer_gone) {
  std::string text = text_of(request, "text").value_or("");
  std::vector<keymap::Chord> chords;
  size_t start = 0;
  // Splits at spaces and skips empty pieces, so "cmd+c  Return" gives two chords. Everything is
  // parsed before the first press, so a bad chord at the end means none is sent.
  while (start <= text.size()) {
    size_t sp = text.find(' ', start);
    if (sp == std::string::npos) sp = text.size();
    if (sp > start) {
      if (chords.size() == kMaxChords)
        throw ActionError(fmt::format(
            "key takes at most {} chords in one request; send the rest in another", kMaxChords));
      chords.push_back(keymap::chord(std::string_view(text).substr(start, sp - start)));
    }
    start = sp + 1;
  }
  if (chords.empty()) throw ActionError("key needs text, such as \"Return\" or \"cmd+c\"");
  // 0 becomes 1 and 250 becomes 100; the reply carries the clamped number.
  long long repeat = clamped_int(number_of(request, "repeat").value_or(1.0), 1, 100);
  size_t total = chords.size() * static_cast<size_t>(repeat);
  if (total > kMaxPresses)
    throw ActionError(fmt::format(
        "key takes at most {} presses in one request (chords times repeat); send the rest in "
        "another",
        kMaxPresses));
  Json result = {{"pressed", text}, {"repeat", repeat}};
  size_t sent = 0;
  // The whole sequence repeats, not each chord: "a b" with repeat 2 presses a, b, a, b.
  for (long long r = 0; r < repeat; ++r)
    for (const keymap::Chord& c : chords) {
      if (ctx.cancelled())
        refuse_stopped("key", peer_gone,
                       fmt::format("Key presses stopped after {} of {}.", sent, total));
      // The person's input pauses a run of presses as it pauses actions.
      if (ctx.in_use()) {
        result["paused"] = fmt::format(
            "The person started using the Mac, so key presses stopped after {} of {}. Take a "
            "screenshot before going on.",
            sent, total);
        return result;
      }
      // A chord such as alt+tab can bring the vault forward: ask before each.
      bool vault = vault_in_front();
      try {
        if (!vault) platform_.press(c, ctx);
      } catch (const VaultInput&) {
        vault = true;
      }
      // Both the check above and a VaultInput from press() end here; the count is added only when
      // something was already pressed.
      if (vault)
        throw ActionError(
            fmt::format(fmt::runtime(messages::kVaultInput), "key") +
            (sent ? fmt::format(" Key presses stopped after {} of {}.", sent, total) : ""));
      ++sent;
    }
  return result;
}

// Runs for results marked "paused" too, since those return normally. A missing field, false, or a
// value that is neither boolean nor object takes no screenshot.
void Actions::screenshot_after(const std::string& action, const Json& request, double edge,
                               bool may_control, const InputContext& ctx, Json& result) {
  const Json* after = field(request, "screenshotAfter");
  if (!after) return;
  Json shot;
  if (after->is_boolean()) {
    if (!after->get<bool>()) return;
    shot = Json::object();
    // For the "window" action this key names the window operated on, so it does not narrow the
    // screenshot.
    if (const Json* w = field(request, "window"); w && action != "window") shot["window"] = *w;
    if (const Json* d = field(request, "display")) shot["display"] = *d;
  } else if (after->is_object()) {
    shot = *after;
  } else {
    return;
  }
  // Default 0.6 s; -1 becomes 0 and 9 becomes 3.
  double settle = number_of(shot, "settle").value_or(0.6);
  if (std::isnan(settle) || settle < 0) settle = 0;
  settle = std::min(settle, 3.0);
  double shot_edge = shot.contains("maxEdge") ? frames::edge(&shot["maxEdge"]) : edge;
  // Only these three keys reach the platform, so a "saveTo" inside screenshotAfter is dropped.
  Json kept = Json::object();
  for (const char* k : {"window", "display", "parkPointer"})
    if (const Json* v = field(shot, k)) kept[k] = *v;
  // Microsecond precision, as the settle time is held.
  platform_.sleep(std::round(settle * 1e6) / 1e6);
  // The action has already taken effect, so a failed screenshot is reported in its own field and
  // the action's result is kept. On success the image's keys replace equal ones in the result.
  try {
    Json image = platform_.shoot(kept, shot_edge, may_control, ctx);
    for (auto& [k, v] : image.items()) result[k] = v;
  } catch (const ActionError& e) {
    result["screenshotError"] = e.message();
  } catch (const std::exception& e) {
    result["screenshotError"] = e.what();
  }
}

}  // namespace computer_use
