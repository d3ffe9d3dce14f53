// The display watcher: the vault app's top-level windows as they come and go,
// and raw input events counted against the helper's own.
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "computer_use/state.hpp"
#include "x11_internal.hpp"

namespace computer_use::x11 {

namespace {
// How long a caller waits for the watcher to catch up: a display busy with a
// compositor's heavy effects can take seconds to answer a round trip.
constexpr auto kCatchUpWait = std::chrono::seconds(15);
}  // namespace

struct Watch::Impl {
  // A child of the root window as last seen.
  struct Known {
    Rect rect;
    bool mapped = false;
    bool vault = false;
    Window client = 0;
    int pid = 0;
    bool vault_class = false, own = false;
  };
  // The place a vault window left. A compositing manager may go on showing
  // it for a while (a fade, or it is slow to repaint), and a window that gets
  // a new image meanwhile starts with a copy of the screen: the place counts
  // until kHoldSeconds passed and then the compositor painted all of it again
  // and stopped painting there (a fade of any length paints it frame after
  // frame) for kQuietSeconds, and the screen then shows there what the
  // windows' own images build. A paint alone does not tell: a compositor
  // behind on its requests paints frames made before the vault left, and
  // one that stalls mid-fade leaves the vault on the screen.
  static constexpr double kQuietSeconds = 0.3;
  static constexpr double kLongestLookGap = 8;
  struct Left {
    Rect rect;
    double until = 0;
    unsigned long after = 0;  // a paint reported from this request on counts
    std::vector<Rect> rest;   // what of it was not painted again since
    bool painted = false;
    double last_paint = 0;    // the compositor last painted over it
    bool clear = false;       // the screen was seen without the vault there
    double next_look = 0;     // when the screen is looked at again
    double look_gap = kHoldSeconds;  // doubles up to kLongestLookGap
    bool counts(double now) const {
      return until >= now || !painted || now < last_paint + kQuietSeconds || !clear;
    }
  };

  explicit Impl(const std::string& display) : name(display) {}

  std::string name;
  Watch* self = nullptr;
  std::unique_ptr<Conn> conn;  // used by the watcher's thread only
  int wake[2] = {-1, -1};
  int xi_opcode = -1;
  int damage_event = -1;
  Damage screen_damage = 0;  // the root window, inferiors drawn into it included
  Atom current_desktop = 0, wm_state = 0, net_wm_state = 0, net_wm_desktop = 0;
  std::map<Window, Known> tops;     // the watcher's thread only
  std::map<Window, Window> clients;  // vault client -> its top-level

  bool redirect = false;  // the watcher's thread's copy of `redirected`

  // Windows asked to paint their stale parts again (the watcher's thread
  // only). Damage reports cannot tell a window's own painting from its being
  // moved (the server copies its pixels to the new place) or from a damage
  // request: a paint counts from the request on, any change to the window or
  // its children asks again, and the watcher's own damage requests leave
  // these windows out.
  struct Asked {
    Damage damage = 0;
    int border = 0;
    unsigned long after = 0;  // 0: to be asked again
  };
  std::map<Window, Asked> repaints;

  std::mutex lock;  // guards what follows
  // Parts of other windows' images (relative to each window) that may hold a
  // copy of a vault window: the server fills a window's new image from the
  // screen under it, and a window that does not paint keeps that copy. Such
  // a window is asked to paint those parts again, and what it paints after
  // the request is no longer stale. Mapped top-level windows have an entry.
  std::map<Window, std::vector<Rect>> stale;
  // Parts where captures found vault windows nested in another window: its
  // painting there may be theirs, so they stay stale until it gets a new
  // image.
  std::map<Window, std::vector<Rect>> nested;
  std::condition_variable caught_up;
  bool running = false;
  bool redirected = false;
  uint64_t asked = 0, done = 0;
  std::set<Window> vault_tops;
  std::set<int> vault_pids;
  // A vault window's image as last named, and the largest one it had (a
  // window manager shrinks a window it minimises before unmapping it);
  // `until` is set once it is gone.
  struct Kept {
    Pixmap latest = 0, largest = 0;
    double largest_area = 0;
    double until = 0;
  };
  std::map<Window, Kept> images;
  std::vector<Window> noted;  // recognised by captures, not applied yet
  std::vector<Left> left;
  long long raw_input = 0;

  void start();
  void loop();
  void handle(XEvent& e);
  void leave(const Rect& r);
  int composite_opcode = -1;
  // Names the image of a mapped vault window anew (a new size is a new one).
  void keep_image(Window w);
  // Frees the images of windows gone longer than the hold.
  void drop_images();
  void classify(Window w, Known& k);
  void refresh(Window w, Known& k, bool decide = true);
  void forget(Window w);
  // `w` got a new image at `rect`: whatever vault window lay under it (or
  // just left) may be copied into it.
  void fresh_image(Window w, const Rect& rect, bool keep_old);
  // `w` leaves `rect`: the copies of vault windows its image holds were on
  // the screen there.
  void copies_leave(Window w, const Rect& rect);
  // Asks for a paint after the hold of each place left that ran out; answers
  // how long until the next hold runs out (-1: none).
  int await_paints();
  // Looks at the places painted again and quiet since: each whose screen
  // shows what the windows build is no longer held; the others are looked
  // at again later.
  void look_at_screen(double now);
  void screen_painted(unsigned long serial);
  // Asks each mapped window with stale parts to paint them again (Expose
  // events for them, through ClearArea on it and every window inside it).
  void ask_repaints();
  void ask_repaint(Window w, std::vector<Rect> parts);
  void clear_tree(Window w, double ox, double oy, int width, int height, const std::vector<Rect>& parts);
  void window_painted(const XDamageNotifyEvent& e);
  void stop_repaint(Window w, bool exists = true);
};

namespace {

std::optional<Rect> meet(const Rect& a, const Rect& b) {
  double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  double x1 = std::min(a.max_x(), b.max_x()), y1 = std::min(a.max_y(), b.max_y());
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

// Takes `p` out of `rects`.
void cut(std::vector<Rect>& rects, const Rect& p) {
  std::vector<Rect> out;
  for (const Rect& r : rects) {
    auto m = meet(r, p);
    if (!m) {
      out.push_back(r);
      continue;
    }
    if (r.y < m->y) out.push_back({r.x, r.y, r.w, m->y - r.y});
    if (m->max_y() < r.max_y()) out.push_back({r.x, m->max_y(), r.w, r.max_y() - m->max_y()});
    if (r.x < m->x) out.push_back({r.x, m->y, m->x - r.x, m->h});
    if (m->max_x() < r.max_x()) out.push_back({m->max_x(), m->y, r.max_x() - m->max_x(), m->h});
  }
  rects.swap(out);
}

}  // namespace

void Watch::Impl::fresh_image(Window w, const Rect& rect, bool keep_old) {
  if (!redirect) return;
  auto it = tops.find(w);
  if (it == tops.end() || it->second.vault || it->second.own) return;
  std::vector<Rect> under;
  for (const auto& [id, k] : tops)
    if (k.vault && k.mapped && id != w) under.push_back(k.rect);
  std::lock_guard g(lock);
  double now = monotonic_seconds();
  for (const Left& l : left)
    if (l.counts(now)) under.push_back(l.rect);
  // Copies of vault windows in other windows' images show on the screen too.
  for (const auto* each : {&stale, &nested})
    for (const auto& [id, parts] : *each) {
      auto k = tops.find(id);
      if (id == w || k == tops.end() || !k->second.mapped) continue;
      for (const Rect& p : parts) under.push_back({k->second.rect.x + p.x, k->second.rect.y + p.y, p.w, p.h});
    }
  std::vector<Rect> parts;
  if (keep_old) {
    parts = stale[w];
  } else {
    nested.erase(w);
  }
  for (const Rect& u : under)
    if (auto m = meet(u, rect)) parts.push_back({m->x - rect.x, m->y - rect.y, m->w, m->h});
  stale[w] = std::move(parts);
}

Watch& Watch::of(const std::string& display) {
  static std::mutex lock;
  static auto* all = new std::map<std::string, Watch*>;
  std::lock_guard g(lock);
  Watch*& w = (*all)[display];
  // Started again when it could not start or lost its connection. Watchers
  // live as long as the process: callers may still hold an earlier one.
  if (!w || !w->alive()) w = new Watch(display);
  return *w;
}

bool Watch::alive() {
  std::lock_guard g(impl_->lock);
  return impl_->running;
}

Watch::Watch(const std::string& display) : impl_(new Impl(display)) {
  impl_->self = this;
  impl_->start();
}

void Watch::Impl::start() {
  try {
    conn = std::make_unique<Conn>(name);
  } catch (const std::exception&) {
    return;
  }
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  ::Display* d = conn->dpy();
  Window root = conn->root();
  current_desktop = conn->atom("_NET_CURRENT_DESKTOP");
  wm_state = conn->atom("WM_STATE");
  net_wm_state = conn->atom("_NET_WM_STATE");
  net_wm_desktop = conn->atom("_NET_WM_DESKTOP");
  // Events first, then the windows already there, so nothing falls between.
  XSelectInput(d, root, SubstructureNotifyMask | PropertyChangeMask);
  // 2.1 and later deliver raw events also while a device is grabbed.
  int event = 0, error = 0, major = 2, minor = 2;
  if (XQueryExtension(d, "XInputExtension", &xi_opcode, &event, &error) &&
      XIQueryVersion(d, &major, &minor) == Success) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
    for (int type : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease,
                     XI_RawMotion})
      XISetMask(bits, type);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d, root, &mask, 1);
  } else {
    xi_opcode = -1;
  }
  // The server keeps each top-level window's own image while this
  // connection lives; a compositing manager's redirection coexists with it.
  int cev = 0, cerr = 0, cmajor = 0, cminor = 2;
  bool composite = XCompositeQueryExtension(d, &cev, &cerr) &&
                   XCompositeQueryVersion(d, &cmajor, &cminor) &&
                   (cmajor > 0 || cminor >= 2);
  if (composite)
    for (int s = 0; s < ScreenCount(d); ++s)
      XCompositeRedirectSubwindows(d, RootWindow(d, s), CompositeRedirectAutomatic);
  int first_event = 0, first_error = 0;
  if (!composite || !XQueryExtension(d, "Composite", &composite_opcode, &first_event, &first_error))
    composite_opcode = -1;
  // Every paint of the screen (a compositing manager's included), so that a
  // place a vault window left counts until the screen was painted after it.
  int derr = 0;
  if (XDamageQueryExtension(d, &damage_event, &derr)) {
    screen_damage = XDamageCreate(d, root, XDamageReportNonEmpty);
  } else {
    damage_event = -1;
  }
  bool redirect_ok = conn->sync() && composite;
  Window r = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, root, &r, &parent, &children, &n)) {
    std::vector<Window> ids(children, children + n);
    if (children) XFree(children);
    // All of them first: a window may be the vault's by the process of one
    // that comes later.
    for (Window w : ids) refresh(w, tops[w], false);
    for (auto& [w, k] : tops) {
      if (!k.own) classify(w, k);
      // A vault window hidden just before the watcher started may still be
      // fading out.
      if (k.vault && !k.mapped) leave(k.rect);
    }
    // Redirection gave every window an image copied from the screen.
    redirect = redirect_ok;
    for (auto& [w, k] : tops)
      if (k.mapped) fresh_image(w, k.rect, false);
    for (auto& [w, k] : tops)
      if (k.mapped && k.vault) keep_image(w);
  }
  {
    std::lock_guard g(lock);
    running = true;
    redirected = redirect_ok;
  }
  std::thread([this] { loop(); }).detach();
}

void Watch::Impl::keep_image(Window w) {
  if (composite_opcode < 0) return;
  Pixmap p = name_window_pixmap(*conn, composite_opcode, w);
  if (!conn->sync()) return;  // not mapped (any more)
  auto t = tops.find(w);
  double area = t == tops.end() ? 0 : t->second.rect.w * t->second.rect.h;
  std::vector<Pixmap> old;
  {
    std::lock_guard g(lock);
    Kept& k = images[w];
    k.until = 0;
    if (k.latest && k.latest != k.largest) old.push_back(k.latest);
    k.latest = p;
    if (area >= k.largest_area) {
      if (k.largest) old.push_back(k.largest);
      k.largest = p;
      k.largest_area = area;
    }
  }
  for (Pixmap o : old) XFreePixmap(conn->dpy(), o);
}

void Watch::Impl::drop_images() {
  double now = monotonic_seconds();
  std::vector<Pixmap> gone;
  {
    std::lock_guard g(lock);
    std::erase_if(images, [&](const auto& e) {
      if (!e.second.until || e.second.until >= now) return false;
      gone.push_back(e.second.latest);
      if (e.second.largest != e.second.latest) gone.push_back(e.second.largest);
      return true;
    });
  }
  for (Pixmap p : gone) XFreePixmap(conn->dpy(), p);
}

void Watch::Impl::copies_leave(Window w, const Rect& rect) {
  std::vector<Rect> parts;
  {
    std::lock_guard g(lock);
    for (const auto* each : {&stale, &nested})
      if (auto it = each->find(w); it != each->end()) parts.insert(parts.end(), it->second.begin(), it->second.end());
  }
  for (const Rect& p : parts) leave({rect.x + p.x, rect.y + p.y, p.w, p.h});
}

void Watch::Impl::leave(const Rect& r) {
  double now = monotonic_seconds();
  std::lock_guard g(lock);
  std::erase_if(left, [&](const Left& l) { return !l.counts(now) || l.rect == r; });
  // Only what lies on the screen is painted again.
  ::Display* d = conn->dpy();
  Rect screen{0, 0, static_cast<double>(DisplayWidth(d, DefaultScreen(d))),
              static_cast<double>(DisplayHeight(d, DefaultScreen(d)))};
  std::vector<Rect> rest;
  if (auto on = meet(r, screen)) rest.push_back(*on);
  left.push_back({r, now + kHoldSeconds, 0, rest, rest.empty(), 0, rest.empty()});
}

int Watch::Impl::await_paints() {
  ::Display* d = conn->dpy();
  double now = monotonic_seconds();
  double next = -1;
  bool due = false;
  look_at_screen(now);
  {
    std::lock_guard g(lock);
    std::erase_if(left, [&](const Left& l) { return !l.counts(now); });
    for (const Left& l : left) {
      if (l.painted && !l.clear) {
        double at = std::max({l.until, l.last_paint + kQuietSeconds, l.next_look, now}) - now;
        next = next < 0 ? at : std::min(next, at);
      }
      if (l.painted || l.after) continue;
      if (l.until < now) {
        due = true;
      } else {
        next = next < 0 ? l.until - now : std::min(next, l.until - now);
      }
    }
  }
  auto wait = [&] { return next < 0 ? -1 : static_cast<int>(next * 1000) + 1; };
  if (!due) return wait();
  // Without a compositing manager the server paints the screen itself as it
  // handles each request.
  bool cm = false;
  for (int s = 0; s < ScreenCount(d) && !cm; ++s) {
    std::string name = "_NET_WM_CM_S" + std::to_string(s);
    cm = XGetSelectionOwner(d, conn->atom(name.c_str())) != None;
  }
  bool ask = cm && damage_event >= 0;
  unsigned long serial = NextRequest(d);
  if (ask) {
    // The mapped windows' images reported as painted (they stay as they
    // are): the compositing manager paints them again, after this request.
    // Not those asked to paint again: the report would pass for their own.
    serial = NextRequest(d);
    for (const auto& [id, k] : tops) {
      if (!k.mapped || k.own || k.rect.w < 1 || k.rect.h < 1 || repaints.contains(id)) continue;
      XRectangle all{0, 0, static_cast<unsigned short>(std::min(k.rect.w, 65535.0)),
                     static_cast<unsigned short>(std::min(k.rect.h, 65535.0))};
      XserverRegion region = XFixesCreateRegion(d, &all, 1);
      XDamageAdd(d, id, region);
      XFixesDestroyRegion(d, region);
    }
    XFlush(d);
  }
  std::lock_guard g(lock);
  for (Left& l : left) {
    if (l.painted || l.after || l.until >= now) continue;
    if (ask) {
      l.after = serial;
    } else {
      l.painted = l.clear = true;
    }
  }
  return wait();
}

void Watch::Impl::look_at_screen(double now) {
  std::vector<Rect> due;
  std::vector<Rect> counting;
  {
    std::lock_guard g(lock);
    // A caller waiting for the watcher is answered first; the places stay
    // held meanwhile.
    if (done < asked) return;
    for (const Left& l : left) {
      if (l.counts(now)) counting.push_back(l.rect);
      if (l.painted && !l.clear && l.until < now && now >= l.last_paint + kQuietSeconds && now >= l.next_look &&
          std::find(due.begin(), due.end(), l.rect) == due.end())
        due.push_back(l.rect);
    }
  }
  if (due.empty()) return;
  // The background where no window lies, read at a corner of the screen
  // that no window and no place held covers.
  ::Display* d = conn->dpy();
  int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
  std::optional<std::array<uint8_t, 3>> bare;
  for (auto [x, y] : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}}) {
    Rect at{static_cast<double>(x), static_cast<double>(y), 1, 1};
    auto covers = [&](const Rect& r) { return meet(r, at).has_value(); };
    if (std::any_of(counting.begin(), counting.end(), covers) ||
        std::any_of(tops.begin(), tops.end(), [&](const auto& t) { return t.second.mapped && covers(t.second.rect); }))
      continue;
    if ((bare = screen_pixel(*conn, x, y))) break;
  }
  // A look that fails keeps the places held.
  std::vector<bool> shows;
  try {
    shows = screen_shows_windows(*conn, *self, due, bare);
  } catch (const std::exception&) {
  }
  std::vector<Rect> clear;
  for (size_t i = 0; i < shows.size(); ++i)
    if (shows[i]) clear.push_back(due[i]);
  double at = monotonic_seconds();
  std::lock_guard g(lock);
  for (Left& l : left) {
    if (!l.painted || l.clear || !std::count(due.begin(), due.end(), l.rect)) continue;
    if (std::count(clear.begin(), clear.end(), l.rect)) {
      l.clear = true;
    } else {
      l.next_look = at + l.look_gap;
      l.look_gap = std::min(l.look_gap * 2, kLongestLookGap);
    }
  }
}

void Watch::Impl::screen_painted(unsigned long serial) {
  ::Display* d = conn->dpy();
  XserverRegion parts = XFixesCreateRegion(d, nullptr, 0);
  XDamageSubtract(d, screen_damage, None, parts);
  int n = 0;
  XRectangle bounds{};
  XRectangle* rects = XFixesFetchRegionAndBounds(d, parts, &n, &bounds);
  XFixesDestroyRegion(d, parts);
  std::vector<Rect> painted;
  for (int i = 0; i < n; ++i)
    painted.push_back({static_cast<double>(rects[i].x), static_cast<double>(rects[i].y),
                       static_cast<double>(rects[i].width), static_cast<double>(rects[i].height)});
  if (rects) XFree(rects);
  double now = monotonic_seconds();
  std::lock_guard g(lock);
  for (Left& l : left) {
    if (!l.after) continue;
    if (l.painted) {
      if (std::any_of(painted.begin(), painted.end(), [&](const Rect& p) { return meet(p, l.rect); }))
        l.last_paint = now;
      continue;
    }
    // What was painted before the request may be part of what the report
    // brings: asked again.
    if (serial < l.after) {
      l.after = 0;
      continue;
    }
    l.last_paint = now;
    for (const Rect& p : painted) cut(l.rest, p);
    l.painted = l.rest.empty();
  }
}

void Watch::Impl::ask_repaints() {
  if (!redirect || damage_event < 0) return;
  std::vector<std::pair<Window, std::vector<Rect>>> due;
  {
    std::lock_guard g(lock);
    for (const auto& [w, parts] : stale) {
      if (parts.empty()) continue;
      auto r = repaints.find(w);
      if (r != repaints.end() && r->second.after) continue;
      auto t = tops.find(w);
      if (t == tops.end() || !t->second.mapped || t->second.own || t->second.vault) continue;
      due.emplace_back(w, parts);
    }
  }
  // Nothing left to ask for.
  std::vector<Window> done;
  for (const auto& [w, a] : repaints) {
    auto t = tops.find(w);
    std::lock_guard g(lock);
    auto s = stale.find(w);
    if (t == tops.end() || !t->second.mapped || t->second.vault || s == stale.end() || s->second.empty())
      done.push_back(w);
  }
  for (Window w : done) stop_repaint(w);
  for (auto& [w, parts] : due) ask_repaint(w, std::move(parts));
  if (!due.empty() || !done.empty()) XFlush(conn->dpy());
}

void Watch::Impl::ask_repaint(Window w, std::vector<Rect> parts) {
  ::Display* d = conn->dpy();
  Asked& r = repaints[w];
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a) || a.c_class == InputOnly || a.map_state != IsViewable) {
    r.after = ~0UL;  // nothing to ask until it changes
    return;
  }
  if (!r.damage) {
    r.damage = XDamageCreate(d, w, XDamageReportRawRectangles);
    // Its children moving inside it moves their pixels too.
    XSelectInput(d, w, SubstructureNotifyMask | (clients.contains(w) ? PropertyChangeMask : 0));
  }
  r.border = a.border_width;
  // The server paints a window's border itself.
  Rect inside{static_cast<double>(a.border_width), static_cast<double>(a.border_width),
              static_cast<double>(a.width), static_cast<double>(a.height)};
  std::vector<Rect> in;
  for (const Rect& p : parts)
    if (auto m = meet(p, inside)) in.push_back(*m);
  if (in.size() != parts.size() || !std::equal(in.begin(), in.end(), parts.begin())) {
    std::lock_guard g(lock);
    if (auto s = stale.find(w); s != stale.end()) {
      std::vector<Rect> kept;
      for (const Rect& p : s->second)
        if (auto m = meet(p, inside)) kept.push_back(*m);
      s->second.swap(kept);
    }
  }
  r.after = NextRequest(d);
  clear_tree(w, a.border_width, a.border_width, a.width, a.height, in);
}

// Asks `w` (its inside at `ox`, `oy` of the top-level window) and the
// windows in it to paint `parts` again.
void Watch::Impl::clear_tree(Window w, double ox, double oy, int width, int height,
                             const std::vector<Rect>& parts) {
  ::Display* d = conn->dpy();
  Rect own{ox, oy, static_cast<double>(width), static_cast<double>(height)};
  bool any = false;
  for (const Rect& p : parts) {
    auto m = meet(p, own);
    if (!m) continue;
    any = true;
    int x0 = static_cast<int>(std::floor(m->x - ox)), y0 = static_cast<int>(std::floor(m->y - oy));
    int x1 = static_cast<int>(std::ceil(m->max_x() - ox)), y1 = static_cast<int>(std::ceil(m->max_y() - oy));
    if (x1 > x0 && y1 > y0)
      XClearArea(d, w, x0, y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0), True);
  }
  if (!any) return;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  std::vector<Window> ids(children, children + n);
  if (children) XFree(children);
  for (Window c : ids) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, c, &a) || a.c_class == InputOnly || a.map_state != IsViewable) continue;
    clear_tree(c, ox + a.x + a.border_width, oy + a.y + a.border_width, a.width, a.height, parts);
  }
}

void Watch::Impl::window_painted(const XDamageNotifyEvent& e) {
  auto r = repaints.find(e.drawable);
  if (r == repaints.end() || r->second.damage != e.damage || !r->second.after ||
      e.serial < r->second.after)
    return;
  Rect p{static_cast<double>(e.area.x + r->second.border), static_cast<double>(e.area.y + r->second.border),
         static_cast<double>(e.area.width), static_cast<double>(e.area.height)};
  std::lock_guard g(lock);
  if (auto s = stale.find(e.drawable); s != stale.end()) cut(s->second, p);
}

void Watch::Impl::stop_repaint(Window w, bool exists) {
  auto r = repaints.find(w);
  if (r == repaints.end()) return;
  if (exists && r->second.damage) {
    XDamageDestroy(conn->dpy(), r->second.damage);
    XSelectInput(conn->dpy(), w, clients.contains(w) ? PropertyChangeMask : NoEventMask);
  }
  repaints.erase(r);
}

// Reads a top-level window afresh and, with `decide`, whether it is the vault
// app's.
void Watch::Impl::refresh(Window w, Known& k, bool decide) {
  std::optional<Top> t = read_top(*conn, w);
  if (!t) return;
  k.rect = t->bounds;
  k.mapped = t->viewable;
  k.client = t->client;
  k.pid = t->pid;
  k.vault_class = t->vault_class;
  k.own = t->own;
  if (decide && !k.own) classify(w, k);
}

void Watch::Impl::classify(Window w, Known& k) {
  if (k.vault_class && k.pid > 0) {
    std::lock_guard g(lock);
    vault_pids.insert(k.pid);
  }
  if (k.vault) return;
  bool vault = k.vault_class;
  if (!vault && k.pid > 0) {
    for (const auto& [id, other] : tops)
      if (other.vault_class && other.pid == k.pid) vault = true;
    if (!vault) vault = is_vault_program(k.pid);
  }
  if (!vault) return;
  k.vault = true;
  {
    std::lock_guard g(lock);
    vault_tops.insert(w);
  }
  // Minimising or moving to another desktop shows in the client's properties.
  if (k.client) {
    clients[k.client] = w;
    XSelectInput(conn->dpy(), k.client, PropertyChangeMask);
  }
}

void Watch::Impl::forget(Window w) {
  auto it = tops.find(w);
  if (it == tops.end()) return;
  if (it->second.vault && it->second.mapped) leave(it->second.rect);
  if (it->second.mapped) copies_leave(w, it->second.rect);
  if (it->second.client) clients.erase(it->second.client);
  tops.erase(it);
  std::lock_guard g(lock);
  vault_tops.erase(w);
  stale.erase(w);
  nested.erase(w);
  if (auto i = images.find(w); i != images.end() && !i->second.until)
    i->second.until = monotonic_seconds() + kHoldSeconds;
}

void Watch::Impl::handle(XEvent& e) {
  Window root = conn->root();
  if (damage_event >= 0 && e.type == damage_event + XDamageNotify) {
    const auto& de = reinterpret_cast<const XDamageNotifyEvent&>(e);
    if (de.damage == screen_damage) {
      screen_painted(e.xany.serial);
    } else {
      window_painted(de);
    }
    return;
  }
  // A window asked to paint again, or one of its children, changed: what is
  // reported as painted from here may be pixels moved along.
  Window subject = 0;
  switch (e.type) {
    case ConfigureNotify: subject = e.xconfigure.window; break;
    case MapNotify: subject = e.xmap.window; break;
    case UnmapNotify: subject = e.xunmap.window; break;
    case ReparentNotify: subject = e.xreparent.window; break;
    case GravityNotify: subject = e.xgravity.window; break;
    case CirculateNotify: subject = e.xcirculate.window; break;
    case CreateNotify: subject = e.xcreatewindow.window; break;
    case DestroyNotify: subject = e.xdestroywindow.window; break;
    default: break;
  }
  if (subject)
    for (Window w : {e.xany.window, subject})
      if (auto r = repaints.find(w); r != repaints.end()) r->second.after = 0;
  switch (e.type) {
    case CreateNotify:
      if (e.xcreatewindow.parent == root) {
        Known& k = tops[e.xcreatewindow.window];
        k.rect = {static_cast<double>(e.xcreatewindow.x), static_cast<double>(e.xcreatewindow.y),
                  static_cast<double>(e.xcreatewindow.width + 2 * e.xcreatewindow.border_width),
                  static_cast<double>(e.xcreatewindow.height + 2 * e.xcreatewindow.border_width)};
      }
      break;
    case MapNotify:
      if (e.xmap.event == root) {
        // Where it was mapped, as the events tell (it may have moved since).
        auto before = tops.find(e.xmap.window);
        std::optional<Rect> at = before != tops.end() && before->second.rect.w > 0
                                     ? std::optional<Rect>(before->second.rect)
                                     : std::nullopt;
        Known& k = tops[e.xmap.window];
        refresh(e.xmap.window, k);
        k.mapped = true;
        fresh_image(e.xmap.window, at.value_or(k.rect), false);
        if (k.vault) keep_image(e.xmap.window);
      }
      break;
    case ConfigureNotify:
      if (e.xconfigure.event == root) {
        auto it = tops.find(e.xconfigure.window);
        if (it == tops.end()) break;
        Rect now{static_cast<double>(e.xconfigure.x), static_cast<double>(e.xconfigure.y),
                 static_cast<double>(e.xconfigure.width + 2 * e.xconfigure.border_width),
                 static_cast<double>(e.xconfigure.height + 2 * e.xconfigure.border_width)};
        if (it->second.vault && it->second.mapped && !(now == it->second.rect))
          leave(it->second.rect);
        if (it->second.mapped && !(now == it->second.rect))
          copies_leave(e.xconfigure.window, it->second.rect);
        bool resized = now.w != it->second.rect.w || now.h != it->second.rect.h;
        it->second.rect = now;
        // A new size is a new image.
        if (resized && it->second.mapped) fresh_image(e.xconfigure.window, now, true);
        if (resized && it->second.mapped && it->second.vault) keep_image(e.xconfigure.window);
      }
      break;
    case UnmapNotify:
      if (e.xunmap.event == root) {
        auto it = tops.find(e.xunmap.window);
        if (it == tops.end()) break;
        if (it->second.vault && it->second.mapped) leave(it->second.rect);
        if (it->second.mapped) copies_leave(e.xunmap.window, it->second.rect);
        it->second.mapped = false;
        stop_repaint(e.xunmap.window);
      }
      break;
    case DestroyNotify:
      if (e.xdestroywindow.event == root) {
        stop_repaint(e.xdestroywindow.window, false);
        forget(e.xdestroywindow.window);
      }
      break;
    case ReparentNotify:
      if (e.xreparent.event != root) break;
      stop_repaint(e.xreparent.window);
      if (e.xreparent.parent == root) {
        forget(e.xreparent.window);
        refresh(e.xreparent.window, tops[e.xreparent.window]);
      } else {
        forget(e.xreparent.window);
      }
      break;
    case PropertyNotify: {
      Atom a = e.xproperty.atom;
      if (e.xproperty.window == root) {
        // A desktop switch hides every vault window of the old desktop.
        if (a == current_desktop)
          for (const auto& [id, k] : tops)
            if (k.vault && k.mapped) leave(k.rect);
        break;
      }
      if (a != wm_state && a != net_wm_state && a != net_wm_desktop) break;
      auto c = clients.find(e.xproperty.window);
      if (c == clients.end()) break;
      auto it = tops.find(c->second);
      if (it != tops.end() && it->second.mapped) leave(it->second.rect);
      break;
    }
    case GenericEvent:
      if (e.xcookie.extension == xi_opcode && XGetEventData(conn->dpy(), &e.xcookie)) {
        const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
        bool repeat = (e.xcookie.evtype == XI_RawKeyPress) && (raw->flags & XIKeyRepeat);
        if (!repeat) {
          std::lock_guard g(lock);
          ++raw_input;
        }
        XFreeEventData(conn->dpy(), &e.xcookie);
      }
      break;
    default:
      break;
  }
}

void Watch::Impl::loop() {
  pthread_setname_np(pthread_self(), "cu x11 watch");
  ::Display* d = conn->dpy();
  while (true) {
    uint64_t target = 0;
    bool asked_now = false;
    std::vector<Window> notes;
    {
      std::lock_guard g(lock);
      target = asked;
      asked_now = done < target;
      notes.swap(noted);
    }
    // Only windows still there: one destroyed meanwhile is forgotten already.
    for (Window w : notes) {
      auto it = tops.find(w);
      if (it == tops.end() || it->second.vault) continue;
      it->second.vault = true;
      {
        std::lock_guard g(lock);
        vault_tops.insert(w);
      }
      if (it->second.mapped) keep_image(w);
    }
    drop_images();
    // Everything the server sent before the round trip is in the queue after it.
    if (asked_now) XSync(d, False);
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      handle(e);
    }
    if (asked_now) {
      std::lock_guard g(lock);
      done = target;
      caught_up.notify_all();
      continue;
    }
    ask_repaints();
    int wait = await_paints();
    if (XPending(d)) continue;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (poll(fds, 2, wait) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      char buf[64];
      while (::read(wake[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) break;
  }
  std::lock_guard g(lock);
  running = false;
  caught_up.notify_all();
}

bool Watch::catch_up() {
  Impl& m = *impl_;
  std::unique_lock g(m.lock);
  if (!m.running) return false;
  uint64_t mine = ++m.asked;
  char one = 1;
  if (::write(m.wake[1], &one, 1) < 0 && errno != EAGAIN) return false;
  return m.caught_up.wait_for(g, kCatchUpWait, [&] { return m.done >= mine || !m.running; }) &&
         m.done >= mine;
}

bool Watch::redirected() {
  std::lock_guard g(impl_->lock);
  return impl_->running && impl_->redirected;
}

bool Watch::vault(Window top) {
  std::lock_guard g(impl_->lock);
  return impl_->vault_tops.contains(top);
}

std::vector<Pixmap> Watch::vault_images() {
  std::lock_guard g(impl_->lock);
  std::vector<Pixmap> out;
  double now = monotonic_seconds();
  for (const auto& [w, k] : impl_->images) {
    if (k.until && k.until < now) continue;
    out.push_back(k.latest);
    if (k.largest != k.latest) out.push_back(k.largest);
  }
  return out;
}

std::vector<int> Watch::vault_pids() {
  std::lock_guard g(impl_->lock);
  return {impl_->vault_pids.begin(), impl_->vault_pids.end()};
}

void Watch::note_vault(Window top) {
  std::lock_guard g(impl_->lock);
  impl_->noted.push_back(top);
}

std::optional<std::vector<Rect>> Watch::stale(Window top) {
  std::lock_guard g(impl_->lock);
  auto it = impl_->stale.find(top);
  if (it == impl_->stale.end()) return std::nullopt;
  std::vector<Rect> out = it->second;
  if (auto n = impl_->nested.find(top); n != impl_->nested.end()) out.insert(out.end(), n->second.begin(), n->second.end());
  return out;
}

void Watch::note_stale(Window top, const std::vector<Rect>& parts) {
  std::lock_guard g(impl_->lock);
  if (!impl_->stale.contains(top)) return;
  std::vector<Rect>& in = impl_->nested[top];
  for (const Rect& p : parts)
    if (std::find(in.begin(), in.end(), p) == in.end()) in.push_back(p);
}

std::vector<Rect> Watch::held(double since) {
  std::lock_guard g(impl_->lock);
  std::vector<Rect> out;
  for (const Impl::Left& l : impl_->left)
    if (l.until >= since) out.push_back(l.rect);
  return out;
}

std::optional<long long> Watch::foreign_input() {
  std::lock_guard g(impl_->lock);
  if (!impl_->running || impl_->xi_opcode < 0) return std::nullopt;
  return impl_->raw_input - posted_.load();
}

}  // namespace computer_use::x11
