// Windows and apps through EWMH; apps and links through desktop entries.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>

#include "computer_use/frames.hpp"
#include "x11_internal.hpp"

// POSIX leaves the declaration of environ to the program. It is handed to posix_spawnp below, so
// the child runs with this process's environment.
extern char** environ;

namespace computer_use::x11 {
namespace {

constexpr const char* kNoVault = "computer use does not open Telvar Vault";

// Only the window's side is lower-cased, so `want` must arrive already lowered. The comparison is
// for equality, not a prefix: "edit" does not match an owner called "Editor".
bool matches(const Client& cl, const std::string& want) {
  return lower(cl.owner) == want || lower(cl.cls) == want || lower(cl.instance) == want;
}

// Blank input gives an empty string, which callers test for. It serves both the caller's URL and
// the reply of xdg-mime, whose line break must go before the id is looked up.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(a, b - a + 1);
}

// Runs a program (argv only) and answers its standard output, or none when it
// did not finish within `seconds`.
std::optional<std::string> output_of(const std::vector<std::string>& argv, double seconds) {
  int fds[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile. The copy that dup2
  // makes on descriptor 1 does not carry the flag, so this child still has its output.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> args;
  // posix_spawnp wants mutable pointers. They point into the strings of `argv`, which must
  // therefore outlive the call, and the list must end with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  SpawnAttr attr;
  int rc = posix_spawnp(&pid, args[0], &fa, attr.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write end. While it stays open the pipe has a writer, so read
  // would never report the end of output and each run would last until the deadline.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  bool done = false;
  while (!done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // A timeout or an interrupting signal goes back to the top, where the remaining time is worked
    // out again, so interruptions cannot extend the deadline.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) done = true;
    else out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // The kill has to precede waitpid, or a program past its deadline would hold up the wait.
  // waitpid then collects the child so that no zombie is left.
  if (!done) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!done) return std::nullopt;
  return out;
}

}  // namespace

std::optional<WindowInfo> X11Platform::window(int64_t id) {
  // X11 ids are 32-bit and 0 means no window, so other values are turned away before a connection
  // is opened.
  if (id <= 0 || id > 0xffffffffLL) return std::nullopt;
  Conn c(name_);
  auto cl = client(c, static_cast<Window>(id));
  if (!cl) return std::nullopt;
  return info_of(*cl);
}

std::optional<WindowInfo> X11Platform::window_at(Point p) {
  Conn c(name_);
  // The qualified name picks the free function; unqualified, the lookup would stop at this member.
  return x11::window_at(c, p);
}

bool X11Platform::vault_has_keyboard() {
  Conn c(name_);
  return x11::vault_has_keyboard(c);
}

std::optional<AppInfo> X11Platform::frontmost() {
  Conn c(name_);
  Window active = active_window(c);
  if (!active) return std::nullopt;
  auto cl = client(c, active);
  if (!cl) return std::nullopt;
  return AppInfo{cl->pid, cl->owner, cl->cls, cl->vault};
}

Json X11Platform::list_windows(const std::optional<std::string>& app, const PixelFn& pixel) {
  std::vector<Client> list;
  Window active = 0;
  {
    // The connection lives only for this block, so it is gone before the `pixel` callback is
    // called below.
    Conn c(name_);
    list = clients(c);
    active = active_window(c);
  }
  std::optional<Client> front;
  // The front window is sought in the unfiltered list, so it is known even when the filter below
  // leaves it out.
  for (const Client& cl : list)
    if (cl.id == active) front = cl;
  std::string want = app ? lower(*app) : "";
  Json out = Json::array();
  int order = 0;
  for (const Client& cl : list) {
    if (!cl.viewable || cl.minimized || !cl.normal || cl.bounds.w < 40 || cl.bounds.h < 40 ||
        cl.transparent || cl.vault || cl.own)
      continue;
    // The number is taken before the app filter, so it gives the place among all listable windows.
    // With Editor, Browser, Editor on screen, asking for Editor answers orders 0 and 2.
    int this_order = order++;
    if (!want.empty() && !matches(cl, want)) continue;
    // Other windows of the front window's process count as frontmost too. A pid of 0 is excluded,
    // since otherwise windows without a pid would all pass for one process.
    bool is_front = front && (cl.id == front->id || (cl.pid != 0 && cl.pid == front->pid));
    Json row = {{"window", static_cast<int64_t>(cl.id)},
                {"app", cl.owner},
                {"bundleId", cl.cls},
                {"title", cl.title},
                {"order", this_order},
                {"frontmost", is_front},
                {"sizePt", {std::lround(cl.bounds.w), std::lround(cl.bounds.h)}}};
    if (auto px = pixel(cl.bounds)) {
      row["display"] = px->display;
      row["frame"] = px->frame;
    }
    out.push_back(row);
  }
  return out;
}

// The topmost window of a running app (never a hidden one).
std::optional<Client> X11Platform::running_app(Conn& c, const std::string& app) {
  std::string want = lower(app);
  // The first match in the order of `clients` wins. Vault windows are skipped, so callers see a
  // running vault as not running, go on to its desktop entry and refuse it there.
  for (const Client& cl : clients(c))
    if (!cl.vault && !cl.own && matches(cl, want)) return cl;
  return std::nullopt;
}

Json X11Platform::activate(const std::string& app) {
  {
    Conn c(name_);
    if (auto cl = running_app(c, app)) {
      // Source 2 is the EWMH mark for a pager or a direct user action. The window manager acts on
      // the message in its own time, hence the pause before the answer.
      root_message(c, cl->id, "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0);
      c.sync();
      sleep(0.3);
      return {{"activated", cl->owner.empty() ? app : cl->owner},
              {"bundleId", cl->cls},
              {"launched", false}};
    }
  }
  std::optional<DesktopEntry> e = find_entry(app);
  if (!e)
    throw ActionError(fmt::format(
        "no app called \"{}\" is running or installed; use its name as Finder shows it, or its "
        "bundle id",
        app));
  if (e->vault()) throw ActionError(kNoVault);
  std::string file = std::filesystem::path(e->file).filename().string();
  // `spawn` answers 0 on success and otherwise an errno value, which strerror turns into text.
  if (int err = spawn(exec_argv(*e, "")))
    throw ActionError(fmt::format("could not start {}: {}", file, std::strerror(err)));
  sleep(0.5);
  return {{"activated", e->name}, {"bundleId", e->wm_class}, {"launched", true}};
}

Json X11Platform::open(const std::string& url, const std::optional<std::string>& app) {
  std::string t = trim(url);
  if (t.empty()) throw ActionError("open needs url");
  static const std::regex scheme("^[A-Za-z][A-Za-z0-9+.-]*:(?![0-9])");
  if (!std::regex_search(t, scheme)) {
    bool local = t.starts_with("localhost") || t.starts_with("127.0.0.1") || t.starts_with("[::1]");
    t = (local ? "http://" : "https://") + t;
  }
  bool bad = std::any_of(t.begin(), t.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters.
    // The cast lets UTF-8 text through.
    unsigned char u = static_cast<unsigned char>(ch);
    return u <= 0x20 || u == 0x7f || ch == '"' || ch == '<' || ch == '>' || ch == '\\' ||
           ch == '^' || ch == '`' || ch == '{' || ch == '|' || ch == '}';
  });
  size_t colon = t.find(':');
  if (bad || colon == std::string::npos || colon == 0)
    throw ActionError(fmt::format("\"{}\" is not a URL", url));
  // Lower-casing first means "FILE:" is refused just like "file:".
  std::string sch = lower(t.substr(0, colon));
  if (sch == "file") throw ActionError("open does not open files; use the Shell tool for those");

  std::vector<std::string> argv;
  Json out = {{"opened", t}};
  if (app) {
    std::optional<DesktopEntry> e;
    std::string exe;
    {
      Conn c(name_);
      if (auto cl = running_app(c, *app)) {
        // For a running app the class is tried before the instance. The link under /proc is the
        // fallback for a program without a desktop entry; readlink adds no terminator, so the
        // length it returns sets the end of the path.
        e = find_entry(cl->cls);
        if (!e) e = find_entry(cl->instance);
        char buf[PATH_MAX];
        ssize_t n = cl->pid > 0
                        ? readlink(("/proc/" + std::to_string(cl->pid) + "/exe").c_str(), buf, sizeof buf - 1)
                        : -1;
        if (n > 0) exe.assign(buf, static_cast<size_t>(n));
      }
    }
    if (!e && exe.empty()) e = find_entry(*app);
    if (!e && exe.empty())
      throw ActionError(fmt::format("no app called \"{}\" is running or installed", *app));
    if (e && e->vault()) throw ActionError(kNoVault);
    if (e) {
      argv = exec_argv(*e, t);
      out["app"] = e->id;
    } else {
      argv = {exe, t};
      out["app"] = std::filesystem::path(exe).filename().string();
    }
  } else {
    // The default handler, resolved first so that a hidden app is refused.
    auto id = output_of({"xdg-mime", "query", "default", "x-scheme-handler/" + sch}, 15);
    if (!id) throw ActionError(fmt::format("opening {} took more than 15 seconds", t));
    std::string handler = trim(*id);
    // An empty reply means that no handler is set, and it is not looked up as an id.
    std::optional<DesktopEntry> e = handler.empty() ? std::nullopt : entry_by_id(handler);
    if (!e)
      throw ActionError(fmt::format("could not open {}: no app is set to open {} links", t, sch));
    if (e->vault()) throw ActionError(kNoVault);
    argv = exec_argv(*e, t);
  }
  if (int err = spawn(argv)) throw ActionError(fmt::format("could not open {}: {}", t, std::strerror(err)));
  return out;
}

Json X11Platform::window_op(const std::string& op, const Json& request,
                            const std::optional<Point>& move_to, const PixelFn& pixel) {
  Conn c(name_);
  Client target;
  auto w = request.find("window");
  auto a = request.find("app");
  if (w != request.end() && w->is_number()) {
    WindowInfo info = frames::window_info(*this, w->get<double>());
    // The window may have closed since `window_info` answered, so it is looked up again on this
    // connection.
    auto cl = client(c, static_cast<Window>(info.id));
    if (!cl) throw ActionError(fmt::format("there is no window {} any more; run list_windows again", info.id));
    target = *cl;
  } else if (a != request.end() && a->is_string() && !a->get<std::string>().empty()) {
    std::string app = a->get<std::string>();
    std::string want = lower(app);
    std::vector<Client> mine;
    for (const Client& cl : clients(c))
      if (!cl.vault && !cl.own && matches(cl, want)) mine.push_back(cl);
    if (mine.empty()) throw ActionError(fmt::format("\"{}\" is not running; use activate to start it", app));
    Window active = active_window(c);
    const Client* pick = nullptr;
    // Restore prefers the first minimized window; otherwise the active one is taken, then the
    // first in the list. With A active and B minimized, restore picks B and the other operations
    // pick A.
    if (op == "restore")
      for (const Client& cl : mine)
        if (!pick && cl.minimized) pick = &cl;
    if (!pick)
      for (const Client& cl : mine)
        if (!pick && cl.id == active) pick = &cl;
    target = pick ? *pick : mine.front();
  } else {
    throw ActionError("window needs `window` (an id from list_windows) or `app`");
  }

  auto raise = [&] { root_message(c, target.id, "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0); };
  if (op == "focus") {
    raise();
  } else if (op == "move") {
    if (!move_to) throw ActionError("move needs coordinate [x, y]: the new top-left, in screenshot pixels");
    // Static gravity: the position is the client area's own top-left corner.
    root_message(c, target.id, "_NET_MOVERESIZE_WINDOW", 10 | (1 << 8) | (1 << 9) | (2 << 12),
                 std::lround(move_to->x), std::lround(move_to->y));
  } else if (op == "resize") {
    auto s = request.find("size");
    if (s == request.end() || !s->is_array() || s->size() != 2 || !(*s)[0].is_number() ||
        !(*s)[1].is_number())
      throw ActionError("resize needs size [width, height] in points");
    // Sizes are held between 80 x 60 and 32767 before rounding: [10, 100000] becomes 80 x 32767.
    double wd = std::max((*s)[0].get<double>(), 80.0), ht = std::max((*s)[1].get<double>(), 60.0);
    wd = std::min(wd, 32767.0);
    ht = std::min(ht, 32767.0);
    // Bits 10 and 11 mark width and height as given. Bits 8 and 9 are clear, so the two zeros do
    // not move the window.
    root_message(c, target.id, "_NET_MOVERESIZE_WINDOW", 10 | (1 << 10) | (1 << 11) | (2 << 12), 0,
                 0, std::lround(wd), std::lround(ht));
  } else if (op == "minimize") {
    XIconifyWindow(c.dpy(), target.id, DefaultScreen(c.dpy()));
  } else if (op == "restore") {
    // An iconified window returns to the normal state by being mapped, so the map request goes
    // before the activation.
    XMapWindow(c.dpy(), target.id);
    raise();
  } else {
    throw ActionError("window needs op: focus, move, resize, minimize or restore");
  }
  c.sync();
  sleep(0.2);
  Json out = {{"op", op}, {"app", target.owner}, {"title", ""}};
  // The window is read again because the window manager may have chosen another size than the one
  // asked for. If it has gone, the answer keeps its empty title and has no size.
  if (auto now = client(c, target.id)) {
    out["title"] = now->title;
    out["sizePt"] = {std::lround(now->bounds.w), std::lround(now->bounds.h)};
    if (auto px = pixel(now->bounds)) {
      out["display"] = px->display;
      out["frame"] = px->frame;
    }
    out["minimized"] = now->minimized;
  }
  return out;
}

Json X11Platform::context() {
  Conn c(name_);
  Window active = active_window(c);
  auto cl = active ? client(c, active) : std::nullopt;
  if (!cl) return Json::object();
  Json out = {{"frontmost", {{"app", cl->owner}, {"bundleId", cl->cls}, {"windowTitle", cl->title}}}};
  // The vault app's element is never described.
  if (!cl->vault)
    if (auto f = focused_element(cl->pid)) out["focused"] = *f;
  return out;
}

}  // namespace computer_use::x11
