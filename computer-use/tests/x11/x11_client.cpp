// A test client: one window of a given class, title, place and colour that
// logs the input it receives, one line each, to a file.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string cls = "cutest", title = "Test", log = "/dev/stdout";
  unsigned long colour = 0x3366cc;
  int x = 100, y = 100, w = 400, h = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--class") cls = v;
    else if (k == "--title") title = v;
    else if (k == "--log") log = v;
    else if (k == "--color") colour = std::strtoul(v.c_str(), nullptr, 16);
    else if (k == "--geom") std::sscanf(v.c_str(), "%d,%d,%d,%d", &x, &y, &w, &h);
  }
  FILE* out = std::fopen(log.c_str(), "a");
  if (!out) return 2;
  setvbuf(out, nullptr, _IOLBF, 0);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  Window root = DefaultRootWindow(d);
  Window win = XCreateSimpleWindow(d, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 0, colour);
  XSelectInput(d, win, ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                           KeyPressMask | StructureNotifyMask);
  XClassHint hint{const_cast<char*>(cls.c_str()), const_cast<char*>(cls.c_str())};
  XSetClassHint(d, win, &hint);
  XStoreName(d, win, title.c_str());
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  long pid = getpid();
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XSizeHints* size = XAllocSizeHints();
  size->flags = USPosition | PPosition | USSize | PSize;
  size->x = x, size->y = y, size->width = w, size->height = h;
  XSetWMNormalHints(d, win, size);
  XFree(size);
  Atom wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d, win, &wm_delete, 1);
  XMapWindow(d, win);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom prop = XInternAtom(d, "CU_PASTE", False);
  bool ready = false;
  while (true) {
    XEvent e;
    XNextEvent(d, &e);
    switch (e.type) {
      case Expose:
        if (!ready) {
          ready = true;
          std::fprintf(out, "ready %lu\n", win);
        }
        break;
      case ButtonPress:
      case ButtonRelease:
        std::fprintf(out, "%s %u %d %d %u\n", e.type == ButtonPress ? "press" : "release",
                     e.xbutton.button, e.xbutton.x, e.xbutton.y, e.xbutton.state);
        break;
      case MotionNotify:
        if (e.xmotion.state & Button1Mask) std::fprintf(out, "drag %d %d\n", e.xmotion.x, e.xmotion.y);
        break;
      case KeyPress: {
        KeySym ks = NoSymbol;
        char buf[32];
        XLookupString(&e.xkey, buf, sizeof buf, &ks, nullptr);
        char text[16] = {0};
        if (xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(ks), text, sizeof text) <= 1 || static_cast<unsigned char>(text[0]) < 32) {
          const char* n = XKeysymToString(ks);
          std::snprintf(text, sizeof text, "<%s>", n ? n : "?");
        }
        std::fprintf(out, "key %s %u\n", text, e.xkey.state);
        if ((e.xkey.state & ControlMask) && (ks == XK_v || ks == XK_V))
          XConvertSelection(d, clipboard, utf8, prop, win, e.xkey.time);
        break;
      }
      case SelectionNotify: {
        if (e.xselection.property == None) {
          std::fprintf(out, "paste-failed\n");
          break;
        }
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, win, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data);
        std::fprintf(out, "paste %.*s\n", static_cast<int>(n), data ? reinterpret_cast<char*>(data) : "");
        if (data) XFree(data);
        break;
      }
      case ClientMessage:
        if (static_cast<Atom>(e.xclient.data.l[0]) == wm_delete) return 0;
        break;
      default:
        break;
    }
  }
}
