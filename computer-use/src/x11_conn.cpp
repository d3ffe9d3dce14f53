// Connections, properties, client windows, desktop entries and spawning.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "computer_use/text.hpp"
#include "x11_internal.hpp"

extern char** environ;

namespace computer_use::x11 {
namespace {

// Never destroyed: a watcher thread's connection still gets errors while the
// process exits.
std::mutex g_displays_lock;
std::set<::Display*>& g_displays = *new std::set<::Display*>;  // our own connections
XErrorHandler g_previous = nullptr;
thread_local unsigned long t_errors = 0;

int on_error(::Display* d, XErrorEvent* e) {
  bool ours;
  {
    std::lock_guard g(g_displays_lock);
    ours = g_displays.contains(d);
  }
  if (ours || !g_previous) {
    ++t_errors;
    return 0;
  }
  return g_previous(d, e);
}

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] { g_previous = XSetErrorHandler(on_error); });
}

}  // namespace

bool display_reachable(const std::string& name) {
  XInitThreads();
  ::Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

Conn::Conn(const std::string& name, const char* failure) : name_(name) {
  install_handler();
  dpy_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!dpy_) throw ActionError(failure);
  {
    std::lock_guard g(g_displays_lock);
    g_displays.insert(dpy_);
  }
  root_ = DefaultRootWindow(dpy_);
}

Conn::~Conn() {
  if (!dpy_) return;
  XCloseDisplay(dpy_);
  std::lock_guard g(g_displays_lock);
  g_displays.erase(dpy_);
}

Atom Conn::atom(const char* name) { return XInternAtom(dpy_, name, False); }

bool Conn::sync() {
  unsigned long before = t_errors;
  XSync(dpy_, False);
  return t_errors == before;
}

std::optional<Property> get_property(Conn& c, Window w, Atom name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long before = t_errors;
  int rc = XGetWindowProperty(c.dpy(), w, name, 0, 1 << 24, False, type, &actual, &format, &count,
                              &after, &data);
  if (rc != Success || t_errors != before || actual == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Property p;
  p.type = actual;
  p.format = format;
  p.count = count;
  if (data) {
    if (format == 8) p.bytes.assign(data, data + count);
    else if (format == 32) p.longs.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    else if (format == 16)
      for (unsigned long i = 0; i < count; ++i) p.longs.push_back(reinterpret_cast<short*>(data)[i]);
    XFree(data);
  }
  return p;
}

std::vector<long> cardinals(Conn& c, Window w, const char* name) {
  auto p = get_property(c, w, c.atom(name));
  if (!p || p->format != 32) return {};
  return p->longs;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

std::string text_of(Conn& c, const Property& p) {
  std::string raw(p.bytes.begin(), p.bytes.end());
  if (p.type == XA_STRING) return latin1_to_utf8(raw);
  if (p.type == c.atom("COMPOUND_TEXT")) {
    XTextProperty tp{const_cast<unsigned char*>(p.bytes.data()), p.type, 8, p.bytes.size()};
    char** list = nullptr;
    int n = 0;
    std::string out;
    if (Xutf8TextPropertyToTextList(c.dpy(), &tp, &list, &n) >= Success && list) {
      for (int i = 0; i < n; ++i) out += list[i];
      XFreeStringList(list);
      return text::repair_utf8(out);
    }
    if (list) XFreeStringList(list);
    return latin1_to_utf8(raw);
  }
  return text::repair_utf8(raw);
}

std::string utf8_property(Conn& c, Window w, const char* name) {
  auto p = get_property(c, w, c.atom(name));
  if (!p || p->format != 8) return {};
  return text_of(c, *p);
}

std::string window_title(Conn& c, Window w) {
  std::string t = utf8_property(c, w, "_NET_WM_NAME");
  if (t.empty()) t = utf8_property(c, w, "WM_NAME");
  return t;
}

std::pair<std::string, std::string> wm_class(Conn& c, Window w) {
  auto p = get_property(c, w, XA_WM_CLASS, XA_STRING);
  if (!p || p->format != 8) return {};
  std::string all(p->bytes.begin(), p->bytes.end());
  size_t nul = all.find('\0');
  std::string instance = all.substr(0, nul);
  std::string cls = nul == std::string::npos ? "" : all.substr(nul + 1);
  if (!cls.empty() && cls.back() == '\0') cls.pop_back();
  // WM_CLASS is Latin-1 text.
  return {latin1_to_utf8(instance), latin1_to_utf8(cls)};
}

int window_pid(Conn& c, Window w) {
  auto v = cardinals(c, w, "_NET_WM_PID");
  return v.empty() ? 0 : static_cast<int>(v[0]);
}

std::string lower(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

bool is_vault_class(const std::pair<std::string, std::string>& cls) {
  return lower(cls.first) == kVaultClass || lower(cls.second) == kVaultClass;
}

std::string process_name(int pid) {
  if (pid <= 0) return {};
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return text::repair_utf8(name);
}

namespace {

Client read_client(Conn& c, Window w, Window active) {
  (void)active;
  Client cl;
  cl.id = w;
  cl.pid = window_pid(c, w);
  auto cls = wm_class(c, w);
  cl.instance = cls.first;
  cl.cls = cls.second;
  cl.owner = process_name(cl.pid);
  if (cl.owner.empty()) cl.owner = cl.instance;
  cl.title = window_title(c, w);
  cl.vault = is_vault_class(cls);
  cl.own = cl.pid == getpid();
  XWindowAttributes a{};
  unsigned long before = t_errors;
  if (XGetWindowAttributes(c.dpy(), w, &a) && t_errors == before) {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(c.dpy(), w, c.root(), 0, 0, &x, &y, &child);
    cl.bounds = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(a.width),
                 static_cast<double>(a.height)};
    cl.viewable = a.map_state == IsViewable;
  }
  for (long s : cardinals(c, w, "_NET_WM_STATE"))
    if (static_cast<Atom>(s) == c.atom("_NET_WM_STATE_HIDDEN")) cl.minimized = true;
  auto wmstate = get_property(c, w, c.atom("WM_STATE"));
  if (wmstate && !wmstate->longs.empty() && wmstate->longs[0] == IconicState) cl.minimized = true;
  auto types = cardinals(c, w, "_NET_WM_WINDOW_TYPE");
  if (!types.empty()) {
    Atom t = static_cast<Atom>(types[0]);
    cl.normal = t == c.atom("_NET_WM_WINDOW_TYPE_NORMAL") ||
                t == c.atom("_NET_WM_WINDOW_TYPE_DIALOG");
  }
  auto opacity = cardinals(c, w, "_NET_WM_WINDOW_OPACITY");
  cl.transparent = !opacity.empty() && (static_cast<unsigned long>(opacity[0]) & 0xffffffffUL) == 0;
  return cl;
}

std::vector<Window> client_ids(Conn& c) {
  std::vector<Window> ids;
  auto list = cardinals(c, c.root(), "_NET_CLIENT_LIST_STACKING");
  if (list.empty()) list = cardinals(c, c.root(), "_NET_CLIENT_LIST");
  for (auto it = list.rbegin(); it != list.rend(); ++it) ids.push_back(static_cast<Window>(*it));
  return ids;
}

}  // namespace

bool is_vault_program(int pid) {
  if (pid <= 0) return false;
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  // The vault keeps its process private, which hides its executable: its
  // name (at most 15 characters) tells; a process named so is refused too.
  if (n <= 0) return errno == EACCES && process_name(pid) == kVaultProgram.substr(0, 15);
  std::string exe(buf, static_cast<size_t>(n));
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  return std::filesystem::path(exe).filename() == kVaultProgram;
}

void VaultProcs::add(int pid) {
  if (pid > 0) known_[pid] = true;
}

bool VaultProcs::contains(int pid) {
  if (pid <= 0) return false;
  auto it = known_.find(pid);
  if (it != known_.end()) return it->second;
  return known_[pid] = is_vault_program(pid);
}

std::vector<Client> clients(Conn& c) {
  std::vector<Client> out;
  Window active = active_window(c);
  for (Window w : client_ids(c)) out.push_back(read_client(c, w, active));
  // Every window of a process that owns a vault window is the vault's.
  VaultProcs procs;
  for (const Client& cl : out)
    if (cl.vault) procs.add(cl.pid);
  for (Client& cl : out)
    if (!cl.vault && !cl.own && procs.contains(cl.pid)) cl.vault = true;
  return out;
}

std::optional<Client> client(Conn& c, Window id) {
  for (Client& cl : clients(c))
    if (cl.id == id) return cl;
  return std::nullopt;
}

namespace {

// Finds the client window (the one with WM_STATE) below a top-level window.
Window client_below(Conn& c, Window w, int depth) {
  if (get_property(c, w, c.atom("WM_STATE"))) return w;
  if (depth == 0) return 0;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(c.dpy(), w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) found = client_below(c, children[i], depth - 1);
  if (children) XFree(children);
  return found;
}

}  // namespace

std::optional<Top> read_top(Conn& c, Window w) {
  Top t;
  t.id = w;
  XWindowAttributes a{};
  unsigned long before = t_errors;
  if (!XGetWindowAttributes(c.dpy(), w, &a) || t_errors != before) return std::nullopt;  // gone
  t.bounds = {static_cast<double>(a.x), static_cast<double>(a.y),
              static_cast<double>(a.width + 2 * a.border_width),
              static_cast<double>(a.height + 2 * a.border_width)};
  t.viewable = a.map_state == IsViewable;
  t.override_redirect = a.override_redirect;
  t.input_only = a.c_class == InputOnly;
  t.depth = a.depth;
  if (a.visual) {
    t.red_mask = a.visual->red_mask;
    t.green_mask = a.visual->green_mask;
    t.blue_mask = a.visual->blue_mask;
  }
  t.client = client_below(c, w, 3);
  for (Window x : {w, t.client}) {
    if (!x) continue;
    if (is_vault_class(wm_class(c, x))) t.vault_class = true;
    if (!t.pid) t.pid = window_pid(c, x);
    if (is_own_window(x)) t.own = true;
  }
  if (t.pid == getpid()) t.own = true;
  return t;
}

Tops top_levels(Conn& c) {
  Tops out;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(c.dpy(), c.root(), &root, &parent, &children, &n)) return out;
  std::vector<Window> ids(children, children + n);
  if (children) XFree(children);
  for (Window w : ids) {
    std::optional<Top> t = read_top(c, w);
    if (!t) continue;
    if (t->vault_class) out.procs.add(t->pid);
    out.list.push_back(*t);
  }
  return out;
}

bool Tops::hidden(const Top& t) { return t.own || t.vault_class || procs.contains(t.pid); }

namespace {

std::vector<Window> children_of(Conn& c, Window w) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(c.dpy(), w, &root, &parent, &children, &n)) return {};
  std::vector<Window> out(children, children + n);
  if (children) XFree(children);
  return out;
}

// `inner_x`, `inner_y`: where the inside of `w` (within its border) lies on
// the root window.
void find_nested(Conn& c, Window w, int inner_x, int inner_y, int depth, std::vector<Rect>& out) {
  if (depth > 16) return;
  for (Window ch : children_of(c, w)) {
    XWindowAttributes a{};
    unsigned long before = t_errors;
    if (!XGetWindowAttributes(c.dpy(), ch, &a) || t_errors != before) continue;
    if (a.map_state != IsViewable) continue;
    int x = inner_x + a.x, y = inner_y + a.y;
    if (is_vault_class(wm_class(c, ch)))
      out.push_back({static_cast<double>(x), static_cast<double>(y),
                     static_cast<double>(a.width + 2 * a.border_width),
                     static_cast<double>(a.height + 2 * a.border_width)});
    else
      find_nested(c, ch, x + a.border_width, y + a.border_width, depth + 1, out);
  }
}

// The vault app's window among `w` and its ancestors below the root.
// `known`: children of the root window already seen as the vault's.
bool vault_in_ancestry(Conn& c, Window w, VaultProcs& procs,
                       const std::function<bool(Window)>& known = {}) {
  for (int depth = 0; w && depth < 64; ++depth) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(c.dpy(), w, &root, &parent, &children, &n)) return false;
    if (children) XFree(children);
    if (w == root) return false;
    if (is_vault_class(wm_class(c, w)) || is_own_window(w)) return true;
    int pid = window_pid(c, w);
    if (pid > 0 && pid != getpid() && procs.contains(pid)) return true;
    if (parent == root) {
      if (known && known(w)) return true;
      // A frame: its client decides.
      std::optional<Top> t = read_top(c, w);
      return t && (t->vault_class || t->own || procs.contains(t->pid));
    }
    w = parent;
  }
  return false;
}

}  // namespace

std::vector<Rect> nested_vault(Conn& c, Window top) {
  std::vector<Rect> out;
  XWindowAttributes a{};
  unsigned long before = t_errors;
  if (!XGetWindowAttributes(c.dpy(), top, &a) || t_errors != before) return out;
  find_nested(c, top, a.x + a.border_width, a.y + a.border_width, 0, out);
  return out;
}

bool vault_has_keyboard(Conn& c) {
  ::Display* d = c.dpy();
  // The processes owning a vault window, on every screen.
  VaultProcs procs;
  for (int s = 0; s < ScreenCount(d); ++s)
    for (Window w : children_of(c, RootWindow(d, s))) {
      std::optional<Top> t = read_top(c, w);
      if (t && t->vault_class) procs.add(t->pid);
    }
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  std::vector<Window> candidates;
  if (focus == PointerRoot) {
    // The focus follows the pointer: the deepest window under it.
    for (int s = 0; s < ScreenCount(d); ++s) {
      Window root = 0, child = 0;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      if (!XQueryPointer(d, RootWindow(d, s), &root, &child, &rx, &ry, &wx, &wy, &mask)) continue;
      Window at = root;
      for (int depth = 0; child && depth < 64; ++depth) {
        at = child;
        int x = 0, y = 0;
        if (!XTranslateCoordinates(d, root, at, rx, ry, &x, &y, &child)) break;
      }
      if (at != root) candidates.push_back(at);
    }
  } else if (focus != None) {
    candidates.push_back(focus);
  }
  for (int s = 0; s < ScreenCount(d); ++s) {
    auto active = cardinals(c, RootWindow(d, s), "_NET_ACTIVE_WINDOW");
    if (!active.empty() && active[0]) candidates.push_back(static_cast<Window>(active[0]));
  }
  for (Window w : candidates)
    if (vault_in_ancestry(c, w, procs)) return true;
  return false;
}

bool focus_reaches_vault(Conn& c, Window focus, Watch& watch, VaultProcs& procs) {
  if (focus == None) return false;
  if (focus == PointerRoot) return vault_has_keyboard(c);
  for (int pid : watch.vault_pids()) procs.add(pid);
  return vault_in_ancestry(c, focus, procs, [&](Window top) { return watch.vault(top); });
}

std::optional<WindowInfo> window_at(Conn& c, Point p) {
  Tops tops = top_levels(c);
  for (auto it = tops.list.rbegin(); it != tops.list.rend(); ++it) {
    const Top& t = *it;
    if (!t.viewable || !t.bounds.contains(p)) continue;
    // The whole frame counts: title bar, borders and pop-up menus of the
    // vault app are the vault app.
    bool hidden = tops.hidden(t);
    // A vault window nested inside another app's window counts there.
    if (!hidden)
      for (const Rect& n : nested_vault(c, t.id))
        if (n.contains(p)) hidden = true;
    if (t.client) {
      Client cl = read_client(c, t.client, 0);
      WindowInfo w = info_of(cl);
      w.vault = hidden && !t.own;
      w.own = t.own;
      return w;
    }
    WindowInfo w;
    w.id = static_cast<int64_t>(t.id);
    w.pid = t.pid;
    w.owner = process_name(t.pid);
    w.bounds = t.bounds;
    w.layer = 1;
    w.vault = hidden && !t.own;
    w.own = t.own;
    return w;
  }
  return std::nullopt;
}

Window active_window(Conn& c) {
  auto v = cardinals(c, c.root(), "_NET_ACTIVE_WINDOW");
  return v.empty() ? 0 : static_cast<Window>(v[0]);
}

WindowInfo info_of(const Client& cl) {
  WindowInfo w;
  w.id = static_cast<int64_t>(cl.id);
  w.pid = cl.pid;
  w.owner = cl.owner;
  w.title = cl.title;
  w.bounds = cl.bounds;
  w.layer = cl.normal ? 0 : 1;
  w.vault = cl.vault;
  w.own = cl.own;
  return w;
}

void root_message(Conn& c, Window w, const char* type, long l0, long l1, long l2, long l3,
                  long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = c.atom(type);
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(c.dpy(), c.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(c.dpy());
}

// ---- desktop entries ----

bool DesktopEntry::vault() const { return lower(wm_class) == kVaultClass || lower(id) == kVaultClass; }

namespace {

std::vector<std::string> application_dirs() {
  std::vector<std::string> dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && *data_home) dirs.push_back(std::string(data_home) + "/applications");
  else if (home && *home) dirs.push_back(std::string(home) + "/.local/share/applications");
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string all = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  std::stringstream ss(all);
  for (std::string d; std::getline(ss, d, ':');)
    if (!d.empty()) dirs.push_back(d + "/applications");
  return dirs;
}

std::optional<DesktopEntry> parse_entry(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  DesktopEntry e;
  e.file = p.string();
  e.id = text::repair_utf8(p.stem().string());
  bool main_group = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!main_group) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "Name") e.name = text::repair_utf8(value);
    else if (key == "Exec") e.exec = value;
    else if (key == "StartupWMClass") e.wm_class = text::repair_utf8(value);
  }
  if (e.exec.empty()) return std::nullopt;
  if (e.name.empty()) e.name = e.id;
  return e;
}

}  // namespace

std::vector<DesktopEntry> desktop_entries() {
  std::vector<DesktopEntry> out;
  std::set<std::string> seen;
  for (const std::string& dir : application_dirs()) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      if (!seen.insert(f.filename().string()).second) continue;  // earlier folders win
      if (auto e = parse_entry(f)) out.push_back(*e);
    }
  }
  return out;
}

std::optional<DesktopEntry> find_entry(const std::string& app) {
  std::string want = lower(app);
  if (want.size() > 8 && want.ends_with(".desktop")) want.resize(want.size() - 8);
  auto entries = desktop_entries();
  for (const auto& e : entries)
    if (lower(e.id) == want) return e;
  for (const auto& e : entries)
    if (lower(e.name) == want || (!e.wm_class.empty() && lower(e.wm_class) == want)) return e;
  return std::nullopt;
}

std::optional<DesktopEntry> entry_by_id(const std::string& id) {
  std::string want = id;
  if (want.ends_with(".desktop")) want.resize(want.size() - 8);
  for (const auto& e : desktop_entries())
    if (e.id == want) return e;
  return std::nullopt;
}

std::vector<std::string> exec_argv(const DesktopEntry& e, const std::string& url) {
  // Split with the desktop-entry quoting rules, then fill in field codes.
  std::vector<std::string> words;
  std::string cur;
  bool in_quote = false, have = false;
  const std::string& s = e.exec;
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (in_quote) {
      if (ch == '\\' && i + 1 < s.size()) cur += s[++i];
      else if (ch == '"') in_quote = false;
      else cur += ch;
    } else if (ch == '"') {
      in_quote = have = true;
    } else if (ch == ' ' || ch == '\t') {
      if (have) words.push_back(cur), cur.clear(), have = false;
    } else {
      cur += ch;
      have = true;
    }
  }
  if (have) words.push_back(cur);
  std::vector<std::string> argv;
  bool used = false;
  for (const std::string& w : words) {
    if (w == "%u" || w == "%U" || w == "%f" || w == "%F") {
      if (!url.empty()) argv.push_back(url);
      used = true;
      continue;
    }
    if (w == "%i" || w == "%c" || w == "%k") continue;
    std::string out;
    for (size_t i = 0; i < w.size(); ++i) {
      if (w[i] == '%' && i + 1 < w.size()) {
        char code = w[++i];
        if (code == '%') out += '%';
        else if ((code == 'u' || code == 'U' || code == 'f' || code == 'F') && !url.empty())
          out += url, used = true;
        continue;
      }
      out += w[i];
    }
    argv.push_back(out);
  }
  if (!used && !url.empty()) argv.push_back(url);
  return argv;
}

SpawnAttr::SpawnAttr(short extra_flags) {
  posix_spawnattr_init(&attr_);
  // The helper blocks SIGTERM and SIGINT and ignores SIGPIPE; a started
  // program gets none of that.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  posix_spawnattr_setflags(&attr_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
}

SpawnAttr::~SpawnAttr() { posix_spawnattr_destroy(&attr_); }

int spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return ENOENT;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Descriptors the helper itself inherited without close-on-exec stay with it.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  SpawnAttr attr(POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, attr.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return rc;
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}

}  // namespace computer_use::x11
