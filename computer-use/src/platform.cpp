#include <cstdlib>

#include "computer_use/log.hpp"
#include "computer_use/no_display_platform.hpp"
#include "computer_use/x11_platform.hpp"

namespace computer_use {

// The X11 back end when an X display answers; otherwise one that refuses
// every action and says why.
std::unique_ptr<Platform> make_platform() {
  const char* display = std::getenv("DISPLAY");
  if (display && *display && x11::display_reachable()) return make_x11_platform();
  std::string name = display ? display : "";
  log::line("no X display answers at DISPLAY \"" + name + "\"; every action is refused");
  return std::make_unique<NoDisplayPlatform>(name);
}

}  // namespace computer_use
