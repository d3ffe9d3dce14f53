/*
 * Implements the platform interface in memory, with no real screen, input or clock waits behind
 * it. Setters load displays, windows, permissions and the frontmost app; input calls turn into
 * text lines in an event log, and pauses are only noted in a list. Most of that state sits behind
 * lock_, while the task queue has its own queue_lock_. Caller-supplied hooks are copied under the
 * lock and called after it is released, so they can call back into the object. Queued tasks run
 * either by due time in a blocking loop or all at once on request.
 */
#include "computer_use/fake_platform.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "computer_use/errors.hpp"
#include "computer_use/messages.hpp"
#include "computer_use/state.hpp"
#include "computer_use/text.hpp"

namespace computer_use {
namespace {

// Each screenshot and zoom returns this same image, whatever width and height the reply reports.
constexpr const char* kTinyPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

// Folds ASCII letters only; other bytes, including UTF-8 sequences, pass through and must match
// exactly.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

const char* button_name(Button b) {
  switch (b) {
    case Button::left: return "left";
    case Button::right: return "right";
    case Button::centre: return "centre";
  }
  return "left";
}

}  // namespace

// Starts with one main display of 1512 by 982 at the origin, so geometry works before a caller
// sets anything.
FakePlatform::FakePlatform() { set_displays({Display{1, 0, {0, 0, 1512, 982}, true}}); }

void FakePlatform::set_displays(std::vector<Display> displays) {
  // Main display first, then ascending id.
  std::stable_sort(displays.begin(), displays.end(), [](const Display& a, const Display& b) {
    if (a.main != b.main) return a.main;
    return a.id < b.id;
  });
  // The index follows the sorted position and overwrites whatever the caller supplied, so a main
  // display gets 0.
  for (size_t i = 0; i < displays.size(); ++i) displays[i].index = static_cast<int>(i);
  std::lock_guard g(lock_);
  displays_ = std::move(displays);
}

void FakePlatform::set_windows(std::vector<WindowInfo> windows) {
  std::lock_guard g(lock_);
  windows_ = std::move(windows);
}

void FakePlatform::set_bundle(int pid, std::string bundle_id) {
  std::lock_guard g(lock_);
  bundles_[pid] = std::move(bundle_id);
}

void FakePlatform::set_frontmost(std::optional<AppInfo> app) {
  std::lock_guard g(lock_);
  frontmost_ = std::move(app);
}

void FakePlatform::set_focused(std::optional<Json> focused) {
  std::lock_guard g(lock_);
  focused_ = std::move(focused);
}

void FakePlatform::set_permissions(bool screen, bool accessibility) {
  std::lock_guard g(lock_);
  screen_ = screen;
  accessibility_ = accessibility;
}

void FakePlatform::person_input_now() {
  std::lock_guard g(lock_);
  person_input_at_ = monotonic_seconds();
  // This counter rises only here. Input made through record() updates a separate time, which lets
  // callers tell a person's input from the platform's own.
  ++person_inputs_;
}

void FakePlatform::on_event(std::function<void(const std::string&)> hook) {
  std::lock_guard g(lock_);
  on_event_ = std::move(hook);
}

void FakePlatform::on_click(std::function<void()> hook) {
  std::lock_guard g(lock_);
  on_click_ = std::move(hook);
}

std::vector<std::string> FakePlatform::events() const {
  std::lock_guard g(lock_);
  return events_;
}

void FakePlatform::clear_events() {
  std::lock_guard g(lock_);
  events_.clear();
  // Recorded pauses go together with the events; logged screenshot requests and setup shows are
  // kept.
  sleeps_.clear();
}

std::vector<double> FakePlatform::sleeps() const {
  std::lock_guard g(lock_);
  return sleeps_;
}

std::vector<bool> FakePlatform::setup_shows() const {
  std::lock_guard g(lock_);
  return setup_shows_;
}

std::vector<Json> FakePlatform::shots() const {
  std::lock_guard g(lock_);
  return shots_;
}

std::string FakePlatform::clipboard() const {
  std::lock_guard g(lock_);
  return clipboard_;
}

void FakePlatform::set_clipboard(std::string text) {
  std::lock_guard g(lock_);
  clipboard_ = std::move(text);
}

// Throws when the frontmost app is flagged as a vault, and passes when there is no frontmost app.
// Key input calls this before logging a key, so a refused key leaves no event.
void FakePlatform::refuse_vault_keys() {
  std::lock_guard g(lock_);
  if (frontmost_ && frontmost_->vault) throw VaultInput();
}

void FakePlatform::record(const std::string& line, const InputContext& ctx) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard g(lock_);
    events_.push_back(line);
    own_input_at_ = monotonic_seconds();
    // Copied here and called after the lock is released, because a hook may call events() or a
    // setter, which take lock_ themselves.
    hook = on_event_;
  }
  // The stamp runs before the hook, so the hook already sees the effect of the stamp for this
  // event.
  if (ctx.stamp) ctx.stamp();
  if (hook) hook(line);
}

// ---- main loop ----

size_t FakePlatform::run_pending() {
  // Drains the queue in posting order and ignores due times, so delayed tasks run at once. Tasks
  // posted by a running task are drained too, which means one that always reposts itself would
  // keep this from returning. The result is the number of tasks run.
  size_t n = 0;
  while (true) {
    std::function<void()> fn;
    {
      std::lock_guard g(queue_lock_);
      if (queue_.empty()) return n;
      fn = std::move(queue_.front().fn);
      queue_.pop_front();
    }
    fn();
    ++n;
  }
}

void FakePlatform::attach_ui(UiHooks hooks) { hooks_ = std::move(hooks); }

void FakePlatform::run() {
  std::unique_lock g(queue_lock_);
  while (!quit_) {
    if (queue_.empty()) {
      queue_cv_.wait(g);
      continue;
    }
    // The queue is kept in posting order, so the earliest task has to be searched for. With equal
    // due times min_element picks the first, which is the one posted earlier.
    auto next = std::min_element(queue_.begin(), queue_.end(),
                                 [](const Task& a, const Task& b) { return a.due < b.due; });
    if (next->due > std::chrono::steady_clock::now()) {
      queue_cv_.wait_until(g, next->due);
      // The wait releases the lock, so the queue may have changed and the iterator may be stale.
      // Looping round checks quit_ and picks the earliest task again.
      continue;
    }
    std::function<void()> fn = std::move(next->fn);
    queue_.erase(next);
    // Tasks run unlocked so that they can call post() or quit(), which both take queue_lock_.
    g.unlock();
    fn();
    g.lock();
  }
}

void FakePlatform::quit() {
  std::lock_guard g(queue_lock_);
  // A task already running finishes first, then the loop ends. Tasks still in the queue are left
  // there unrun.
  quit_ = true;
  queue_cv_.notify_all();
}

void FakePlatform::post(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard g(queue_lock_);
  queue_.push_back({std::chrono::steady_clock::now() + delay, std::move(task)});
  // Wakes the loop even when it is waiting on a later task, since the new one may be due sooner.
  queue_cv_.notify_all();
}

void FakePlatform::show_pill() { ++pill_shows_; }
void FakePlatform::hide_pill() { ++pill_hides_; }

void FakePlatform::show_setup(bool activate) {
  // With prompts disallowed the call leaves no record at all, so setup_shows() lists only requests
  // that got through.
  if (!permissions::prompts_allowed()) return;
  std::lock_guard g(lock_);
  setup_shows_.push_back(activate);
}

// ---- permissions and idle ----

bool FakePlatform::screen_granted() {
  std::lock_guard g(lock_);
  return screen_;
}

bool FakePlatform::accessibility_granted() {
  std::lock_guard g(lock_);
  return accessibility_;
}

void FakePlatform::request_screen_access() { ++screen_requests_; }
void FakePlatform::prompt_accessibility() { ++accessibility_prompts_; }

double FakePlatform::seconds_since_input() {
  std::lock_guard g(lock_);
  // Counts from the later of the person's input and the platform's own. An infinite time is
  // reported as 1.0e6 seconds, over eleven days, so callers always get a finite number.
  double last = std::max(person_input_at_, own_input_at_);
  return std::isinf(last) ? 1.0e6 : monotonic_seconds() - last;
}

std::optional<long long> FakePlatform::foreign_input() {
  std::lock_guard g(lock_);
  return person_inputs_;
}

// ---- displays, windows, apps ----

std::vector<Display> FakePlatform::displays() {
  std::lock_guard g(lock_);
  return displays_;
}

std::optional<WindowInfo> FakePlatform::window(int64_t id) {
  std::lock_guard g(lock_);
  for (const auto& w : windows_)
    if (w.id == id) return w;
  return std::nullopt;
}

std::optional<WindowInfo> FakePlatform::window_at(Point p) {
  std::lock_guard g(lock_);
  // The first match in list order wins, so where windows overlap the earlier entry counts as the
  // one in front. Windows on other layers are passed over.
  for (const auto& w : windows_)
    if (w.layer == 0 && w.bounds.contains(p)) return w;
  return std::nullopt;
}

std::optional<AppInfo> FakePlatform::frontmost() {
  std::lock_guard g(lock_);
  return frontmost_;
}

std::optional<Point> FakePlatform::pointer() {
  std::lock_guard g(lock_);
  return pointer_;
}

void FakePlatform::sleep(double seconds) {
  std::lock_guard g(lock_);
  // Returns at once; the requested duration is only stored for sleeps() to report.
  sleeps_.push_back(seconds);
}

// ---- screenshots ----

Json FakePlatform::shoot(const Json& request, double max_edge, bool may_control,
                         const InputContext& ctx) {
  // Checked before the request is logged, so a refused screenshot does not appear in shots().
  if (!screen_granted()) throw ActionError(std::string(messages::kScreenRecording));
  {
    std::lock_guard g(lock_);
    shots_.push_back(request);
  }
  Frame frame = frames::frame_of(*this, request);
  std::vector<std::string> notes;
  auto park = request.find("parkPointer");
  // Parking needs a real boolean true. When control is not allowed or the machine is in use, the
  // pointer stays put and the screenshot still succeeds with a note explaining why.
  if (park != request.end() && park->is_boolean() && park->get<bool>()) {
    if (!may_control) {
      notes.emplace_back(messages::kNoteNeedsControl);
    } else if (ctx.in_use && ctx.in_use()) {
      notes.emplace_back(messages::kNoteInUse);
    } else {
      const Rect& b = frames::display_of(frame).bounds;
      // The parking spot is 24 in from the left edge and 24 short of the largest y. On the default
      // display that is (24, 958).
      move({b.min_x() + 24, b.max_y() - 24}, ctx);
      sleep(0.15);
    }
  }
  const Rect& r = frames::rect_of(frame);
  frames::Space s = frames::space(r.w, r.h, max_edge);
  auto saveTo = request.find("saveTo");
  // Only a non-empty string counts as a request to save; an empty string or another type is
  // ignored.
  if (saveTo != request.end() && saveTo->is_string() && !saveTo->get<std::string>().empty())
    throw ActionError("this back end cannot save screenshots");
  // The reported size and coordinate space come from scaling the frame to max_edge, not from the
  // image itself.
  Json out = {{"imageBase64", kTinyPng}, {"mediaType", "image/png"},  {"width", s.w},
              {"height", s.h},           {"display", frames::display_of(frame).index},
              {"coordinateSpace", {s.w, s.h}}};
  if (const auto* wf = std::get_if<WindowFrame>(&frame)) {
    out["window"] = wf->window.id;
    out["app"] = wf->window.owner;
    out["title"] = wf->window.title;
  }
  if (!notes.empty()) {
    std::string joined;
    for (const auto& n : notes) joined += (joined.empty() ? "" : " ") + n;
    out["note"] = joined;
  }
  return out;
}

Json FakePlatform::zoom(const Frame& frame, const std::array<double, 4>& region, double max_edge) {
  if (!screen_granted()) throw ActionError(std::string(messages::kScreenRecording));
  const Rect& r = frames::rect_of(frame);
  frames::Space s = frames::space(r.w, r.h, max_edge);
  // The corners may come in either order and are clipped to the scaled frame. In a 1000 by 600
  // space, region 900, 50, 1200, 20 becomes left 900, top 20, right 1000, bottom 50, so the reply
  // says 100 by 30.
  double left = std::max(0.0, std::min(region[0], region[2]));
  double top = std::max(0.0, std::min(region[1], region[3]));
  double right = std::min(static_cast<double>(s.w), std::max(region[0], region[2]));
  double bottom = std::min(static_cast<double>(s.h), std::max(region[1], region[3]));
  // Also catches a region wholly outside the frame, where clipping makes the width or height
  // negative.
  if (right - left < 4 || bottom - top < 4) throw ActionError("zoom region is too small");
  // Width and height describe the clipped region, while coordinateSpace stays that of the full
  // frame.
  return {{"imageBase64", kTinyPng},
          {"mediaType", "image/png"},
          {"width", std::lround(right - left)},
          {"height", std::lround(bottom - top)},
          {"display", frames::display_of(frame).index},
          {"coordinateSpace", {s.w, s.h}}};
}

// ---- input ----

void FakePlatform::move(Point p, const InputContext& ctx) {
  {
    std::lock_guard g(lock_);
    pointer_ = p;
  }
  // Called once the lock above is released, because record() takes lock_ itself.
  record(fmt::format("move {} {}", p.x, p.y), ctx);
}

void FakePlatform::click(Point p, Button button, int count, uint64_t flags,
                         const InputContext& ctx) {
  move(p, ctx);
  sleep(0.03);
  // The logged number is the position in the click sequence: a double click gives down 1, up 1,
  // down 2, up 2. A count of zero logs only the move.
  for (int i = 1; i <= count; ++i) {
    record(fmt::format("down {} {} {:#x}", button_name(button), i, flags), ctx);
    sleep(0.02);
    record(fmt::format("up {} {} {:#x}", button_name(button), i, flags), ctx);
    sleep(0.04);
  }
  std::function<void()> hook;
  {
    std::lock_guard g(lock_);
    hook = on_click_;
  }
  // Runs once after the whole sequence, not once per press, so a double click triggers it a single
  // time.
  if (hook) hook();
}

bool FakePlatform::drag(Point from, Point to, const InputContext& ctx) {
  move(from, ctx);
  sleep(0.03);
  record(fmt::format("down left 1 {} {}", from.x, from.y), ctx);
  Point at = from;
  for (int i = 1; i <= 20; ++i) {
    if (ctx.cancelled && ctx.cancelled()) {
      // Releases the button at the last point reached, so a cancelled drag still has an up to
      // match its down.
      record(fmt::format("up left 1 {} {}", at.x, at.y), ctx);
      return false;
    }
    // Interpolates from the start point instead of adding up steps, so rounding does not build up.
    // From (0, 0) to (100, 40), step 1 is (5, 2) and step 20 is (100, 40).
    at = {from.x + (to.x - from.x) * i / 20, from.y + (to.y - from.y) * i / 20};
    {
      std::lock_guard g(lock_);
      pointer_ = at;
    }
    record(fmt::format("drag {} {}", at.x, at.y), ctx);
    sleep(0.012);
  }
  record(fmt::format("up left 1 {} {}", to.x, to.y), ctx);
  return true;
}

void FakePlatform::scroll(std::string_view direction, int32_t amount, const InputContext& ctx) {
  // The amount is held to 1 to 10 and each unit is three lines: 0 gives 3, 4 gives 12 and 25 gives
  // 30.
  int lines = 3 * std::clamp(amount, 1, 10);
  int v = 0, h = 0;
  // Up and left are positive, down and right negative. A direction that is not recognised scrolls
  // down.
  if (direction == "up") v = lines;
  else if (direction == "left") h = lines;
  else if (direction == "right") h = -lines;
  else v = -lines;
  record(fmt::format("scroll {} {}", v, h), ctx);
}

void FakePlatform::press(keymap::Chord chord, const InputContext& ctx) {
  refuse_vault_keys();
  record(fmt::format("key_down {} {:#x}", chord.key, chord.flags), ctx);
  sleep(0.015);
  record(fmt::format("key_up {} {:#x}", chord.key, chord.flags), ctx);
  sleep(0.015);
}

size_t FakePlatform::type_text(std::string_view text, const InputContext& ctx) {
  size_t n = 0;
  // Works by grapheme, so a letter with combining marks is one event and counts as one.
  // Cancellation or a person using the machine ends the loop early, and the returned count tells
  // the caller how far it got.
  for (const std::string& g : text::graphemes(text)) {
    if (ctx.cancelled && ctx.cancelled()) break;
    if (ctx.in_use && ctx.in_use()) break;
    try {
      // The guard runs before the first grapheme and then once every kGuardEvery, while the vault
      // check runs for each one because focus can change midway.
      if (n % InputContext::kGuardEvery == 0 && ctx.guard) ctx.guard();
      refuse_vault_keys();
    } catch (const VaultInput&) {
      // Thrown again with the number already typed, so the caller can report partial input.
      throw VaultInput(n);
    }
    record("char " + g, ctx);
    sleep(0.004);
    ++n;
  }
  return n;
}

void FakePlatform::paste(std::string_view text, const InputContext& ctx) {
  std::string saved;
  {
    std::lock_guard g(lock_);
    saved = clipboard_;
    clipboard_ = std::string(text);
  }
  record("paste " + std::string(text), ctx);
  press({9, keymap::kCommand}, ctx);
  sleep(0.35);
  std::lock_guard g(lock_);
  // Puts the old contents back only if the pasted text is still there. Anything written to the
  // clipboard during the pause, for instance by a hook, is kept.
  if (clipboard_ == text) clipboard_ = saved;
}

// ---- windows and apps ----

Json FakePlatform::list_windows(const std::optional<std::string>& app, const PixelFn& pixel) {
  // Works on copies so that the pixel callback runs without lock_ held.
  std::vector<WindowInfo> windows;
  std::map<int, std::string> bundles;
  std::optional<AppInfo> front;
  {
    std::lock_guard g(lock_);
    windows = windows_;
    bundles = bundles_;
    front = frontmost_;
  }
  Json list = Json::array();
  int order = 0;
  for (const auto& w : windows) {
    if (w.layer != 0 || w.bounds.w < 40 || w.bounds.h < 40 || w.hidden()) continue;
    // Numbered before the app filter, so order is the place among all listable windows. If only
    // the second and third belong to the requested app, its rows carry 1 and 2.
    int this_order = order++;
    std::string bundle = bundles.contains(w.pid) ? bundles[w.pid] : "";
    // A missing or empty filter lists everything; otherwise the owner name or the bundle id must
    // match, ignoring ASCII case.
    if (app && !app->empty() && lower(*app) != lower(w.owner) && lower(*app) != lower(bundle))
      continue;
    Json row = {{"window", w.id},
                {"app", w.owner},
                {"bundleId", bundle},
                {"title", w.title},
                {"order", this_order},
                {"frontmost", front && front->pid == w.pid},
                {"sizePt", {std::lround(w.bounds.w), std::lround(w.bounds.h)}}};
    // Without a pixel mapping for these bounds the row simply has no display or frame keys.
    if (auto px = pixel(w.bounds)) {
      row["display"] = px->display;
      row["frame"] = px->frame;
    }
    list.push_back(row);
  }
  return list;
}

Json FakePlatform::activate(const std::string& app) {
  std::vector<WindowInfo> windows;
  std::map<int, std::string> bundles;
  {
    std::lock_guard g(lock_);
    windows = windows_;
    bundles = bundles_;
  }
  for (const auto& w : windows) {
    std::string bundle = bundles.contains(w.pid) ? bundles[w.pid] : "";
    if (lower(app) != lower(w.owner) && lower(app) != lower(bundle)) continue;
    // Tested before the own-window skip, so the first matching vault window ends the call with an
    // error.
    if (w.vault) throw ActionError("computer use does not open Telvar Vault");
    // Passes over the program's own windows and keeps looking for a later match.
    if (w.own) continue;
    {
      std::lock_guard g(lock_);
      frontmost_ = AppInfo{w.pid, w.owner, bundle, false};
      // Written straight to the log, not through record(), so the event hook does not run and the
      // time of last input stays as it was.
      events_.push_back("activate " + w.owner);
    }
    sleep(0.3);
    return {{"activated", w.owner}, {"bundleId", bundle}, {"launched", false}};
  }
  throw ActionError(fmt::format(
      "no app called \"{}\" is running or installed; use its name as Finder shows it, or its "
      "bundle id",
      app));
}

Json FakePlatform::open(const std::string& url, const std::optional<std::string>& app) {
  std::string t = url;
  // If the text is all whitespace, the search returns npos and the erase empties the string, so
  // the check below reports a missing url.
  t.erase(0, t.find_first_not_of(" \t\r\n"));
  t.erase(t.find_last_not_of(" \t\r\n") + 1);
  if (t.empty()) throw ActionError("open needs url");
  {
    std::lock_guard g(lock_);
    events_.push_back("open " + t);
  }
  Json out = {{"opened", t}};
  if (app) out["app"] = *app;
  return out;
}

Json FakePlatform::window_op(const std::string& op, const Json& request,
                             const std::optional<Point>& move_to, const PixelFn& pixel) {
  auto w = request.find("window");
  if (w == request.end() || !w->is_number())
    throw ActionError("window needs `window` (an id from list_windows) or `app`");
  // Looked up before lock_ is taken below, since the lookup is handed this object and the branches
  // lock for themselves.
  WindowInfo info = frames::window_info(*this, w->get<double>());
  if (op == "move") {
    if (!move_to) throw ActionError("move needs coordinate [x, y]: the new top-left, in screenshot pixels");
    std::lock_guard g(lock_);
    for (auto& win : windows_)
      if (win.id == info.id) win.bounds.x = move_to->x, win.bounds.y = move_to->y, info = win;
    events_.push_back(fmt::format("window move {} {} {}", info.id, move_to->x, move_to->y));
  } else if (op == "focus" || op == "resize" || op == "minimize" || op == "restore") {
    std::lock_guard g(lock_);
    // These operations are only logged; the stored bounds and the frontmost app do not change.
    events_.push_back(fmt::format("window {} {}", op, info.id));
  } else {
    throw ActionError("window needs op: focus, move, resize, minimize or restore");
  }
  Json out = {{"op", op}, {"app", info.owner}, {"title", info.title},
              {"sizePt", {std::lround(info.bounds.w), std::lround(info.bounds.h)}}};
  if (auto px = pixel(info.bounds)) {
    out["display"] = px->display;
    out["frame"] = px->frame;
  }
  return out;
}

Json FakePlatform::context() {
  std::lock_guard g(lock_);
  // With no frontmost app the result is an empty object, even if a focused element has been set.
  if (!frontmost_) return Json::object();
  Json out = {{"frontmost", {{"app", frontmost_->name}, {"bundleId", frontmost_->bundle_id}}}};
  // The focused element is included only while the accessibility permission is granted.
  if (accessibility_ && focused_) out["focused"] = *focused_;
  return out;
}

}  // namespace computer_use
