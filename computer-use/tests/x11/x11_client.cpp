// A test client: one window of a given class, title, place and colour that
// logs the input it receives, one line each, to a file. Other modes:
//   --argb AARRGGBB      a translucent window (32-bit visual, premultiplied)
//   --wm-name-only       the title as raw WM_NAME bytes (STRING), no _NET_WM_NAME
//   --popup X,Y,W,H      also an override-redirect window of this process
//   --clip-secret TEXT   owns CLIPBOARD as a password manager would, logging
//                        each target asked for ("served T")
//   --report FILE        writes its blocked and ignored signals and open
//                        descriptors to FILE and exits
//   --hang               no background, and never handles an event once
//                        mapped (a busy app that does not repaint)
//   --override           the window is override-redirect (not managed)
//   --focus              takes the keyboard focus itself once shown
//   --slow-keys MS       busy for MS milliseconds before it reads each key
//   --screen N           on screen N of the display
//   --child X,Y,W,H      a child window inside it, of class --child-class
//                        (default telvar-vault) and colour --child-color
//   --stripes            darker bands across its colour (an image with some
//                        structure)
//   --paint              no background: paints its colour itself on every
//                        Expose (as toolkits do)
//   --mirror ID          every 50 ms copies the off-screen image of window ID
//                        (a live preview), scaled by --mirror-scale (default
//                        1), 10 pixels in from its own corner; keeps the last
//                        copy while ID has none
#include <dirent.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <poll.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The live preview: the window's image, scaled by nearest pixel.
struct Mirror {
  // Zero means no mirroring; the event loop then blocks for events instead of waking every 50 ms.
  Window source = 0;
  double scale = 1;
  // Owned here. It is replaced only once a newer image is complete, so the last picture outlives
  // the source's own.
  XImage* copy = nullptr;

  // Names the source's off-screen pixmap, reads it and scales it into a new image. Returns false
  // and leaves the copy as it was when there is nothing to read, for example while the source is
  // unmapped.
  bool grab(Display* d) {
    // Xlib's default handler ends the process on an error, and naming the pixmap of a window that
    // is unmapped or not redirected is one.
    auto* old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XSync(d, False);
    // An id comes back even when the server refuses the request; the failure shows only when
    // XGetGeometry below returns zero.
    Pixmap p = XCompositeNameWindowPixmap(d, source);
    Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    XImage* in = nullptr;
    if (XGetGeometry(d, p, &root, &x, &y, &w, &h, &border, &depth) && w > 0 && h > 0)
      in = XGetImage(d, p, 0, 0, w, h, AllPlanes, ZPixmap);
    XFreePixmap(d, p);
    // Errors arrive late. Without this round trip, one from XFreePixmap could reach the restored
    // handler and end the client.
    XSync(d, False);
    XSetErrorHandler(old);
    if (!in) return false;
    // At least one pixel each way, as XCreateImage needs a real size: 400x300 at scale 0.25 gives
    // 100x75, and a very small scale still gives 1x1.
    int ow = std::max(1, static_cast<int>(w * scale)), oh = std::max(1, static_cast<int>(h * scale));
    Visual* v = DefaultVisual(d, DefaultScreen(d));
    // Must come from malloc, because the image takes it over and XDestroyImage frees it. Four
    // bytes a pixel match the padding of 32 bits passed below.
    char* data = static_cast<char*>(std::malloc(static_cast<size_t>(ow) * oh * 4));
    XImage* out = XCreateImage(d, v, static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))), ZPixmap, 0,
                               data, static_cast<unsigned>(ow), static_cast<unsigned>(oh), 32, 0);
    // Each target pixel reads the source pixel at its position divided by the scale: at 0.5,
    // column 7 reads column 14. The min() keeps rounding from reading past the last column or row,
    // and the mask drops everything above the three colour bytes.
    for (int oy = 0; oy < oh; ++oy)
      for (int ox = 0; ox < ow; ++ox)
        XPutPixel(out, ox, oy,
                  XGetPixel(in, std::min(static_cast<int>(ox / scale), static_cast<int>(w) - 1),
                            std::min(static_cast<int>(oy / scale), static_cast<int>(h) - 1)) & 0xffffff);
    XDestroyImage(in);
    if (copy) XDestroyImage(copy);
    copy = out;
    return true;
  }
  void draw(Display* d, Window win, GC gc) {
    if (copy) XPutImage(d, win, gc, copy, 0, 0, 10, 10, static_cast<unsigned>(copy->width),
                        static_cast<unsigned>(copy->height));
    XFlush(d);
  }
};

// Writes to a temporary name and renames it at the end, so whoever waits for the file finds it
// whole. Returns the exit code for main.
int report(const std::string& file) {
  std::ofstream out(file + ".tmp");
  {
    // Blocked and ignored signals survive an exec, so these two lines show what the starting
    // process passed on.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) out << line << "\n";
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    // Reading the directory opens a descriptor of its own, which must not be reported as
    // inherited.
    int self = dirfd(d);
    while (dirent* e = readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (e->d_name[0] == '.' || fd <= 2 || fd == self) continue;
      char target[256] = {0};
      // readlink adds no terminating zero, so the string is built from the returned length; a
      // failure gives an empty target.
      ssize_t n = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target - 1);
      std::string t(target, n > 0 ? static_cast<size_t>(n) : 0);
      // The report being written is itself open and is left out by its ending. Any other
      // descriptor whose target contains ".tmp" is left out too.
      if (t.find(".tmp") == std::string::npos) out << "fd " << fd << " " << t << "\n";
    }
    closedir(d);
  }
  // Flushes the text before the rename makes the file visible under its final name.
  out.close();
  return std::rename((file + ".tmp").c_str(), file.c_str()) == 0 ? 0 : 1;
}

}  // namespace

// Reads the options, builds the window with its properties, maps it and then serves events until
// the window manager asks it to close. It exits with 2 when the log or the display cannot be
// opened.
int main(int argc, char** argv) {
  std::string cls = "cutest", title = "Test", log = "/dev/stdout", secret;
  unsigned long colour = 0x3366cc, argb = 0;
  bool translucent = false, wm_name_only = false, hang = false, override = false, focus = false;
  int x = 100, y = 100, w = 400, h = 300;
  int px = 0, py = 0, pw = 0, ph = 0;
  int cx = 0, cy = 0, cw = 0, ch = 0, screen = -1, slow_keys = 0;
  bool stripes = false, paint = false;
  Mirror mirror;
  std::string child_class = "telvar-vault";
  unsigned long child_colour = 0x00ff00;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    // Options without a value are handled first, so that they do not take the next argument as
    // theirs.
    if (k == "--wm-name-only" || k == "--stripes" || k == "--paint") {
      (k == "--stripes" ? stripes : k == "--paint" ? paint : wm_name_only) = true;
      continue;
    }
    if (k == "--hang" || k == "--override" || k == "--focus") {
      (k == "--hang" ? hang : k == "--override" ? override : focus) = true;
      continue;
    }
    if (i + 1 >= argc) break;
    // An unknown option is skipped along with its value. --report returns from inside this chain,
    // before the log or display is opened, so options after it have no effect.
    std::string v = argv[++i];
    // Colours are read as hexadecimal with or without 0x. The --mirror id uses base 0, so it may
    // be decimal or start with 0x.
    if (k == "--class") cls = v;
    else if (k == "--title") title = v;
    else if (k == "--log") log = v;
    else if (k == "--color") colour = std::strtoul(v.c_str(), nullptr, 16);
    else if (k == "--argb") argb = std::strtoul(v.c_str(), nullptr, 16), translucent = true;
    else if (k == "--geom") std::sscanf(v.c_str(), "%d,%d,%d,%d", &x, &y, &w, &h);
    else if (k == "--popup") std::sscanf(v.c_str(), "%d,%d,%d,%d", &px, &py, &pw, &ph);
    else if (k == "--clip-secret") secret = v;
    else if (k == "--report") return report(v);
    else if (k == "--screen") screen = std::atoi(v.c_str());
    else if (k == "--child") std::sscanf(v.c_str(), "%d,%d,%d,%d", &cx, &cy, &cw, &ch);
    else if (k == "--child-class") child_class = v;
    else if (k == "--slow-keys") slow_keys = std::atoi(v.c_str());
    else if (k == "--child-color") child_colour = std::strtoul(v.c_str(), nullptr, 16);
    else if (k == "--mirror") mirror.source = std::strtoul(v.c_str(), nullptr, 0);
    else if (k == "--mirror-scale") mirror.scale = std::atof(v.c_str());
  }
  FILE* out = std::fopen(log.c_str(), "a");
  if (!out) return 2;
  // Line buffering puts each line in the file at once, where a test polling the log can see it.
  setvbuf(out, nullptr, _IOLBF, 0);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  Window root = screen >= 0 ? RootWindow(d, screen) : DefaultRootWindow(d);
  Window win = 0;
  XVisualInfo vi{};
  // Without a matching 32-bit visual the window falls back to an opaque one in the plain colour.
  if (translucent && XMatchVisualInfo(d, DefaultScreen(d), 32, TrueColor, &vi)) {
    XSetWindowAttributes a{};
    // A window whose depth differs from its parent's needs its own colormap and border pixel; with
    // the inherited ones the server answers BadMatch.
    a.colormap = XCreateColormap(d, root, vi.visual, AllocNone);
    a.background_pixel = argb;
    a.border_pixel = 0;
    win = XCreateWindow(d, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 32, InputOutput,
                        vi.visual, CWColormap | CWBackPixel | CWBorderPixel, &a);
  } else {
    win = XCreateSimpleWindow(d, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 0, colour);
  }
  // Selected before mapping, or the first Expose and the MapNotify that the code below waits for
  // could be missed.
  XSelectInput(d, win, ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                           KeyPressMask | StructureNotifyMask);
  // With no background the server fills nothing, so only what this client draws appears.
  if (hang || mirror.source || paint) XSetWindowBackgroundPixmap(d, win, None);
  // Has to be set before the window is mapped, since that is when a window manager takes a window
  // over.
  if (override) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    XChangeWindowAttributes(d, win, CWOverrideRedirect, &a);
  }
  if (cw > 0) {
    // The position is relative to the main window, and the child becomes visible only when that
    // window is mapped.
    Window child = XCreateSimpleWindow(d, win, cx, cy, static_cast<unsigned>(cw), static_cast<unsigned>(ch), 0,
                                       0, child_colour);
    XClassHint ch_hint{const_cast<char*>(child_class.c_str()), const_cast<char*>(child_class.c_str())};
    XSetClassHint(d, child, &ch_hint);
    XMapWindow(d, child);
  }
  XClassHint hint{const_cast<char*>(cls.c_str()), const_cast<char*>(cls.c_str())};
  XSetClassHint(d, win, &hint);
  // The title's bytes go in unchanged, even when they are not valid for the STRING type.
  XChangeProperty(d, win, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  if (!wm_name_only)
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
  // Must be a long: Xlib takes 32-bit property data as an array of longs, also where a long has 64
  // bits.
  long pid = getpid();
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  if (pw > 0) {
    // An unmanaged pop-up (a menu) with no class of its own, only the pid.
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = colour;
    Window popup = XCreateWindow(d, root, px, py, static_cast<unsigned>(pw), static_cast<unsigned>(ph), 0,
                                 CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XChangeProperty(d, popup, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XMapRaised(d, popup);
  }
  XSizeHints* size = XAllocSizeHints();
  // The position and size flags ask the window manager to keep the given geometry instead of
  // choosing a place itself.
  size->flags = USPosition | PPosition | USSize | PSize;
  size->x = x, size->y = y, size->width = w, size->height = h;
  XSetWMNormalHints(d, win, size);
  XFree(size);
  // With this protocol set, a close request arrives as a ClientMessage and the client can end in
  // order, rather than having its connection cut.
  Atom wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d, win, &wm_delete, 1);
  XMapWindow(d, win);
  if (hang) {
    // Shown, then busy for good: nothing is ever painted again.
    XSync(d, False);
    XEvent e;
    do XNextEvent(d, &e);
    while (e.type != MapNotify);
    // Here "ready" means mapped, as no Expose will be handled; in the normal loop it means the
    // first Expose has been drawn.
    std::fprintf(out, "ready %lu\n", win);
    while (true) pause();
  }
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom prop = XInternAtom(d, "CU_PASTE", False);
  Atom targets = XInternAtom(d, "TARGETS", False), pm_hint = XInternAtom(d, "x-kde-passwordManagerHint", False);
  // Without a secret the clipboard is left to its present owner.
  if (!secret.empty()) XSetSelectionOwner(d, clipboard, win, CurrentTime);
  bool ready = false;
  GC gc = XCreateGC(d, win, 0, nullptr);
  auto paint_stripes = [&] {
    // Halves each colour channel; the mask drops the bit that the shift moves into the next
    // channel down. For example, 0x3366cc becomes 0x19b366 and then 0x193366.
    XSetForeground(d, gc, (colour >> 1) & 0x7f7f7f);
    // At the default 400x300 this gives twelve bands, at y = 12, 36 and so on to 276, each 266
    // pixels wide.
    for (int sy = 12; sy < h; sy += 24) XFillRectangle(d, win, gc, 8, sy, static_cast<unsigned>(w * 2 / 3), 6);
    XSetForeground(d, gc, 0xffffff);
    XFillRectangle(d, win, gc, w - 40, 8, 24, static_cast<unsigned>(h - 16));
    XFlush(d);
  };
  while (true) {
    if (mirror.source) {
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      // XPending comes first because events already read into Xlib's queue are invisible to
      // poll(). Only a quiet 50 ms leads to a new copy; otherwise the event is handled below.
      if (!XPending(d) && poll(&fd, 1, 50) == 0) {
        if (mirror.grab(d)) mirror.draw(d, win, gc);
        continue;
      }
    }
    XEvent e;
    XNextEvent(d, &e);
    switch (e.type) {
      case Expose:
        if (paint) {
          XSetForeground(d, gc, colour);
          XFillRectangle(d, win, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
          XFlush(d);
        }
        // Comes after the fill, which would cover the stripes.
        if (stripes) paint_stripes();
        // The window has no background in this mode, so the area around the preview is filled here
        // before the last copy goes back on top.
        if (mirror.source) {
          XSetForeground(d, gc, colour);
          XFillRectangle(d, win, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
          mirror.draw(d, win, gc);
        }
        if (!ready) {
          ready = true;
          // Done on the first Expose because the server refuses the focus to a window that is not
          // viewable yet.
          if (focus) XSetInputFocus(d, win, RevertToParent, CurrentTime);
          // Waits until the server has carried out the drawing and the focus change, so a test
          // that reads "ready" can rely on both.
          XSync(d, False);
          std::fprintf(out, "ready %lu\n", win);
        }
        break;
      case ButtonPress:
      case ButtonRelease:
        // The state is the one just before the event: a press of button 1 does not yet carry that
        // button's bit, its release does.
        std::fprintf(out, "%s %u %d %d %u\n", e.type == ButtonPress ? "press" : "release",
                     e.xbutton.button, e.xbutton.x, e.xbutton.y, e.xbutton.state);
        break;
      case MotionNotify:
        if (e.xmotion.state & Button1Mask) std::fprintf(out, "drag %d %d\n", e.xmotion.x, e.xmotion.y);
        break;
      case KeyPress: {
        // Sleeps before the key is logged, so further keys wait in the queue meanwhile.
        if (slow_keys > 0) usleep(static_cast<useconds_t>(slow_keys) * 1000);
        KeySym ks = NoSymbol;
        char buf[32];
        // Called for the keysym with Shift and the like applied; the text in buf is not used.
        XLookupString(&e.xkey, buf, sizeof buf, &ks, nullptr);
        char text[16] = {0};
        // The returned length counts the closing zero, so 1 or less means no text. Control
        // characters are named as well: Return yields byte 13 and is logged as "<Return>". A name
        // too long for the 16 bytes is cut.
        if (xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(ks), text, sizeof text) <= 1 || static_cast<unsigned char>(text[0]) < 32) {
          const char* n = XKeysymToString(ks);
          std::snprintf(text, sizeof text, "<%s>", n ? n : "?");
        }
        std::fprintf(out, "key %s %u\n", text, e.xkey.state);
        // Only asks for the clipboard; the owner's answer arrives later as SelectionNotify. Both
        // keysyms are tested because Shift or Caps Lock turns v into V.
        if ((e.xkey.state & ControlMask) && (ks == XK_v || ks == XK_V))
          XConvertSelection(d, clipboard, utf8, prop, win, e.xkey.time);
        break;
      }
      case SelectionNotify: {
        // No property means that the clipboard has no owner or that its owner refused the
        // conversion.
        if (e.xselection.property == None) {
          std::fprintf(out, "paste-failed\n");
          break;
        }
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        // Reads up to 4 MiB, as the length counts units of four bytes, and deletes the property
        // once it has been read in full.
        XGetWindowProperty(d, win, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data);
        std::fprintf(out, "paste %.*s\n", static_cast<int>(n), data ? reinterpret_cast<char*>(data) : "");
        if (data) XFree(data);
        break;
      }
      case SelectionClear:
        std::fprintf(out, "lost clipboard\n");
        break;
      case SelectionRequest: {
        const XSelectionRequestEvent& r = e.xselectionrequest;
        char* name = XGetAtomName(d, r.target);
        // Logged before the target is judged, so refused ones appear too.
        std::fprintf(out, "served %s\n", name ? name : "?");
        if (name) XFree(name);
        // Older clients may leave the property empty; by convention the target's name then serves
        // as the property.
        Atom property = r.property == None ? r.target : r.property;
        bool ok = true;
        if (r.target == targets) {
          // Lists the targets answered below, the hint among them, so that a clipboard reader can
          // find out that the content is a password.
          Atom list[] = {targets, utf8, pm_hint};
          XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(list), 3);
        } else if (r.target == utf8) {
          XChangeProperty(d, r.requestor, property, utf8, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(secret.data()), static_cast<int>(secret.size()));
        } else if (r.target == pm_hint) {
          XChangeProperty(d, r.requestor, property, XA_STRING, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>("secret"), 6);
        } else {
          ok = false;
        }
        // The requestor waits for this reply in either case. It is sent after the data is in
        // place, and a property of None tells it that the target was refused.
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.property = ok ? property : None;
        reply.xselection.time = r.time;
        XSendEvent(d, r.requestor, False, NoEventMask, &reply);
        XFlush(d);
        break;
      }
      case ClientMessage:
        if (static_cast<Atom>(e.xclient.data.l[0]) == wm_delete) {
          XCloseDisplay(d);
          std::fclose(out);
          return 0;
        }
        break;
      default:
        break;
    }
  }
}
