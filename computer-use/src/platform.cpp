#include <cstdlib>

#include "computer_use/fake_platform.hpp"
#include "computer_use/x11_platform.hpp"

namespace computer_use {

// The X11 back end when an X display answers; otherwise the in-memory one,
// with no permission granted, so every action is refused with the permission
// texts.
std::unique_ptr<Platform> make_platform() {
  const char* display = std::getenv("DISPLAY");
  if (display && *display && x11::display_reachable()) return make_x11_platform();
  return std::make_unique<FakePlatform>();
}

}  // namespace computer_use
