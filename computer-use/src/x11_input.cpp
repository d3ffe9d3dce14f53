// Pointer, keys, typing and paste through XTest and XKB.
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/scrnsaver.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include "computer_use/text.hpp"
#include "x11_internal.hpp"

namespace computer_use::x11 {
namespace {

// Mac (US ANSI) virtual key code -> XKB key name of the same key position.
const std::map<uint16_t, const char*>& key_names() {
  static const std::map<uint16_t, const char*> names = {
      {0, "AC01"},   {1, "AC02"},   {2, "AC03"},   {3, "AC04"},   {4, "AC06"},   {5, "AC05"},
      {6, "AB01"},   {7, "AB02"},   {8, "AB03"},   {9, "AB04"},   {11, "AB05"},  {12, "AD01"},
      {13, "AD02"},  {14, "AD03"},  {15, "AD04"},  {16, "AD06"},  {17, "AD05"},  {18, "AE01"},
      {19, "AE02"},  {20, "AE03"},  {21, "AE04"},  {22, "AE06"},  {23, "AE05"},  {24, "AE12"},
      {25, "AE09"},  {26, "AE07"},  {27, "AE11"},  {28, "AE08"},  {29, "AE10"},  {30, "AD12"},
      {31, "AD09"},  {32, "AD07"},  {33, "AD11"},  {34, "AD08"},  {35, "AD10"},  {36, "RTRN"},
      {37, "AC09"},  {38, "AC07"},  {39, "AC11"},  {40, "AC08"},  {41, "AC10"},  {42, "BKSL"},
      {43, "AB08"},  {44, "AB10"},  {45, "AB06"},  {46, "AB07"},  {47, "AB09"},  {48, "TAB"},
      {49, "SPCE"},  {50, "TLDE"},  {51, "BKSP"},  {53, "ESC"},   {57, "CAPS"},  {76, "KPEN"},
      {96, "FK05"},  {97, "FK06"},  {98, "FK07"},  {99, "FK03"},  {100, "FK08"}, {101, "FK09"},
      {103, "FK11"}, {109, "FK10"}, {111, "FK12"}, {115, "HOME"}, {116, "PGUP"}, {117, "DELE"},
      {118, "FK04"}, {119, "END"},  {120, "FK02"}, {121, "PGDN"}, {122, "FK01"}, {123, "LEFT"},
      {124, "RGHT"}, {125, "DOWN"}, {126, "UP"},
  };
  return names;
}

// Key names -> keycodes of the server's current keymap.
class KeyCodes {
 public:
  explicit KeyCodes(Conn& c) {
    XkbDescPtr xkb = XkbGetMap(c.dpy(), 0, XkbUseCoreKbd);
    if (!xkb) return;
    if (XkbGetNames(c.dpy(), XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys)
      for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
        std::string n(xkb->names->keys[kc].name, strnlen(xkb->names->keys[kc].name, XkbKeyNameLength));
        if (!n.empty() && !codes_.contains(n)) codes_[n] = static_cast<KeyCode>(kc);
      }
    XkbFreeKeyboard(xkb, 0, True);
  }
  KeyCode find(const std::string& name) const {
    auto it = codes_.find(name);
    return it == codes_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, KeyCode> codes_;
};

// Keycodes held for the modifier flags; Command is the shortcut key of X
// desktops, Control.
std::vector<KeyCode> modifier_keys(const KeyCodes& k, uint64_t flags) {
  std::vector<KeyCode> out;
  auto add = [&](const char* name) {
    KeyCode kc = k.find(name);
    if (kc && std::find(out.begin(), out.end(), kc) == out.end()) out.push_back(kc);
  };
  if (flags & keymap::kShift) add("LFSH");
  if (flags & (keymap::kControl | keymap::kCommand)) add("LCTL");
  if (flags & keymap::kOption) add("LALT");
  return out;
}

// One keycode per real modifier bit (Shift, Lock, Control, Mod1..Mod5).
std::array<KeyCode, 8> real_modifier_keys(Conn& c) {
  std::array<KeyCode, 8> out{};
  XModifierKeymap* m = XGetModifierMapping(c.dpy());
  if (!m) return out;
  for (int mod = 0; mod < 8; ++mod)
    for (int i = 0; i < m->max_keypermod; ++i) {
      KeyCode kc = m->modifiermap[mod * m->max_keypermod + i];
      if (kc) {
        out[mod] = kc;
        break;
      }
    }
  XFreeModifiermap(m);
  return out;
}

struct Stroke {
  KeyCode key = 0;
  unsigned mods = 0;  // real modifier mask
};

// Character -> the key and modifiers that type it under the current layout
// and group: plain levels first, then Shift, then the third and fourth levels.
std::map<char32_t, Stroke> build_map(Conn& c) {
  std::map<char32_t, Stroke> map;
  XkbDescPtr xkb = XkbGetMap(c.dpy(), XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) return map;
  XkbStateRec st{};
  XkbGetState(c.dpy(), XkbUseCoreKbd, &st);
  for (int level = 0; level < 4; ++level)
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
      int groups = XkbKeyNumGroups(xkb, kc);
      if (groups == 0) continue;
      int g = st.group < groups ? st.group : st.group % groups;
      XkbKeyTypePtr type = XkbKeyKeyType(xkb, kc, g);
      if (!type || level >= type->num_levels) continue;
      KeySym ks = XkbKeySymEntry(xkb, kc, level, g);
      if (ks == NoSymbol || (ks >= 0xff80 && ks <= 0xffbd)) continue;  // keypad
      char32_t cp = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(ks));
      if (cp < 32 || cp == 127) continue;
      std::optional<unsigned> mods;
      if (level == 0) mods = 0;
      for (int i = 0; level > 0 && i < type->map_count; ++i) {
        const XkbKTMapEntryRec& e = type->map[i];
        if (!e.active || e.level != level) continue;
        unsigned m = e.mods.mask;
        if (!mods || __builtin_popcount(m) < __builtin_popcount(*mods)) mods = m;
      }
      if (!mods || (*mods & (LockMask | ControlMask))) continue;
      map.emplace(cp, Stroke{static_cast<KeyCode>(kc), *mods});
    }
  XkbFreeKeyboard(xkb, 0, True);
  return map;
}

std::vector<char32_t> code_points(const std::string& s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3f);
    out.push_back(cp);
    i += static_cast<size_t>(n);
  }
  return out;
}

KeySym keysym_for(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  return 0x01000000 | cp;
}

// Holds the server while a key's destination is asked and the key is posted,
// so that no window can take the focus between the two.
class Hold {
 public:
  explicit Hold(::Display* d) : d_(d) { XGrabServer(d_); }
  ~Hold() {
    XUngrabServer(d_);
    XFlush(d_);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  ::Display* d_;
};

// The connection every input step posts on. Keys and buttons it pressed and
// has not released are released when it ends, so an action that fails part-way
// never leaves a modifier or a button held down. Every key press is posted
// under a server grab after asking where it goes: none reaches a vault window.
class Poster {
 public:
  Poster(const std::string& name, const InputContext& ctx)
      : c_(name, kPostFailed), ctx_(ctx), watch_(Watch::of(name)) {
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(c_.dpy(), &ev, &err, &major, &minor) ||
        !XQueryExtension(c_.dpy(), XTestExtensionName, &xtest_, &ev, &err))
      throw ActionError(kPostFailed);
  }
  ~Poster() {
    if (keys_.empty() && buttons_.empty()) return;
    for (auto it = buttons_.rbegin(); it != buttons_.rend(); ++it)
      XTestFakeButtonEvent(c_.dpy(), *it, False, CurrentTime);
    for (auto it = keys_.rbegin(); it != keys_.rend(); ++it)
      XTestFakeKeyEvent(c_.dpy(), *it, False, CurrentTime);
    if (c_.sync()) watch_.posted(static_cast<long long>(keys_.size() + buttons_.size()));
    try {
      if (ctx_.stamp) ctx_.stamp();
    } catch (...) {
    }
  }
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;
  Conn& conn() { return c_; }
  void key(KeyCode kc, bool down) { keys({{kc, down}}); }
  // Key events in order, under one grab; VaultInput (nothing sent) when a
  // press among them would reach the vault.
  void keys(const std::vector<std::pair<KeyCode, bool>>& events) {
    bool ok = std::none_of(events.begin(), events.end(), [](const auto& e) { return e.first == 0; });
    bool press = std::any_of(events.begin(), events.end(), [](const auto& e) { return e.second; });
    if (ok) {
      std::optional<Hold> hold;
      if (press) {
        hold.emplace(c_.dpy());
        if (vault_focused()) throw VaultInput();
      }
      for (const auto& [kc, down] : events) {
        fake_key(c_, xtest_, kc, down);
        held(keys_, kc, down);
      }
    }
    bool fine = ok && c_.sync();
    if (fine) watch_.posted(static_cast<long long>(events.size()));
    if (ctx_.stamp) ctx_.stamp();
    if (!fine) throw ActionError(kPostFailed);
  }
  void button(unsigned b, bool down) {
    bool ok = XTestFakeButtonEvent(c_.dpy(), b, down, CurrentTime);
    if (ok) held(buttons_, b, down);
    done(ok, true);
  }
  void motion(Point p) {
    done(XTestFakeMotionEvent(c_.dpy(), DefaultScreen(c_.dpy()), static_cast<int>(std::lround(p.x)),
                              static_cast<int>(std::lround(p.y)), CurrentTime),
         false);
  }

 private:
  template <class T>
  static void held(std::vector<T>& list, T v, bool down) {
    auto it = std::find(list.begin(), list.end(), v);
    if (down && it == list.end()) list.push_back(v);
    if (!down && it != list.end()) list.erase(it);
  }
  // Every event is stamped, also a failed one; a failure is reported. Keys
  // and buttons are counted, so that the raw events they cause are told from
  // the person's (XTest motion causes none).
  void done(int ok, bool counted) {
    bool fine = ok && c_.sync();
    if (fine && counted) watch_.posted(1);
    if (ctx_.stamp) ctx_.stamp();
    if (!fine) throw ActionError(kPostFailed);
  }
  // Asked under the grab before every key press: one request while the focus
  // stays on a window found clear of the vault. Changes to that window and
  // its ancestors that could make it the vault's (destroyed, reparented, a
  // new class or process, its process owning a vault window now) come as
  // events before the reply and send it through the whole look again.
  bool vault_focused() {
    ::Display* d = c_.dpy();
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    while (XEventsQueued(d, QueuedAlready) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      bool telling = e.type == DestroyNotify || e.type == ReparentNotify ||
                     (e.type == PropertyNotify &&
                      (e.xproperty.atom == XA_WM_CLASS || e.xproperty.atom == net_wm_pid_ ||
                       e.xproperty.atom == wm_state_));
      if (telling && std::find(chain_.begin(), chain_.end(), e.xany.window) != chain_.end())
        clear_ = 0;
    }
    if (focus == clear_ && focus != None && !watch_.vault(chain_.back())) {
      std::vector<int> vault = watch_.vault_pids();
      if (std::none_of(pids_.begin(), pids_.end(), [&](int p) {
            return std::find(vault.begin(), vault.end(), p) != vault.end();
          }))
        return false;
    }
    clear_ = 0;
    if (focus_reaches_vault(c_, focus, watch_, procs_)) return true;
    if (focus == None || focus == PointerRoot) return false;
    // Clear: follow the window and its ancestors up to the root's child.
    chain_.clear();
    pids_.clear();
    for (Window w = focus; w && chain_.size() < 64;) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d, w, &root, &parent, &children, &n)) return false;
      if (children) XFree(children);
      if (w == root) break;
      XSelectInput(d, w, StructureNotifyMask | PropertyChangeMask);
      chain_.push_back(w);
      if (int pid = window_pid(c_, w)) pids_.push_back(pid);
      if (parent == root) {
        if (std::optional<Top> t = read_top(c_, w); t && t->pid) pids_.push_back(t->pid);
        clear_ = focus;
        break;
      }
      w = parent;
    }
    return false;
  }

  Conn c_;
  const InputContext& ctx_;
  Watch& watch_;
  int xtest_ = 0;  // the extension's major opcode
  VaultProcs procs_;
  Window clear_ = 0;  // the focus last found clear of the vault
  std::vector<Window> chain_;  // it and its ancestors, bottom up
  std::vector<int> pids_;      // their processes
  Atom net_wm_pid_ = c_.atom("_NET_WM_PID"), wm_state_ = c_.atom("WM_STATE");
  std::vector<KeyCode> keys_;
  std::vector<unsigned> buttons_;
};

void pause(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

unsigned button_number(Button b) {
  switch (b) {
    case Button::left: return 1;
    case Button::centre: return 2;
    case Button::right: return 3;
  }
  return 1;
}

}  // namespace

void X11Platform::sleep(double seconds) {
  if (seconds > 0) pause(seconds);
}

double X11Platform::seconds_since_input() {
  // Asked between keystrokes: the connection stays open.
  std::lock_guard g(idle_lock_);
  if (!idle_conn_) idle_conn_ = std::make_unique<Conn>(name_);
  Conn& c = *idle_conn_;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  double idle = 1.0e6;
  int ev = 0, err = 0;
  if (info && XScreenSaverQueryExtension(c.dpy(), &ev, &err) &&
      XScreenSaverQueryInfo(c.dpy(), c.root(), info))
    idle = static_cast<double>(info->idle) / 1000.0;
  if (info) XFree(info);
  return idle;
}

std::optional<long long> X11Platform::foreign_input() {
  Watch& w = Watch::of(name_);
  if (!w.foreign_input()) return std::nullopt;
  // A watcher that does not answer cannot vouch for the person: that counts
  // as their input.
  if (!w.catch_up()) return LLONG_MAX;
  return w.foreign_input();
}

std::optional<Point> X11Platform::pointer() {
  Conn c(name_);
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(c.dpy(), c.root(), &root, &child, &rx, &ry, &wx, &wy, &mask))
    return std::nullopt;
  return Point{static_cast<double>(rx), static_cast<double>(ry)};
}

void X11Platform::move(Point p, const InputContext& ctx) {
  Poster post(name_, ctx);
  post.motion(p);
}

void X11Platform::click(Point p, Button button, int count, uint64_t flags,
                        const InputContext& ctx) {
  Poster post(name_, ctx);
  std::vector<KeyCode> mods = modifier_keys(KeyCodes(post.conn()), flags);
  unsigned b = button_number(button);
  post.motion(p);
  for (KeyCode m : mods) post.key(m, true);
  sleep(0.03);
  for (int i = 1; i <= count; ++i) {
    post.button(b, true);
    sleep(0.02);
    post.button(b, false);
    sleep(0.04);
  }
  for (auto it = mods.rbegin(); it != mods.rend(); ++it) post.key(*it, false);
}

bool X11Platform::drag(Point from, Point to, const InputContext& ctx) {
  Poster post(name_, ctx);
  post.motion(from);
  sleep(0.03);
  post.button(1, true);
  for (int i = 1; i <= 20; ++i) {
    if (ctx.cancelled && ctx.cancelled()) {
      post.button(1, false);
      return false;
    }
    post.motion({from.x + (to.x - from.x) * i / 20, from.y + (to.y - from.y) * i / 20});
    sleep(0.012);
  }
  post.button(1, false);
  return true;
}

void X11Platform::scroll(std::string_view direction, int32_t amount, const InputContext& ctx) {
  // One wheel step scrolls about three lines, so one step per unit.
  int units = std::clamp(amount, 1, 10);
  unsigned b = direction == "up" ? 4 : direction == "left" ? 6 : direction == "right" ? 7 : 5;
  Poster post(name_, ctx);
  for (int i = 0; i < units; ++i) {
    post.button(b, true);
    post.button(b, false);
  }
}

void X11Platform::press(keymap::Chord chord, const InputContext& ctx) {
  Poster post(name_, ctx);
  KeyCodes codes(post.conn());
  auto name = key_names().find(chord.key);
  KeyCode kc = name == key_names().end() ? 0 : codes.find(name->second);
  if (!kc) throw ActionError(kPostFailed);
  std::vector<KeyCode> mods = modifier_keys(codes, chord.flags);
  for (KeyCode m : mods) post.key(m, true);
  post.key(kc, true);
  sleep(0.015);
  post.key(kc, false);
  for (auto it = mods.rbegin(); it != mods.rend(); ++it) post.key(*it, false);
  sleep(0.015);
}

SpareKeys::~SpareKeys() {
  {
    std::lock_guard g(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  put_back();
}

bool SpareKeys::as_left(const Spare& s) {
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(c_->dpy(), s.kc, 1, &per);
  std::vector<KeySym> row(syms, syms + (syms ? per : 0));
  if (syms) XFree(syms);
  // The server may add case forms to a bound key's row.
  if (s.bound != NoSymbol) return !row.empty() && row[0] == s.bound;
  row.resize(std::max(row.size(), s.original.size()), NoSymbol);
  for (std::size_t i = 0; i < row.size(); ++i)
    if (row[i] != (i < s.original.size() ? s.original[i] : NoSymbol)) return false;
  return true;
}

void SpareKeys::scan() {
  spares_.clear();
  int lo = 0, hi = 0, per = 0;
  XDisplayKeycodes(c_->dpy(), &lo, &hi);
  KeySym* syms = XGetKeyboardMapping(c_->dpy(), static_cast<KeyCode>(lo), hi - lo + 1, &per);
  if (!syms) return;
  for (int kc = hi; kc >= lo && spares_.size() < kMostSpares; --kc) {
    std::vector<KeySym> row(syms + (kc - lo) * per, syms + (kc - lo + 1) * per);
    if (std::all_of(row.begin(), row.end(), [](KeySym s) { return s == NoSymbol; }))
      spares_.push_back({static_cast<KeyCode>(kc), row, NoSymbol, {}});
  }
  if (spares_.empty())  // borrow the last keycode
    spares_.push_back({static_cast<KeyCode>(hi),
                       std::vector<KeySym>(syms + (hi - lo) * per, syms + (hi - lo + 1) * per), NoSymbol, {}});
  XFree(syms);
}

KeyCode SpareKeys::bind(const std::vector<KeySym>& wanted) {
  using clock = std::chrono::steady_clock;
  if (wanted.empty()) return 0;
  std::unique_lock l(lock_);
  if (!c_) c_ = std::make_unique<Conn>(name_, kPostFailed);
  if (!thread_.joinable()) thread_ = std::thread([this] { restorer(); });
  auto spare_of = [&](KeySym ks) {
    return std::find_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.bound == ks; });
  };
  if (auto s = spare_of(wanted[0]); s != spares_.end() && as_left(*s)) {
    s->last = last_ = clock::now();
    return s->kc;
  }
  // Bindings change only once a lagging client has read the keys typed
  // through spares; what is bound is looked at after the wait, which the
  // keymap may have been put back in.
  if (last_ + kQuiet > clock::now()) {
    const clock::time_point quiet = last_ + kQuiet;
    l.unlock();
    std::this_thread::sleep_until(quiet);
    l.lock();
  }
  // Another layout since the spares were found: start over on it.
  if (spares_.empty() || !std::all_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return as_left(s); }))
    scan();
  if (spares_.empty()) return 0;

  // The wanted characters without a spare, onto the spares no wanted one
  // holds (free first, then those typed longest ago), all before their keys.
  std::vector<KeySym> need;
  for (KeySym ks : wanted)
    if (spare_of(ks) == spares_.end()) need.push_back(ks);
  std::vector<Spare*> open;
  for (Spare& s : spares_)
    if (std::find(wanted.begin(), wanted.end(), s.bound) == wanted.end()) open.push_back(&s);
  if (open.empty())
    for (Spare& s : spares_) open.push_back(&s);
  std::stable_sort(open.begin(), open.end(), [](const Spare* a, const Spare* b) {
    return (a->bound != NoSymbol) != (b->bound != NoSymbol) ? a->bound == NoSymbol : a->last < b->last;
  });
  open.resize(std::min(open.size(), need.size()));
  for (size_t i = 0; i < open.size(); ++i) {
    KeySym syms[2] = {need[i], need[i]};
    XChangeKeyboardMapping(c_->dpy(), open[i]->kc, 2, syms, 1);
    open[i]->bound = need[i];
    open[i]->last = clock::now();
  }
  XSync(c_->dpy(), False);
  last_ = clock::now();
  wake_.notify_all();
  pause(0.02);  // clients read the new mapping before the key arrives
  return open.front()->kc;
}

std::vector<KeyCode> SpareKeys::keycodes() {
  std::lock_guard g(lock_);
  std::vector<KeyCode> out;
  for (const Spare& s : spares_) out.push_back(s.kc);
  return out;
}

void SpareKeys::put_back() {
  if (!c_) return;
  for (Spare& s : spares_) {
    if (s.bound != NoSymbol && as_left(s))
      XChangeKeyboardMapping(c_->dpy(), s.kc, static_cast<int>(s.original.size()), s.original.data(), 1);
    s.bound = NoSymbol;
  }
  XSync(c_->dpy(), False);
}

void SpareKeys::restorer() {
  std::unique_lock l(lock_);
  while (!stop_) {
    bool bound = std::any_of(spares_.begin(), spares_.end(), [](const Spare& s) { return s.bound != NoSymbol; });
    if (!bound) wake_.wait(l);
    else if (std::chrono::steady_clock::now() < last_ + kQuiet) wake_.wait_until(l, last_ + kQuiet);
    else put_back();
  }
}

size_t X11Platform::type_text(std::string_view text, const InputContext& ctx) {
  std::lock_guard g(spare_lock_);
  Poster post(name_, ctx);
  Conn& c = post.conn();
  KeyCodes codes(c);
  if (!spares_) spares_ = std::make_unique<SpareKeys>(name_);
  std::map<char32_t, Stroke> map = build_map(c);
  std::vector<KeyCode> spare_codes = spares_->keycodes();
  std::erase_if(map, [&](const auto& e) {
    return std::find(spare_codes.begin(), spare_codes.end(), e.second.key) != spare_codes.end();
  });
  std::array<KeyCode, 8> modkeys = real_modifier_keys(c);
  // One character's keys go out together, after one look at the focus.
  auto tap = [&](KeyCode kc, unsigned mods) {
    std::vector<KeyCode> held;
    for (int bit = 0; bit < 8; ++bit)
      if ((mods & (1u << bit)) && modkeys[bit]) held.push_back(modkeys[bit]);
    std::vector<std::pair<KeyCode, bool>> events;
    for (KeyCode m : held) events.emplace_back(m, true);
    events.emplace_back(kc, true);
    events.emplace_back(kc, false);
    for (auto it = held.rbegin(); it != held.rend(); ++it) events.emplace_back(*it, false);
    post.keys(events);
  };
  std::vector<std::string> graphemes = text::graphemes(text);
  auto newline = [](const std::string& g) { return g == "\n" || g == "\r" || g == "\r\n"; };
  // The characters the layout lacks, in the order they are typed.
  std::vector<KeySym> lacking;
  for (const std::string& g : graphemes)
    if (!newline(g) && g != "\t")
      for (char32_t cp : code_points(g))
        if (!map.contains(cp)) lacking.push_back(keysym_for(cp));
  size_t next_lacking = 0;
  auto upcoming = [&] {
    std::vector<KeySym> out;
    for (size_t i = next_lacking; i < lacking.size() && out.size() < SpareKeys::kMostSpares; ++i)
      if (std::find(out.begin(), out.end(), lacking[i]) == out.end()) out.push_back(lacking[i]);
    return out;
  };
  if (!lacking.empty() && !(ctx.cancelled && ctx.cancelled())) spares_->bind(upcoming());
  size_t n = 0;
  for (const std::string& g : graphemes) try {
    if (ctx.cancelled && ctx.cancelled()) break;
    if (ctx.in_use && ctx.in_use()) break;
    if (n % InputContext::kGuardEvery == 0 && ctx.guard) ctx.guard();
    if (newline(g)) {
      tap(codes.find("RTRN"), 0);
    } else if (g == "\t") {
      tap(codes.find("TAB"), 0);
    } else {
      for (char32_t cp : code_points(g)) {
        auto it = map.find(cp);
        if (it != map.end()) {
          tap(it->second.key, it->second.mods);
        } else {
          tap(spares_->bind(upcoming()), 0);
          ++next_lacking;
        }
      }
    }
    sleep(0.004);
    ++n;
  } catch (const VaultInput&) {
    throw VaultInput(n);
  }
  return n;
}

void X11Platform::paste(std::string_view text, const InputContext& ctx) {
  std::lock_guard g(clipboard_lock_);
  if (!clipboard_) clipboard_ = std::make_unique<ClipboardOwner>(name_);
  // A secret on the clipboard (a vault copy) is not kept: the clipboard is
  // left empty after the paste rather than serving it past its own clearing.
  std::optional<ClipboardOwner::Content> saved = clipboard_->read();
  std::string t(text);
  ClipboardOwner::Content content;
  for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "TEXT"})
    content[target] = {"UTF8_STRING", 8, t};
  if (std::all_of(t.begin(), t.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
    content["STRING"] = content["text/plain"] = {"STRING", 8, t};
  // Clipboard managers and histories leave such an entry out.
  content["x-kde-passwordManagerHint"] = {"STRING", 8, "secret"};
  for (const char* marker : {"org.nspasteboard.TransientType", "org.nspasteboard.ConcealedType",
                             "org.nspasteboard.AutoGeneratedType"})
    content[marker] = {marker, 8, ""};
  uint64_t generation = clipboard_->own(std::move(content));
  auto put_back = [&] {
    if (!clipboard_->owns(generation)) return;  // someone else wrote meanwhile
    if (saved && !saved->empty()) clipboard_->own(std::move(*saved));
    else clipboard_->release(generation);
  };
  try {
    Poster post(name_, ctx);
    KeyCodes codes(post.conn());
    std::map<char32_t, Stroke> map = build_map(post.conn());
    auto v = map.find(U'v');
    KeyCode kc = v != map.end() ? v->second.key : codes.find("AB04");
    KeyCode ctrl = codes.find("LCTL");
    post.key(ctrl, true);
    post.key(kc, true);
    sleep(0.015);
    post.key(kc, false);
    post.key(ctrl, false);
    sleep(0.015);
  } catch (...) {
    put_back();
    throw;
  }
  sleep(0.35);
  put_back();
}

}  // namespace computer_use::x11
