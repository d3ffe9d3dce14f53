#include "x11_common.hpp"

#include <mutex>
#include <set>

namespace vault_native::backends::x11 {

namespace {

// Never destroyed: connections held by other static objects are closed after
// this file's statics would be gone.
std::recursive_mutex& displays_mutex() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}
std::set<Display*>& our_displays() {
  static auto* displays = new std::set<Display*>;
  return *displays;
}
XErrorHandler previous_handler = nullptr;

// A requestor that vanished mid-transfer causes errors that do not concern
// anyone else; errors on displays that are not ours go to the previous handler.
int on_error(Display* display, XErrorEvent* event) {
  XErrorHandler chained = nullptr;
  {
    std::lock_guard lock(displays_mutex());
    if (our_displays().contains(display)) return 0;
    chained = previous_handler;
  }
  return chained ? chained(display, event) : 0;
}

}  // namespace

Display* open_display(const std::string& name) {
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) return nullptr;
  std::lock_guard lock(displays_mutex());
  static const bool installed = [] {
    previous_handler = XSetErrorHandler(on_error);
    return true;
  }();
  (void)installed;
  our_displays().insert(display);
  return display;
}

void close_display(Display* display) {
  if (display == nullptr) return;
  // Held across the close so a display opened meanwhile at the same address
  // is registered only after this one is forgotten.
  std::lock_guard lock(displays_mutex());
  XCloseDisplay(display);
  our_displays().erase(display);
}

}  // namespace vault_native::backends::x11
