#pragma once
// Shared pieces of the X11 back ends.
#include <X11/Xlib.h>

#include <string>

namespace vault_native::backends::x11 {

// Opens a display (empty name: $DISPLAY) whose protocol errors are ignored
// instead of ending the process; null when it cannot be opened.
Display* open_display(const std::string& name);
void close_display(Display* display);

}  // namespace vault_native::backends::x11
