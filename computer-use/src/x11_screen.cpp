// Displays, captures with masking, scaling, PNG, saving, screenshots and zoom.
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <system_error>

#include "computer_use/frames.hpp"
#include "computer_use/messages.hpp"
#include "computer_use/state.hpp"
#include "x11_internal.hpp"

namespace computer_use::x11 {
namespace {

// Turns each three bytes into four characters. The reserve is the exact final length, since a
// short last group is padded to four with '='. A lone byte 0x4D gives indexes 19 and 16, so
// "TQ==".
std::string base64(const std::vector<uint8_t>& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // The loop stops with zero, one or two bytes left over. With zero neither branch runs, so empty
  // input gives an empty string.
  if (i + 1 == in.size()) {
    uint32_t v = in[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// Number of zero bits below the lowest set bit of a colour mask: 0xff00 gives 8. A zero mask gives
// 0; without the test for it the loop would not end.
int shift_of(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) mask >>= 1, ++s;
  return s;
}

// Write callback for libpng. The io pointer is the output vector that encode_png hands to
// png_set_write_fn, and every chunk is appended to it.
void png_write(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// Nothing to flush, as the output goes to memory.
void png_flush(png_structp) {}

// Reads errno when called, so a caller that closes or unlinks something first must save errno and
// put it back before coming here.
[[noreturn]] void system_fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Lexical standardizing: "." and empty parts dropped, ".." removes its parent.
std::string standardize(const std::string& p) {
  if (p.empty()) return p;
  // Normalizing keeps a trailing slash, so it is stripped below; comparing against `home + "/"`
  // depends on that. The root "/" itself is kept.
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// An empty result means the path could not be resolved, which includes a path that does not exist.
std::string real(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return {};
  return buf;
}

// Symbolic links resolved in the longest leading part of `path` that exists.
std::string resolve_existing(const std::string& path) {
  // `rest` collects the missing tail while `p` climbs towards the root. If /home/u links to
  // /data/u and new/deep does not exist yet, /home/u/new/deep becomes /data/u/new/deep/. The
  // trailing slash comes from joining with an empty `rest`, and inside() strips it.
  std::filesystem::path p(path), rest;
  while (!p.empty()) {
    std::string r = real(p.string());
    if (!r.empty()) return (std::filesystem::path(r) / rest).lexically_normal().string();
    rest = p.filename() / rest;
    // The root is its own parent, so without this test a root that fails to resolve would loop
    // forever. A relative path ends the loop by running out of parts instead.
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  return path;
}

// True for the folder itself and for what lies below it. The added slash keeps /home/user2 from
// passing as a part of /home/user.
bool inside(const std::string& path, const std::string& dir) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p == dir || p.starts_with(dir + "/");
}

}  // namespace

// ---- own windows (the pill and the set-up window) ----

namespace {
// Guards g_own: both functions below take it, so windows can be added on one thread while another
// asks about them.
std::mutex g_own_lock;
std::set<Window> g_own;
}  // namespace

void add_own_window(Window w) {
  std::lock_guard g(g_own_lock);
  g_own.insert(w);
}

bool is_own_window(Window w) {
  std::lock_guard g(g_own_lock);
  return g_own.contains(w);
}

// ---- images ----

namespace {

// A pixel rectangle with exclusive right and bottom edges: the width is x1 - x0. Inverted edges
// count as empty too, which is what meet() gives for boxes that do not touch.
struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// Rounds the edges and not the size, so rectangles that share an edge still share it afterwards.
// For x = 10.4 and w = 5.2 the edges become 10 and 16, six pixels wide, though the width alone
// would round to 5.
Box box_of(const Rect& r) {
  return {static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)),
          static_cast<int>(std::lround(r.max_x())), static_cast<int>(std::lround(r.max_y()))};
}

// The common part of two boxes. When there is none the result is inverted, so callers have to test
// empty() before using it as a size.
Box meet(const Box& a, const Box& b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// `boxes` less `cut`: each box splits into at most four.
void subtract(std::vector<Box>& boxes, const Box& cut) {
  // The strips above and below the cut take the full width, those beside it only the height of the
  // cut, so the pieces do not overlap. {0,0,10,10} less {2,3,6,7} gives {0,0,10,3}, {0,7,10,10},
  // {0,3,2,7} and {6,3,10,7}: 84 pixels, which is 100 less 16.
  std::vector<Box> out;
  for (const Box& b : boxes) {
    Box m = meet(b, cut);
    if (m.empty()) {
      out.push_back(b);
      continue;
    }
    if (b.y0 < m.y0) out.push_back({b.x0, b.y0, b.x1, m.y0});
    if (m.y1 < b.y1) out.push_back({b.x0, m.y1, b.x1, b.y1});
    if (b.x0 < m.x0) out.push_back({b.x0, m.y0, m.x0, m.y1});
    if (m.x1 < b.x1) out.push_back({m.x1, m.y0, b.x1, m.y1});
  }
  boxes.swap(out);
}

// Which bits of a pixel value hold each colour. All zero means that the layout is unknown, and
// put() then writes black.
struct Masks {
  unsigned long red = 0, green = 0, blue = 0;
};

// Copies an image read at (`at_x`, `at_y`) of the root window into `img`,
// whose top left corner is at (`x0`, `y0`).
void put(const XImage* xi, const Masks& m, Image& img, int x0, int y0, int at_x, int at_y) {
  // In this layout the bytes of a pixel lie in memory as blue, green, red, unused, so they can be
  // copied directly. Other layouts go through XGetPixel, which deals with depth and byte order but
  // costs a call per pixel.
  bool fast = xi->bits_per_pixel == 32 && m.red == 0xff0000 && m.green == 0xff00 &&
              m.blue == 0xff && xi->byte_order == LSBFirst;
  int rs = shift_of(m.red), gs = shift_of(m.green), bs = shift_of(m.blue);
  // Stretches a channel of any width to 0..255. With a five-bit mask the maximum is 31, so 16
  // becomes 16 * 255 / 31 = 131. The test for zero avoids a division by zero on an empty mask.
  auto scale8 = [](unsigned long v, unsigned long mask, int s) -> uint8_t {
    unsigned long max = mask >> s;
    return max ? static_cast<uint8_t>((v * 255) / max) : 0;
  };
  for (int y = 0; y < xi->height; ++y) {
    // Row y of the read image lands at root row y + at_y, hence at row y + at_y - y0 of `img`.
    // Nothing is clipped here: the caller must have cut the area to what `img` covers.
    uint8_t* out = &img.rgb[(static_cast<size_t>(y + at_y - y0) * img.w + (at_x - x0)) * 3];
    if (fast) {
      // Rows are found through bytes_per_line because X may pad them beyond width * 4.
      const uint8_t* in = reinterpret_cast<const uint8_t*>(xi->data) + y * xi->bytes_per_line;
      for (int x = 0; x < xi->width; ++x, in += 4, out += 3) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
      }
    } else {
      for (int x = 0; x < xi->width; ++x, out += 3) {
        unsigned long px = XGetPixel(const_cast<XImage*>(xi), x, y);
        out[0] = scale8((px & m.red) >> rs, m.red, rs);
        out[1] = scale8((px & m.green) >> gs, m.green, gs);
        out[2] = scale8((px & m.blue) >> bs, m.blue, bs);
      }
    }
  }
}

// Reads `b` (root coordinates) of `drawable`, whose top left corner lies at
// (`origin_x`, `origin_y`) on the root window, into `img`.
bool read_into(Conn& c, Drawable drawable, int origin_x, int origin_y, const Masks& m,
               const Box& b, Image& img, int x0, int y0) {
  // XGetImage wants coordinates relative to the drawable, so the origin is taken off, while put()
  // gets the root coordinates. `b` must be non-empty and lie within the drawable, or the request
  // fails. On failure `img` keeps what it held.
  XImage* xi = XGetImage(c.dpy(), drawable, b.x0 - origin_x, b.y0 - origin_y,
                         static_cast<unsigned>(b.x1 - b.x0), static_cast<unsigned>(b.y1 - b.y0),
                         AllPlanes, ZPixmap);
  if (!xi) return false;
  put(xi, m, img, x0, y0, b.x0, b.y0);
  XDestroyImage(xi);
  return true;
}

Masks masks_of(Visual* v) { return v ? Masks{v->red_mask, v->green_mask, v->blue_mask} : Masks{}; }

// By default a few pixels wider: a compositor's blur behind a translucent
// window spreads the edge outwards.
void blacken(Image& img, const Rect& b, int x0, int y0, int fringe = kMaskFringe) {
  // Moves the rectangle from root to image coordinates and clips it to the image, so a window
  // partly or wholly outside is fine. With x0 = 90, b.x = 92 and a fringe of 4, the left edge is
  // -2 and becomes 0.
  int wx0 = std::max(static_cast<int>(b.x) - fringe - x0, 0);
  int wy0 = std::max(static_cast<int>(b.y) - fringe - y0, 0);
  int wx1 = std::min(static_cast<int>(b.max_x()) + fringe - x0, img.w);
  int wy1 = std::min(static_cast<int>(b.max_y()) + fringe - y0, img.h);
  // Clipping can leave wx1 below wx0. The test in the loop matters, because the negative width
  // would turn into a huge size_t for memset.
  for (int y = wy0; y < wy1; ++y)
    if (wx1 > wx0) std::memset(&img.rgb[(static_cast<size_t>(y) * img.w + wx0) * 3], 0,
                               static_cast<size_t>(wx1 - wx0) * 3);
}

// The root window's own background where no window covers it: the desktop's
// wallpaper pixmap when one is published, else the root window as the
// screen shows it when no compositing manager paints over it, else black.
void root_background(Conn& c, const std::vector<Box>& uncovered, Image& img, int x0, int y0) {
  if (uncovered.empty()) return;
  ::Display* d = c.dpy();
  Masks m = masks_of(DefaultVisual(d, DefaultScreen(d)));
  // The properties are tried in order and the first that names a usable pixmap ends the search. A
  // zero id, a failed lookup or a wrong depth moves on to the next.
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
    auto p = get_property(c, c.root(), c.atom(name), XA_PIXMAP);
    if (!p || p->longs.empty() || !p->longs[0]) continue;
    auto pixmap = static_cast<Pixmap>(p->longs[0]);
    Window root = 0;
    int px = 0, py = 0;
    unsigned pw = 0, ph = 0, border = 0, depth = 0;
    // The masks come from the default visual, so a pixmap of another depth cannot be decoded with
    // them.
    if (!XGetGeometry(d, pixmap, &root, &px, &py, &pw, &ph, &border, &depth) ||
        depth != static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))))
      continue;
    Box whole{0, 0, static_cast<int>(pw), static_cast<int>(ph)};
    for (const Box& b : uncovered) {
      // A pixmap smaller than the screen is read only where it exists, since XGetImage fails on an
      // area beyond it. The rest keeps the black it started with.
      Box in = meet(b, whole);
      if (!in.empty()) read_into(c, pixmap, 0, 0, m, in, img, x0, y0);
    }
    return;
  }
  // A compositing manager owns a selection named after its screen, _NET_WM_CM_S0 for screen 0.
  // While it has an owner the uncovered boxes are left as the caller prepared them.
  std::string cm = fmt::format("_NET_WM_CM_S{}", DefaultScreen(d));
  if (XGetSelectionOwner(d, c.atom(cm.c_str())) != None) return;
  for (const Box& b : uncovered) read_into(c, c.root(), 0, 0, m, b, img, x0, y0);
}

// Holds the server for the life of the guard: nothing moves between reading
// the window tree and reading the images.
class ServerGrab {
 public:
  explicit ServerGrab(Conn& c) : c_(c) { XGrabServer(c_.dpy()); }
  ~ServerGrab() {
    // The ungrab request only sits in the output buffer until it is flushed. Without the flush
    // other clients would stay blocked until this connection next sent something.
    XUngrabServer(c_.dpy());
    XFlush(c_.dpy());
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  // A reference, so the connection has to outlive the guard. As the release is in the destructor,
  // an exception thrown under the grab lets go of the server too.
  Conn& c_;
};

// The image built from the windows' own contents.
// `img` has its top left corner at (`x0`, `y0`) and covers `want`.
// With `withheld`, the parts of windows' images that may hold a copy of a
// vault window are read too and listed there for the caller to blacken.
// With `screen`, the screen as shown is read into it at the same moment, and
// `uncovered` gets what no window covers.
void compose(Conn& c, Watch& watch, const Box& want, Image& img, int x0, int y0,
             std::vector<Rect>* withheld = nullptr, bool* any_withheld = nullptr, Image* screen = nullptr,
             std::vector<Box>* uncovered = nullptr) {
  // Rectangles to blacken, gathered during the walk and painted after all drawing. They therefore
  // win over any pixels drawn before, even where another window lies on top of a hidden one.
  std::vector<Rect> black;
  int major = 0, first_event = 0, first_error = 0;
  // The major opcode is needed later, when name_window_pixmap makes its Composite request.
  if (!XQueryExtension(c.dpy(), "Composite", &major, &first_event, &first_error))
    throw ActionError("the screenshot failed: the display has no Composite extension");
  {
    ServerGrab held(c);
    Tops tops = top_levels(c);
    // Top to bottom: what each window shows is its rectangle less what lies
    // above it.
    std::vector<Box> open{want};
    // A window to draw and the boxes of it that show. `top` points into tops.list, which must stay
    // unchanged until the drawing below is done.
    struct Part {
      const Top* top;
      std::vector<Box> boxes;
    };
    std::vector<Part> parts;
    // The list runs from bottom to top, so it is walked backwards. `open` is the area not yet
    // claimed; once it is empty, nothing further down can show and the walk ends.
    for (auto it = tops.list.rbegin(); it != tops.list.rend() && !open.empty(); ++it) {
      const Top& t = *it;
      // An input-only window has no pixels. Letting it claim area would blot out what is visible
      // through it.
      if (!t.viewable || t.input_only) continue;
      Box b = meet(box_of(t.bounds), want);
      bool hidden = tops.hidden(t) || watch.vault(t.id);
      if (hidden) {
        // Own windows are blacked out as well, but are not recorded with the watcher as vault
        // windows.
        if (!t.own) watch.note_vault(t.id);
        black.push_back(t.bounds);
      }
      if (b.empty()) continue;
      std::vector<Box> shows;
      for (const Box& o : open) {
        Box m = meet(o, b);
        if (!m.empty()) shows.push_back(m);
      }
      // The area is claimed before the window is accepted or skipped. A window that is hidden or
      // has no usable image thus leaves black, and what lies beneath it is not drawn as if it were
      // on screen.
      subtract(open, b);
      if (hidden || shows.empty()) continue;
      // Parts of its image that may hold a copy of a vault window stay
      // black; a window the watcher has not seen mapped yet, all of it.
      std::optional<std::vector<Rect>> stale = watch.stale(t.id);
      if (!stale) continue;
      for (const Rect& part : *stale) {
        // The watcher keeps stale parts relative to the window's top left corner, and this moves
        // them to root coordinates. A window at x = 100 with a stale part at 30 gives 130.
        Rect at{t.bounds.x + part.x, t.bounds.y + part.y, part.w, part.h};
        if (any_withheld && std::any_of(shows.begin(), shows.end(),
                                        [&](const Box& b) { return !meet(b, box_of(at)).empty(); }))
          *any_withheld = true;
        // Without a list to fill, the stale parts are cut out of what gets drawn and so stay
        // black. With one, they are drawn and the caller becomes responsible for blackening them.
        if (!withheld) {
          subtract(shows, box_of(at));
          continue;
        }
        // Only what of it shows: windows above it keep their pixels.
        for (const Box& b : shows)
          if (Box m = meet(b, box_of(at)); !m.empty())
            withheld->push_back({static_cast<double>(m.x0), static_cast<double>(m.y0),
                                 static_cast<double>(m.x1 - m.x0), static_cast<double>(m.y1 - m.y0)});
      }
      if (shows.empty()) continue;
      parts.push_back({&t, std::move(shows)});
      // A vault window inside this one is blacked out in root coordinates and also reported to the
      // watcher relative to the window. The report makes this part of the window's image count as
      // stale in later captures.
      std::vector<Rect> nested = nested_vault(c, t.id), inside;
      for (const Rect& n : nested) {
        black.push_back(n);
        inside.push_back({n.x - t.bounds.x, n.y - t.bounds.y, n.w, n.h});
      }
      if (!inside.empty()) watch.note_stale(t.id, inside);
    }
    for (const Part& p : parts) {
      const Top& t = *p.top;
      // The request's failure shows up only after a round trip, hence the sync before the pixmap
      // is used.
      Pixmap pixmap = name_window_pixmap(c, major, t.id);
      if (!c.sync()) continue;  // no image of its own: stays black
      Masks m{t.red_mask, t.green_mask, t.blue_mask};
      int ox = static_cast<int>(t.bounds.x), oy = static_cast<int>(t.bounds.y);
      for (const Box& b : p.boxes) read_into(c, pixmap, ox, oy, m, b, img, x0, y0);
      // Drops only the name obtained above; the window keeps its image.
      XFreePixmap(c.dpy(), pixmap);
    }
    // By now `open` holds exactly the area that no window in the list claimed.
    root_background(c, open, img, x0, y0);
    if (screen) {
      XWindowAttributes ra{};
      XGetWindowAttributes(c.dpy(), c.root(), &ra);
      // An emptied buffer tells the caller that the screen could not be read. This read is made
      // under the same grab as the windows, so differences between the two images do not come from
      // changes in between.
      if (!read_into(c, c.root(), 0, 0, masks_of(ra.visual), want, *screen, x0, y0)) screen->rgb.clear();
    }
    if (uncovered) *uncovered = open;
  }
  for (const Rect& b : black) blacken(img, b, x0, y0);
}

// A vault window's last image; none when it is gone or not 24-bit.
std::optional<Image> read_pixmap(Conn& c, Pixmap p) {
  Window root = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  // Other depths would not fit the fixed eight-bit masks used below, and a zero size would leave
  // nothing to read.
  if (!XGetGeometry(c.dpy(), p, &root, &x, &y, &w, &h, &border, &depth) || (depth != 24 && depth != 32) ||
      w == 0 || h == 0)
    return std::nullopt;
  Image img;
  img.w = static_cast<int>(w);
  img.h = static_cast<int>(h);
  img.rgb.assign(static_cast<size_t>(w) * h * 3, 0);
  if (!read_into(c, p, 0, 0, {0xff0000, 0xff00, 0xff}, {0, 0, img.w, img.h}, img, 0, 0)) return std::nullopt;
  return img;
}

}  // namespace

// Tells for each place whether the screen shows exactly what the windows' own images say it
// should. `bare` is the colour expected where there is neither window nor wallpaper. If the screen
// cannot be read, all answers are false; a place wholly off the screen counts as true, since it
// has no pixel that differs.
std::vector<bool> screen_shows_windows(Conn& c, Watch& watch, const std::vector<Rect>& places,
                                       std::optional<std::array<uint8_t, 3>> bare) {
  std::vector<bool> out(places.size(), false);
  XWindowAttributes ra{};
  if (places.empty() || !XGetWindowAttributes(c.dpy(), c.root(), &ra)) return out;
  const Box on_screen{0, 0, ra.width, ra.height};
  // One look over all of them: its cost is mostly round trips per window,
  // made under a server grab.
  std::vector<Box> boxes;
  Box want{};
  for (const Rect& r : places) {
    Box b = meet(box_of(r), on_screen);
    boxes.push_back(b);
    if (b.empty()) continue;
    // Grows `want` to the smallest box around all places so far: 0..10 and 50..60 together give
    // 0..60. Empty places are skipped, as their edges would stretch it for nothing.
    want = want.empty() ? b : Box{std::min(want.x0, b.x0), std::min(want.y0, b.y0), std::max(want.x1, b.x1),
                                  std::max(want.y1, b.y1)};
  }
  if (want.empty()) return std::vector<bool>(places.size(), true);
  Image built, shown;
  for (Image* i : {&built, &shown}) {
    i->w = want.x1 - want.x0;
    i->h = want.y1 - want.y0;
    i->rgb.assign(static_cast<size_t>(i->w) * i->h * 3, 0);
  }
  // Passing this list makes compose() draw stale parts too. They are left in on purpose: black
  // there would differ from the screen and make a matching place look wrong.
  std::vector<Rect> withheld;
  std::vector<Box> open;
  compose(c, watch, want, built, want.x0, want.y0, &withheld, nullptr, &shown, &open);
  if (shown.rgb.size() != built.rgb.size()) return out;
  // Where no window lies the screen shows the desktop's wallpaper (read as
  // built) or, without one, the background the compositing manager fills in.
  bool wallpaper = false;
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"})
    if (auto p = get_property(c, c.root(), c.atom(name), XA_PIXMAP); p && !p->longs.empty() && p->longs[0])
      wallpaper = true;
  // One flag per pixel of `want`, set where the expected colour is `bare` and not the built image.
  // With a wallpaper no flag is set, because compose() has drawn the wallpaper into `built`.
  std::vector<uint8_t> bare_mask(static_cast<size_t>(built.w) * built.h, 0);
  if (!wallpaper)
    for (const Box& b : open)
      for (int y = b.y0; y < b.y1; ++y)
        for (int x = b.x0; x < b.x1; ++x) bare_mask[static_cast<size_t>(y - want.y0) * built.w + (x - want.x0)] = 1;
  for (size_t n = 0; n < boxes.size(); ++n) {
    const Box& b = boxes[n];
    bool same = true;
    for (int y = b.y0; y < b.y1 && same; ++y)
      for (int x = b.x0; x < b.x1 && same; ++x) {
        size_t i = static_cast<size_t>(y - want.y0) * built.w + (x - want.x0);
        // With no colour given there is nothing to compare a bare pixel with, so the place is
        // reported as not matching.
        if (bare_mask[i] && !bare) {
          same = false;
          break;
        }
        const uint8_t* s = &shown.rgb[i * 3];
        const uint8_t* e = bare_mask[i] ? bare->data() : &built.rgb[i * 3];
        // The match must be exact in all three channels; the first difference ends both loops
        // through `same`.
        same = s[0] == e[0] && s[1] == e[1] && s[2] == e[2];
      }
    out[n] = same;
  }
  return out;
}

// Reads the screen as it is, without masking. The pixel's own position serves as the image's
// corner, so it lands at index 0. A point outside the root window yields no value, as the read
// fails.
std::optional<std::array<uint8_t, 3>> screen_pixel(Conn& c, int x, int y) {
  XWindowAttributes ra{};
  if (!XGetWindowAttributes(c.dpy(), c.root(), &ra)) return std::nullopt;
  Image one;
  one.w = one.h = 1;
  one.rgb.assign(3, 0);
  if (!read_into(c, c.root(), 0, 0, masks_of(ra.visual), {x, y, x + 1, y + 1}, one, x, y)) return std::nullopt;
  return std::array<uint8_t, 3>{one.rgb[0], one.rgb[1], one.rgb[2]};
}

Image grab(Conn& c, const Rect& r, bool mask, bool* withheld_out) {
  // Taken before anything is read, so that the check near the end can ask about the whole time of
  // the capture.
  double read_at = monotonic_seconds();
  XWindowAttributes ra{};
  XGetWindowAttributes(c.dpy(), c.root(), &ra);
  int x0 = static_cast<int>(std::lround(r.x)), y0 = static_cast<int>(std::lround(r.y));
  int w = static_cast<int>(std::lround(r.w)), h = static_cast<int>(std::lround(r.h));
  // Only the part on the screen is read, but the image keeps the size asked for. Asking for x =
  // -10 and w = 100 gives 100 columns of which the first ten stay black.
  Box want = meet({x0, y0, x0 + w, y0 + h}, {0, 0, ra.width, ra.height});
  Image img;
  img.w = std::max(w, 1);
  img.h = std::max(h, 1);
  img.rgb.assign(static_cast<size_t>(img.w) * img.h * 3, 0);
  if (want.empty()) return img;
  // The unmasked path copies the root window as shown, vault windows included.
  if (!mask) {
    if (!read_into(c, c.root(), 0, 0, masks_of(ra.visual), want, img, x0, y0))
      throw ActionError("the screenshot failed: no image");
    return img;
  }
  Watch& watch = Watch::of(c.name());
  // The watcher has seen every change before this point: a frame once seen
  // as the vault's is known as such.
  if (!watch.catch_up())
    throw ActionError("the screenshot failed: the display did not answer in time");
  // Redirected windows have images of their own, so the picture can be built without reading what
  // is on the screen itself.
  if (watch.redirected()) {
    std::vector<Pixmap> vault_images = watch.vault_images();
    // With no image of a vault window to compare against there are no copies to look for, so just
    // the asked area is built and its stale parts are left black by compose().
    if (vault_images.empty()) {
      compose(c, watch, want, img, x0, y0, nullptr, withheld_out);
      return img;
    }
    // Another window may show a copy of a vault window's image (a live
    // preview, a thumbnail, a magnifier), anywhere and in part of what is
    // asked: the whole screen is built and looked through.
    Image all;
    all.w = ra.width;
    all.h = ra.height;
    all.rgb.assign(static_cast<size_t>(all.w) * all.h * 3, 0);
    // Looked through with what is withheld still in: a copy partly withheld
    // is still found whole.
    std::vector<Rect> withheld;
    compose(c, watch, {0, 0, all.w, all.h}, all, 0, 0, &withheld);
    Rect asked{static_cast<double>(want.x0), static_cast<double>(want.y0),
               static_cast<double>(want.x1 - want.x0), static_cast<double>(want.y1 - want.y0)};
    // A vault pixmap that is gone or cannot be decoded gives no print and is passed over.
    std::vector<Print> prints;
    for (Pixmap p : vault_images)
      if (std::optional<Image> v = read_pixmap(c, p)) prints.push_back(print_of(*v));
    std::vector<Rect> copies = find_copies(all, prints);
    // Strict comparisons: a rectangle that merely touches the edge of the asked area does not
    // count, so the caller is told of withheld parts only when they overlap it.
    auto in_asked = [&](const Rect& p) {
      return p.x < asked.max_x() && asked.x < p.max_x() && p.y < asked.max_y() && asked.y < p.max_y();
    };
    if (withheld_out && (std::any_of(withheld.begin(), withheld.end(), in_asked) ||
                         std::any_of(copies.begin(), copies.end(), in_asked)))
      *withheld_out = true;
    // Search first, blacken second, copy last. The withheld parts were cut to visible pixels
    // already and get no fringe, which would eat into windows above them; the copies get the
    // default one.
    for (const Rect& part : withheld) blacken(all, part, 0, 0, 0);
    for (const Rect& copy : copies) blacken(all, copy, 0, 0);
    for (int y = want.y0; y < want.y1; ++y)
      std::memcpy(&img.rgb[(static_cast<size_t>(y - y0) * img.w + (want.x0 - x0)) * 3],
                  &all.rgb[(static_cast<size_t>(y) * all.w + want.x0) * 3],
                  static_cast<size_t>(want.x1 - want.x0) * 3);
    return img;
  }

  // No window images to build from: the screen itself, which can hold the
  // vault's image anywhere (a window that did not repaint, a fade). Refused
  // while a vault window shows or just showed.
  Tops tops;
  {
    // The tree and the pixels are read under one grab, so a vault window cannot appear between the
    // check and the read. Throwing from the loop releases the grab through the guard.
    ServerGrab held(c);
    tops = top_levels(c);
    for (const Top& t : tops.list)
      if (t.viewable && !t.own && (tops.hidden(t) || watch.vault(t.id)))
        throw ActionError(kNoComposite);
    if (!read_into(c, c.root(), 0, 0, masks_of(ra.visual), want, img, x0, y0))
      throw ActionError("the screenshot failed: no image");
  }
  // The watcher must take in the events up to the pixel read before its record is asked, or a
  // vault window that showed briefly during the capture could be missing from it.
  if (!watch.catch_up())
    throw ActionError("the screenshot failed: the display did not answer in time");
  if (!watch.held(read_at).empty()) throw ActionError(kNoComposite);
  // Own windows do not cause a refusal above, so they are blackened here. The vault tests are
  // repeated because the watcher may have learned more during the second catch-up.
  for (const Top& t : tops.list)
    if (t.viewable && (t.own || tops.hidden(t) || watch.vault(t.id)))
      blacken(img, t.bounds, x0, y0);
  return img;
}

// Paints the pointer over the finished image, where `r` is the area the image shows in root
// coordinates. When XFixes is missing or gives no cursor, the image is left unchanged.
void draw_cursor(Conn& c, Image& img, const Rect& r) {
  int ev = 0, err = 0;
  if (!XFixesQueryExtension(c.dpy(), &ev, &err)) return;
  XFixesCursorImage* cur = XFixesGetCursorImage(c.dpy());
  if (!cur) return;
  // The reported position is that of the hot spot, so its offset is taken off to find the corner.
  // A pointer at 200 with xhot = 4 starts at column 96 of an image that begins at 100.
  int left = cur->x - cur->xhot - static_cast<int>(std::lround(r.x));
  int top = cur->y - cur->yhot - static_cast<int>(std::lround(r.y));
  for (int y = 0; y < cur->height; ++y)
    for (int x = 0; x < cur->width; ++x) {
      int px = left + x, py = top + y;
      if (px < 0 || py < 0 || px >= img.w || py >= img.h) continue;
      // XFixes stores each pixel in an unsigned long, 64 bits on many systems, with the ARGB value
      // in the low 32 bits. Copying the array as 32-bit values would go wrong there.
      unsigned long argb = cur->pixels[static_cast<size_t>(y) * cur->width + x];
      unsigned a = (argb >> 24) & 0xff;
      if (!a) continue;
      uint8_t* o = &img.rgb[(static_cast<size_t>(py) * img.w + px) * 3];
      // Premultiplied alpha.
      unsigned src[3] = {static_cast<unsigned>((argb >> 16) & 0xff),
                         static_cast<unsigned>((argb >> 8) & 0xff), static_cast<unsigned>(argb & 0xff)};
      // The source is already multiplied by its alpha, so only the pixel below is weighted. With a
      // = 128, a source of 64 over 200 gives 64 + 200 * 127 / 255 = 163. The cap keeps odd cursor
      // data from wrapping past 255.
      for (int k = 0; k < 3; ++k) o[k] = static_cast<uint8_t>(std::min(255u, src[k] + o[k] * (255 - a) / 255));
    }
  XFree(cur);
}

// A one-off capture on a connection of its own. It draws no pointer and does not tell the caller
// whether anything was withheld.
Image capture(const Rect& r, bool mask, const std::string& display) {
  Conn c(display);
  return grab(c, r, mask);
}

// Each output pixel is the average of the source block it covers. Shrinking five columns to two
// gives the borders 0, 2, 5, so the blocks are two and three columns wide and no source column is
// skipped.
Image scale(const Image& src, int w, int h) {
  if (src.w == w && src.h == h) return src;
  Image out;
  out.w = w;
  out.h = h;
  out.rgb.assign(static_cast<size_t>(w) * h * 3, 0);
  std::vector<int> xs(w + 1), ys(h + 1);
  // The product is formed in long long because width times width can exceed an int.
  for (int x = 0; x <= w; ++x) xs[x] = static_cast<int>(static_cast<long long>(x) * src.w / w);
  for (int y = 0; y <= h; ++y) ys[y] = static_cast<int>(static_cast<long long>(y) * src.h / h);
  for (int y = 0; y < h; ++y) {
    // When enlarging, neighbouring borders can be equal. Taking at least one source row, and one
    // column below, makes the nearest pixel repeat instead of leaving an empty block.
    int sy0 = ys[y], sy1 = std::max(ys[y + 1], sy0 + 1);
    for (int x = 0; x < w; ++x) {
      int sx0 = xs[x], sx1 = std::max(xs[x + 1], sx0 + 1);
      unsigned long sum[3] = {0, 0, 0}, count = 0;
      for (int sy = sy0; sy < sy1 && sy < src.h; ++sy)
        for (int sx = sx0; sx < sx1 && sx < src.w; ++sx, ++count) {
          const uint8_t* p = &src.rgb[(static_cast<size_t>(sy) * src.w + sx) * 3];
          sum[0] += p[0], sum[1] += p[1], sum[2] += p[2];
        }
      uint8_t* o = &out.rgb[(static_cast<size_t>(y) * w + x) * 3];
      // Adding half the count rounds to nearest: a sum of 7 over 4 pixels gives 2, not 1.
      for (int k = 0; k < 3; ++k) o[k] = static_cast<uint8_t>(count ? (sum[k] + count / 2) / count : 0);
    }
  }
  return out;
}

// An empty vector stands for failure or an image without pixels; shoot() and zoom() both turn it
// into an error.
std::vector<uint8_t> encode_png(const Image& image) {
  std::vector<uint8_t> out;
  if (image.w <= 0 || image.h <= 0) return out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return {};
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this point, so cleanup for every later call is here.
  // It must be set before the first call that can fail that way.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return {};
  }
  png_set_write_fn(png, &out, png_write, png_flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.w), static_cast<png_uint_32>(image.h), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  png_write_info(png, info);
  // Rows are packed without padding, so row y starts at y * w * 3. libpng takes a non-const
  // pointer, hence the cast.
  for (int y = 0; y < image.h; ++y)
    png_write_row(png, const_cast<png_bytep>(&image.rgb[static_cast<size_t>(y) * image.w * 3]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// ---- saving ----

std::string save_png(const std::vector<uint8_t>& png, const std::string& given) {
  // The path is checked in three stages: as text, then with links resolved, then again while each
  // folder is opened. The later stages are needed because text alone does not show where a link
  // leads.
  const char* h = std::getenv("HOME");
  std::string home = standardize(h ? h : "");
  std::string target = given;
  // Only "~" and "~/..." are expanded. Something like "~user/a.png" stays as it is and fails the
  // test for the home folder below.
  if (target == "~" || target.starts_with("~/")) target = home + target.substr(1);
  // Standardizing comes before the prefix test, so ".." cannot slip past it: with home /home/u,
  // "~/../x/a.png" becomes /home/x/a.png and is refused.
  target = standardize(target);
  if (home.empty() || !target.starts_with(home + "/"))
    throw ActionError(fmt::format("save_to must be a path under {}", home));
  if (!lower(target).ends_with(".png")) throw ActionError("save_to must end in .png");
  std::vector<std::string> parts;
  for (const auto& part : std::filesystem::path(target)) parts.push_back(part.string());
  // Compares whole path parts, so a folder called "my.git" is allowed while ".git" at any level is
  // refused.
  if (std::find(parts.begin(), parts.end(), ".git") != parts.end())
    throw ActionError("save_to may not be inside a .git folder");
  std::string symlink_msg = fmt::format("save_to leads outside {} through a symlink", home);
  // The home folder may itself be reached through a link, so the resolved target has to be
  // compared with the resolved home.
  std::string real_home = real(home);
  if (real_home.empty()) system_fail(home);
  std::string folder = std::filesystem::path(target).parent_path().string();
  std::string name = std::filesystem::path(target).filename().string();
  if (!inside(resolve_existing(folder), real_home)) throw ActionError(symlink_msg);

  // Walk down from the home folder one part at a time, never following a
  // link, creating what is missing with 0700.
  std::string rel = folder.size() > home.size() ? folder.substr(home.size() + 1) : "";
  // Each further step is made relative to this open descriptor and not by full path, so renaming
  // or relinking a folder already passed does not redirect the walk.
  int dir = open(real_home.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (dir < 0) system_fail(real_home);
  std::string written_folder = real_home;
  auto close_dir = [&] {
    if (dir >= 0) close(dir);
    dir = -1;
  };
  for (const auto& part : std::filesystem::path(rel)) {
    std::string p = part.string();
    if (p.empty() || p == ".") continue;
    // An existing folder is the normal case. If something else has that name, the openat below is
    // what rejects it.
    if (mkdirat(dir, p.c_str(), 0700) != 0 && errno != EEXIST) {
      int e = errno;
      close_dir();
      errno = e;
      system_fail(written_folder + "/" + p);
    }
    int next = openat(dir, p.c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC);
    if (next < 0) {
      int e = errno;
      struct stat st{};
      // Opening a link with these flags can fail with a code other than ELOOP, so the entry itself
      // is examined to tell a link from, say, a plain file.
      bool link = fstatat(dir, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      close_dir();
      if (link || e == ELOOP) throw ActionError(symlink_msg);
      errno = e;
      system_fail(written_folder + "/" + p);
    }
    close(dir);
    dir = next;
    written_folder += "/" + p;
  }
  struct stat st{};
  // A missing target is fine, and an existing plain file will be replaced. Links, folders and
  // devices are refused because the entry is examined without following it.
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    close_dir();
    throw ActionError("save_to names something that is not a plain file");
  }
  std::random_device rd;
  // The data goes to a temporary file in the same folder, so the final rename stays on one
  // filesystem and replaces the target in one step. A failed write leaves the old file as it was.
  std::string tmp = fmt::format(".{}.{:08x}.tmp", name, rd());
  // O_EXCL makes the call fail if the random name is taken, so an existing file is not
  // overwritten.
  int fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    close_dir();
    errno = e;
    system_fail(written_folder + "/" + name);
  }
  size_t off = 0;
  while (off < png.size()) {
    ssize_t n = write(fd, png.data() + off, png.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress counts as failure, as retrying could loop forever. It may
    // leave errno at 0, in which case EIO is reported.
    if (n <= 0) {
      int e = errno;
      close(fd);
      unlinkat(dir, tmp.c_str(), 0);
      close_dir();
      errno = e ? e : EIO;
      system_fail(written_folder + "/" + name);
    }
    off += static_cast<size_t>(n);
  }
  // The order matters: the data is flushed to disk before the new name points at it, so a crash
  // should not leave the target name on a half-written file. The first failing step stops the
  // chain and the temporary file is removed.
  if (fsync(fd) != 0 || close(fd) != 0 || renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    int e = errno;
    unlinkat(dir, tmp.c_str(), 0);
    close_dir();
    errno = e;
    system_fail(written_folder + "/" + name);
  }
  close_dir();
  // Built from the resolved home folder, so it can differ from the path given when home is a link.
  return written_folder + "/" + name;
}

// ---- the platform's screen methods ----

std::vector<Display> X11Platform::displays() {
  Conn c(name_);
  std::vector<Display> list;
  int n = 0;
  // True asks for active monitors only. The result may be null, which the loop and the free below
  // both allow for.
  XRRMonitorInfo* m = XRRGetMonitors(c.dpy(), c.root(), True, &n);
  for (int i = 0; m && i < n; ++i) {
    Display d;
    // A monitor without outputs has no output id, so the atom of its name serves instead.
    d.id = static_cast<uint32_t>(m[i].noutput > 0 ? m[i].outputs[0] : m[i].name);
    d.bounds = {static_cast<double>(m[i].x), static_cast<double>(m[i].y),
                static_cast<double>(m[i].width), static_cast<double>(m[i].height)};
    d.main = m[i].primary;
    list.push_back(d);
  }
  if (m) XRRFreeMonitors(m);
  // With no monitors reported, the whole root window is treated as a single main display.
  if (list.empty()) {
    XWindowAttributes a{};
    XGetWindowAttributes(c.dpy(), c.root(), &a);
    list.push_back({0, 0, {0, 0, static_cast<double>(a.width), static_cast<double>(a.height)}, true});
  }
  // Makes sure that some display is main: when none is primary, the one containing the origin is
  // chosen, or else the first in the list.
  if (std::none_of(list.begin(), list.end(), [](const Display& d) { return d.main; })) {
    auto at_origin = std::find_if(list.begin(), list.end(), [](const Display& d) {
      return d.bounds.contains({0, 0});
    });
    (at_origin != list.end() ? *at_origin : list.front()).main = true;
  }
  // Main display first, the others by id, so the index does not depend on the order the server
  // lists them in. Ids 70, 65 (main) and 68 come out as 65, 68, 70 with indexes 0, 1, 2, which is
  // why indexes are given after sorting.
  std::stable_sort(list.begin(), list.end(), [](const Display& a, const Display& b) {
    if (a.main != b.main) return a.main;
    return a.id < b.id;
  });
  for (size_t i = 0; i < list.size(); ++i) list[i].index = static_cast<int>(i);
  return list;
}

Rect X11Platform::visible_bounds(const Display& d) {
  Conn c(name_);
  auto area = cardinals(c, c.root(), "_NET_WORKAREA");
  auto current = cardinals(c, c.root(), "_NET_CURRENT_DESKTOP");
  // The work area property holds four numbers per desktop: desktop 2 starts at entry 8 and needs
  // twelve entries. If the list is too short, the full display bounds are used.
  size_t at = current.empty() ? 0 : static_cast<size_t>(current[0]) * 4;
  if (area.size() < at + 4) return d.bounds;
  Rect wa{static_cast<double>(area[at]), static_cast<double>(area[at + 1]),
          static_cast<double>(area[at + 2]), static_cast<double>(area[at + 3])};
  double x0 = std::max(wa.x, d.bounds.x), y0 = std::max(wa.y, d.bounds.y);
  double x1 = std::min(wa.max_x(), d.bounds.max_x()), y1 = std::min(wa.max_y(), d.bounds.max_y());
  // The work area may miss this display altogether; its full bounds are then better than an empty
  // rectangle.
  if (x1 <= x0 || y1 <= y0) return d.bounds;
  return {x0, y0, x1 - x0, y1 - y0};
}

Point X11Platform::park_point(const Frame& f) {
  Rect v = visible_bounds(frames::display_of(f));
  // The default spot is 24 pixels in from the bottom left corner of the usable area. It is kept
  // for a display frame, or when it lies clear of the window.
  Point p{v.min_x() + 24, v.max_y() - 24};
  const auto* wf = std::get_if<WindowFrame>(&f);
  if (!wf) return p;
  const Rect& b = wf->window.bounds;
  Rect grown{b.x - 6, b.y - 6, b.w + 12, b.h + 12};
  if (!grown.contains(p)) return p;
  Rect safe{v.x + 16, v.y + 16, v.w - 32, v.h - 32};
  // Tries left of the window, then right, below and above, and takes the first spot at least 16
  // pixels inside the usable area. A window that fills the area leaves none, and the default spot
  // is returned although it lies over the window.
  for (Point q : {Point{b.min_x() - 24, b.max_y() - 24}, Point{b.max_x() + 24, b.max_y() - 24},
                  Point{b.min_x() + 24, b.max_y() + 24}, Point{b.min_x() + 24, b.min_y() - 24}})
    if (safe.contains(q)) return q;
  return p;
}

namespace {

Json image_result(const std::vector<uint8_t>& png, long long w, long long h, frames::Space space,
                  const Frame& frame) {
  // "width" and "height" describe the image, while "coordinateSpace" is the scaled size of the
  // whole frame. For a zoom the two differ.
  Json out = {{"imageBase64", base64(png)},
              {"mediaType", "image/png"},
              {"width", w},
              {"height", h},
              {"display", frames::display_of(frame).index},
              {"coordinateSpace", {space.w, space.h}}};
  if (const auto* wf = std::get_if<WindowFrame>(&frame)) {
    out["window"] = wf->window.id;
    out["app"] = wf->window.owner;
    out["title"] = wf->window.title;
  }
  return out;
}

}  // namespace

Json X11Platform::shoot(const Json& request, double max_edge, bool may_control,
                        const InputContext& ctx) {
  Frame frame = frames::frame_of(*this, request);
  std::vector<std::string> notes;
  auto park = request.find("parkPointer");
  if (park != request.end() && park->is_boolean() && park->get<bool>()) {
    // A pointer that may not be moved does not stop the screenshot; the reason goes into the
    // notes.
    if (!may_control) {
      notes.emplace_back(messages::kNoteNeedsControl);
    } else if (ctx.in_use && ctx.in_use()) {
      notes.emplace_back(messages::kNoteInUse);
    } else {
      move(park_point(frame), ctx);
      // Gives windows a moment to react to the pointer leaving, such as by closing a hover effect,
      // before the pixels are read.
      sleep(0.15);
    }
    // The window may have moved or been resized meanwhile, so its details are fetched again. This
    // has to happen before `r` is taken from the frame.
    if (auto* wf = std::get_if<WindowFrame>(&frame))
      wf->window = frames::window_info(*this, static_cast<double>(wf->window.id));
  }
  const Rect& r = frames::rect_of(frame);
  frames::Space s = frames::space(r.w, r.h, max_edge);
  Image img;
  {
    Conn c(name_, "could not read the screen: no content");
    if (const auto* wf = std::get_if<WindowFrame>(&frame)) {
      // Checked just before the read, because a window that is not viewable would give a picture
      // of whatever else is at its place.
      auto cl = client(c, static_cast<Window>(wf->window.id));
      if (!cl || !cl->viewable || cl->minimized)
        throw ActionError(fmt::format(
            "window {} is not on screen (minimized or on another Space?); run list_windows again",
            wf->window.id));
    }
    bool withheld = false;
    img = grab(c, r, true, &withheld);
    // Drawn after masking, so the pointer stays visible over a blacked-out area.
    draw_cursor(c, img, r);
    if (withheld) notes.emplace_back(messages::kNoteWithheld);
    if (int screens = ScreenCount(c.dpy()); screens > 1)
      notes.push_back(fmt::format(
          "This X display has {} screens; screenshots show the first one only.", screens));
  }
  std::vector<uint8_t> png = encode_png(scale(img, static_cast<int>(s.w), static_cast<int>(s.h)));
  if (png.empty()) throw ActionError("could not encode the screenshot");
  Json out = image_result(png, s.w, s.h, s, frame);
  auto save_to = request.find("saveTo");
  // An empty string counts as no request to save. The file gets the same bytes as the result, and
  // a failed save throws, so no image is returned then.
  if (save_to != request.end() && save_to->is_string() && !save_to->get<std::string>().empty())
    out["savedTo"] = save_png(png, save_to->get<std::string>());
  if (!notes.empty()) {
    std::string joined;
    for (const auto& n : notes) joined += (joined.empty() ? "" : " ") + n;
    out["note"] = joined;
  }
  return out;
}

Json X11Platform::zoom(const Frame& frame, const std::array<double, 4>& region, double max_edge) {
  const Rect& r = frames::rect_of(frame);
  frames::Space s = frames::space(r.w, r.h, max_edge);
  double W = static_cast<double>(s.w), H = static_cast<double>(s.h);
  // The region's corners may come in any order and are cut to the frame's scaled space, in which
  // the region is given.
  double left = std::max(0.0, std::min(region[0], region[2]));
  double top = std::max(0.0, std::min(region[1], region[3]));
  double right = std::min(W, std::max(region[0], region[2]));
  double bottom = std::min(H, std::max(region[1], region[3]));
  if (right - left < 4 || bottom - top < 4) throw ActionError("zoom region is too small");
  // Converts from scaled to root coordinates. For a frame 2000 wide shown at W = 1000, the span
  // 100..300 becomes 200..600 from the frame's left edge.
  Rect g{r.x + left * r.w / W, r.y + top * r.h / H, (right - left) * r.w / W,
         (bottom - top) * r.h / H};
  const Display& d = frames::display_of(frame);
  // A window can hang over the edge of its display, so the region is cut to the display, in
  // coordinates relative to its corner.
  double x0 = std::max(g.x - d.bounds.x, 0.0), y0 = std::max(g.y - d.bounds.y, 0.0);
  double x1 = std::min(g.max_x() - d.bounds.x, d.bounds.w);
  double y1 = std::min(g.max_y() - d.bounds.y, d.bounds.h);
  if (x1 - x0 < 2 || y1 - y0 < 2) throw ActionError("that region is off the screen");
  // X screens have one pixel per point: the backing scale is 1.
  double out_scale = std::min(max_edge / std::max(x1 - x0, y1 - y0), 1.0);
  int ow = std::max(1, static_cast<int>(std::lround((x1 - x0) * out_scale)));
  int oh = std::max(1, static_cast<int>(std::lround((y1 - y0) * out_scale)));
  Image img;
  {
    Conn c(name_, "could not read the screen: no content");
    Rect src{d.bounds.x + x0, d.bounds.y + y0, x1 - x0, y1 - y0};
    // The pixels are read anew at full resolution, which is where the extra detail over a
    // scaled-down screenshot comes from.
    img = grab(c, src, true);
    draw_cursor(c, img, src);
  }
  std::vector<uint8_t> png = encode_png(scale(img, ow, oh));
  if (png.empty()) throw ActionError("could not encode the screenshot");
  // Passes the space of the whole frame and not of the cut-out, so later coordinates still refer
  // to the frame.
  return image_result(png, ow, oh, s, frame);
}

}  // namespace computer_use::x11
