// The extension requests made while the server is held, written out here:
// libXcomposite and libXtst take Xlib's process-wide lock on every call,
// which another thread opening a connection holds while it waits for the
// (held) server.
#include <X11/Xlibint.h>
#include <X11/extensions/composite.h>
#include <X11/extensions/compositeproto.h>
#include <X11/extensions/xtestproto.h>

#include "x11_internal.hpp"

namespace computer_use::x11 {

Pixmap name_window_pixmap(Conn& c, int major_opcode, Window w) {
  ::Display* dpy = c.dpy();
  LockDisplay(dpy);
  xCompositeNameWindowPixmapReq* req = nullptr;
  GetReq(CompositeNameWindowPixmap, req);
  req->reqType = static_cast<CARD8>(major_opcode);
  req->compositeReqType = X_CompositeNameWindowPixmap;
  req->window = static_cast<CARD32>(w);
  Pixmap pixmap = XAllocID(dpy);
  req->pixmap = static_cast<CARD32>(pixmap);
  UnlockDisplay(dpy);
  SyncHandle();
  return pixmap;
}

void fake_key(Conn& c, int major_opcode, KeyCode kc, bool down) {
  ::Display* dpy = c.dpy();
  LockDisplay(dpy);
  xXTestFakeInputReq* req = nullptr;
  GetReq(XTestFakeInput, req);
  req->reqType = static_cast<CARD8>(major_opcode);
  req->xtReqType = X_XTestFakeInput;
  req->type = static_cast<BYTE>(down ? KeyPress : KeyRelease);
  req->detail = kc;
  req->time = CurrentTime;
  req->root = None;
  req->rootX = req->rootY = 0;
  req->deviceid = 0;
  UnlockDisplay(dpy);
  SyncHandle();
}

}  // namespace computer_use::x11
