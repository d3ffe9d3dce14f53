#pragma once
// Shared pieces of the X11 back end (private to src/x11_*.cpp).
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spawn.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "computer_use/errors.hpp"
#include "computer_use/x11_platform.hpp"

namespace computer_use::x11 {

inline constexpr const char* kPostFailed = "could not post input events";

// One connection, opened for one call on one thread.
class Conn {
 public:
  // Throws ActionError(`failure`) when the server cannot be reached.
  explicit Conn(const std::string& name, const char* failure = "could not reach the X display");
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  ::Display* dpy() const { return dpy_; }
  Window root() const { return root_; }
  const std::string& name() const { return name_; }
  Atom atom(const char* name);
  // Sends the queued requests and waits for them; answers false when the
  // server reported an error for any of them since the last sync.
  bool sync();

 private:
  std::string name_;
  ::Display* dpy_ = nullptr;
  Window root_ = 0;
};

// Raw property data (format 8: bytes; 32: longs).
struct Property {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  std::vector<unsigned char> bytes;  // format 8
  std::vector<long> longs;           // format 32
};
std::optional<Property> get_property(Conn& c, Window w, Atom name, Atom type = AnyPropertyType);
std::vector<long> cardinals(Conn& c, Window w, const char* name);
// Text of a property: STRING as Latin-1, COMPOUND_TEXT converted, anything
// else as UTF-8; invalid sequences replaced.
std::string text_of(Conn& c, const Property& p);
std::string latin1_to_utf8(std::string_view bytes);
std::string utf8_property(Conn& c, Window w, const char* name);
std::string window_title(Conn& c, Window w);
std::pair<std::string, std::string> wm_class(Conn& c, Window w);  // (instance, class)
int window_pid(Conn& c, Window w);
bool is_vault_class(const std::pair<std::string, std::string>& cls);
std::string lower(std::string s);
std::string process_name(int pid);

// A client window as the window manager lists it.
struct Client {
  Window id = 0;
  int pid = 0;
  std::string instance, cls, owner, title;
  Rect bounds;  // the client area in root coordinates
  bool viewable = false;
  bool minimized = false;
  bool normal = true;  // a normal or dialog window (layer 0)
  bool transparent = false;
  bool vault = false, own = false;
};
// The vault app's processes: those owning a window of the vault class, and
// any running the vault program (looked up once per pid).
class VaultProcs {
 public:
  void add(int pid);
  bool contains(int pid);

 private:
  std::map<int, bool> known_;
};
bool is_vault_program(int pid);

// Front to back (_NET_CLIENT_LIST_STACKING reversed); `vault` is set for
// every window of a vault process.
std::vector<Client> clients(Conn& c);
std::optional<Client> client(Conn& c, Window id);
Window active_window(Conn& c);
WindowInfo info_of(const Client& cl);

// A child of the root window (a frame, an unmanaged or override-redirect
// window) with its client window, if any.
struct Top {
  Window id = 0, client = 0;
  Rect bounds;  // the whole window, border included
  bool viewable = false, override_redirect = false, input_only = false;
  int depth = 0;
  unsigned long red_mask = 0, green_mask = 0, blue_mask = 0;  // of its visual
  int pid = 0;
  bool vault_class = false, own = false;
};
struct Tops {
  std::vector<Top> list;  // bottom to top
  VaultProcs procs;
  // Never shown nor reachable: the vault app's and this process's windows.
  bool hidden(const Top& t);
};
// One child of the root window as it is now; none when it is gone.
std::optional<Top> read_top(Conn& c, Window w);
Tops top_levels(Conn& c);
// Viewable windows of the vault class below `top` at any depth (not `top`
// itself), in root coordinates.
std::vector<Rect> nested_vault(Conn& c, Window top);
// Whether the vault app's window is the one with the keyboard focus, or an
// ancestor of it, on any screen of the display (also the window under the
// pointer when the focus follows it, and each screen's active window).
bool vault_has_keyboard(Conn& c);
class Watch;
// Whether a key sent to `focus` (XGetInputFocus) goes to a vault window: it
// or one of its ancestors is the vault's (by class, by process, or a frame
// `watch` saw as the vault's; the full look when the focus follows the
// pointer). Safe under a server grab.
bool focus_reaches_vault(Conn& c, Window focus, Watch& watch, VaultProcs& procs);
// The topmost window on screen under a point, frames and pop-ups included.
std::optional<WindowInfo> window_at(Conn& c, Point p);
// Sends an EWMH client message to the root window.
void root_message(Conn& c, Window w, const char* type, long l0, long l1 = 0, long l2 = 0,
                  long l3 = 0, long l4 = 0);

// Installed apps (desktop entries).
struct DesktopEntry {
  std::string id;    // file name without ".desktop"
  std::string file;  // full path
  std::string name, exec, wm_class;
  bool vault() const;
};
std::vector<DesktopEntry> desktop_entries();
std::optional<DesktopEntry> find_entry(const std::string& app);
std::optional<DesktopEntry> entry_by_id(const std::string& id);
// The argv of an Exec line with field codes filled in (url for %u/%U/%f/%F).
std::vector<std::string> exec_argv(const DesktopEntry& e, const std::string& url);
// Spawn attributes that give the child an empty signal mask and default
// signal actions, plus `extra_flags`.
class SpawnAttr {
 public:
  explicit SpawnAttr(short extra_flags = 0);
  ~SpawnAttr();
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};
// Starts a program (argv only, no shell) and reaps it in the background;
// answers an errno value (0: started).
int spawn(const std::vector<std::string>& argv);

// The element with keyboard focus in the app of `pid`, over the accessibility
// bus: {"role", "secure", "title"?, "description"?, "placeholder"?}; none when
// no bus is configured or nothing answers. A password field is "secure".
std::optional<Json> focused_element(int pid);

// The screen furniture's windows, left out of captures like the vault app's.
void add_own_window(Window w);
bool is_own_window(Window w);

// Follows one display from its own connection and thread, from the first use
// to the end of the process:
// - keeps every top-level window's contents off screen (Composite), and notes
//   the parts of other windows' contents that may hold a copy of a vault
//   window;
// - the vault app's top-level windows, so that a capture read off the screen
//   (no Composite) is refused while one just left it (unmapped, destroyed,
//   minimised, moved, or on a desktop that was switched away);
// - raw key and button events (XInput 2), so that a typing run can tell the
//   person's input from the events the helper posts itself.
class Watch {
 public:
  // How long the last place of a vault window counts after it left.
  static constexpr double kHoldSeconds = 1.0;

  // The watcher of a display (empty: $DISPLAY), started on first use.
  static Watch& of(const std::string& display);
  ~Watch() = delete;

  // False when it could not start or its connection broke.
  bool alive();
  // True when the server keeps every top-level window's contents off screen
  // for as long as the watcher lives (the Composite extension, automatic
  // redirection on every screen), so captures can be built from them.
  bool redirected();

  // Handles every event the server sent before this call; false when the
  // watcher did not answer in time (or could not start).
  bool catch_up();
  // True once a top-level window was seen as the vault app's, until it is
  // destroyed (a frame whose client just went away still shows it).
  bool vault(Window top);
  // The processes owning a vault-class window the watcher has seen.
  std::vector<int> vault_pids();
  // The last images of the vault's top-level windows (named off-screen
  // pixmaps that stay after a window is unmapped), kept while each window
  // exists and kHoldSeconds after: what a preview of it may show.
  std::vector<Pixmap> vault_images();
  // A capture recognised `top` as the vault's (the watcher may have looked
  // before the window had its class or process).
  void note_vault(Window top);
  // Parts of a top-level window's own image (relative to the window) that
  // may still hold a copy of a vault window; none when the watcher has not
  // seen the window mapped yet.
  std::optional<std::vector<Rect>> stale(Window top);
  // A capture found vault windows nested in `top` at `parts` (relative to
  // it): what they drew stays in its image after they leave.
  void note_stale(Window top, const std::vector<Rect>& parts);
  // Places vault windows left at most kHoldSeconds before `since`.
  std::vector<Rect> held(double since);
  // Input events the helper did not post itself, a running count; none when
  // the server has no XInput 2. Call catch_up first.
  std::optional<long long> foreign_input();
  // The helper posted `n` key or button events on this display.
  void posted(long long n) { posted_ += n; }

 private:
  explicit Watch(const std::string& display);
  struct Impl;
  Impl* impl_;
  std::atomic<long long> posted_{0};
};

// Captures a root-window rectangle. With `mask`, the image is built from the
// contents of the top-level windows that are not the vault app's nor this
// process's, bottom to top over the root background, and their places (and
// those of vault windows nested in other windows) stay black, a few pixels
// wider (a compositor's blur spreads them). Without the Composite extension
// the screen itself is read, and refused while a vault window shows or just
// showed.
inline constexpr int kMaskFringe = 4;
inline constexpr const char* kNoComposite =
    "screenshots are refused while a Telvar Vault window is open: this X display has no "
    "Composite extension, so the vault could not be kept out of the image";
// `withheld` is set when parts of other windows were left black (they may
// hold a copy of a vault window).
Image grab(Conn& c, const Rect& r, bool mask, bool* withheld = nullptr);
// For each of `places`, true when the screen shows there exactly what the
// windows' own images build (vault windows black): the compositing manager's
// output is not behind. Where no window lies and no wallpaper is published,
// the screen must show `bare`; without it, false. One look for all of them.
std::vector<bool> screen_shows_windows(Conn& c, Watch& watch, const std::vector<Rect>& places,
                                       std::optional<std::array<uint8_t, 3>> bare);
// A pixel of the screen as shown.
std::optional<std::array<uint8_t, 3>> screen_pixel(Conn& c, int x, int y);
// Names the off-screen image of a redirected window (CompositeNameWindowPixmap
// of the extension with `major_opcode`); safe while the server is held.
Pixmap name_window_pixmap(Conn& c, int major_opcode, Window w);
// A vault window's image as its copies are looked for: grids of mean colours.
struct Print {
  int w = 0, h = 0;
  std::array<std::array<int, 3>, 64> cells{};   // 8x8
  std::array<std::array<int, 3>, 16> coarse{};  // 4x4
  std::array<int, 3> order{};  // coarse cells that tell it best
  bool usable = false;  // has cells that stand out (one colour has not)
};
Print print_of(const Image& img);
// Places in `shot` that show one of the prints, at 1:1 or scaled down to 96
// pixels wide, a little wider (coordinates of `shot`).
std::vector<Rect> find_copies(const Image& shot, const std::vector<Print>& prints);

// Posts one XTest key event (the extension's `major_opcode`); safe while the
// server is held.
void fake_key(Conn& c, int major_opcode, KeyCode kc, bool down);
// Paints the pointer into a capture of `r`, as the screen shows it.
void draw_cursor(Conn& c, Image& img, const Rect& r);

// Targets that mark clipboard content as a secret.
bool is_secret_marker(const std::string& target);

// Serves the CLIPBOARD selection from its own connection and thread.
class ClipboardOwner {
 public:
  // target name -> (type name, format, data)
  struct Item {
    std::string type;
    int format = 8;
    std::string data;
  };
  using Content = std::map<std::string, Item>;

  explicit ClipboardOwner(std::string display);
  ~ClipboardOwner();
  // Takes the selection with this content; answers an ownership generation.
  uint64_t own(Content content);
  // Gives the selection up when `generation` still owns it.
  void release(uint64_t generation);
  // True while `generation` still owns the selection.
  bool owns(uint64_t generation);
  // Largest item and largest content read from another owner.
  static constexpr size_t kMaxItem = 8 << 20;
  static constexpr size_t kMaxTotal = 8 << 20;
  // The current CLIPBOARD content (ours, or read from its owner); none when
  // the selection has no owner, or when it is a secret (`secret` set): a
  // content marked with the password-manager hint or the concealed type is
  // never read.
  std::optional<Content> read(bool* secret = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Spare keycodes (no symbols in the layout) bound to characters the layout
// lacks. A client reads a key's symbols only when it gets to the key's event,
// which a busy one does late, and an Xlib client misses a change that comes
// while it reads an earlier one: the characters of a run are bound together
// before their keys, bindings change only once spare keys have been quiet
// for `kQuiet`, and after as long the keymap is put back (where it still
// holds the bindings) by a thread of its own, or at once when this ends.
class SpareKeys {
 public:
  static constexpr std::chrono::milliseconds kQuiet{3000};
  static constexpr size_t kMostSpares = 16;

  explicit SpareKeys(std::string display) : name_(std::move(display)) {}
  ~SpareKeys();
  SpareKeys(const SpareKeys&) = delete;
  SpareKeys& operator=(const SpareKeys&) = delete;

  // A keycode that types `wanted[0]` without modifiers; 0 when the keymap has
  // no keycode to spare. `wanted` are the next characters to be typed through
  // spares, each once: those without a spare are bound together, before any
  // of their keys is typed.
  KeyCode bind(const std::vector<KeySym>& wanted);
  // The spare keycodes found so far (typed through `bind` only).
  std::vector<KeyCode> keycodes();

 private:
  struct Spare {
    KeyCode kc = 0;
    std::vector<KeySym> original;
    KeySym bound = NoSymbol;
    std::chrono::steady_clock::time_point last;
  };
  // The key holds what this left it with: its binding, or its own symbols.
  bool as_left(const Spare& s);
  void scan();
  void put_back();
  void restorer();

  std::string name_;
  std::unique_ptr<Conn> c_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Spare> spares_;
  std::chrono::steady_clock::time_point last_;
  bool stop_ = false;
  std::thread thread_;
};

class X11Platform : public Platform {
 public:
  explicit X11Platform(std::string display);
  ~X11Platform() override;

  void attach_ui(UiHooks hooks) override;
  void run() override;
  void quit() override;
  void post(std::chrono::milliseconds delay, std::function<void()> task) override;
  void show_pill() override;
  void hide_pill() override;
  void show_setup(bool activate) override;
  bool screen_granted() override { return true; }
  bool accessibility_granted() override { return true; }
  void request_screen_access() override {}
  void prompt_accessibility() override {}
  double seconds_since_input() override;
  std::vector<Display> displays() override;
  std::optional<WindowInfo> window(int64_t id) override;
  std::optional<WindowInfo> window_at(Point p) override;
  std::optional<AppInfo> frontmost() override;
  bool vault_has_keyboard() override;
  std::optional<Point> pointer() override;
  void sleep(double seconds) override;
  Json shoot(const Json& request, double max_edge, bool may_control,
             const InputContext& ctx) override;
  Json zoom(const Frame& frame, const std::array<double, 4>& region, double max_edge) override;
  void move(Point p, const InputContext& ctx) override;
  void click(Point p, Button button, int count, uint64_t flags, const InputContext& ctx) override;
  bool drag(Point from, Point to, const InputContext& ctx) override;
  void scroll(std::string_view direction, int32_t amount, const InputContext& ctx) override;
  void press(keymap::Chord chord, const InputContext& ctx) override;
  size_t type_text(std::string_view text, const InputContext& ctx) override;
  void paste(std::string_view text, const InputContext& ctx) override;
  Json list_windows(const std::optional<std::string>& app, const PixelFn& pixel) override;
  Json activate(const std::string& app) override;
  Json open(const std::string& url, const std::optional<std::string>& app) override;
  Json window_op(const std::string& op, const Json& request, const std::optional<Point>& move_to,
                 const PixelFn& pixel) override;
  Json context() override;
  std::optional<long long> foreign_input() override;

  const std::string& display_name() const { return name_; }

 private:
  Rect visible_bounds(const Display& d);
  Point park_point(const Frame& f);
  std::optional<Client> running_app(Conn& c, const std::string& app);

  std::string name_;
  UiHooks hooks_;
  struct Ui;
  std::unique_ptr<Ui> ui_;
  std::unique_ptr<ClipboardOwner> clipboard_;
  std::mutex clipboard_lock_;
  std::mutex spare_lock_;  // one typing action at a time rebinds spare keys
  std::unique_ptr<SpareKeys> spares_;
  std::mutex idle_lock_;   // the idle-time connection, kept open between calls
  std::unique_ptr<Conn> idle_conn_;
};

}  // namespace computer_use::x11
