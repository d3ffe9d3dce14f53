#pragma once
// The X11 back end: XRandR displays, root-window captures with the vault app's
// windows masked, XTest input, XKB typing, the CLIPBOARD selection, EWMH
// windows, desktop entries for apps and links, and GTK 3 screen furniture.
// Every method opens its own short-lived connection to the X server, so
// connection threads never share one; the main loop is GLib's.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vault_native/window_class.hpp"

#include "computer_use/geometry.hpp"
#include "computer_use/platform.hpp"

namespace computer_use {

namespace x11 {

// The window class (either part of WM_CLASS) of the vault app's windows, and
// the file name of its program.
inline constexpr std::string_view kVaultClass = vault_native::window_class::kClass;
inline constexpr std::string_view kVaultProgram = vault_native::window_class::kProgram;

// True when an X server answers on `name` (empty: $DISPLAY).
bool display_reachable(const std::string& name = "");

// An RGB image, 3 bytes a pixel, rows top to bottom.
struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
};

// PNG bytes of an image; empty when encoding failed.
std::vector<uint8_t> encode_png(const Image& image);
// Area-averaged resize.
Image scale(const Image& src, int w, int h);
// A capture of a rectangle of the root window in global points; with `mask`
// the vault app's and this process's windows are painted black.
Image capture(const Rect& r, bool mask, const std::string& display = "");
// Writes PNG bytes to "saveTo" under the home folder; answers the path written.
std::string save_png(const std::vector<uint8_t>& png, const std::string& path);

}  // namespace x11

// A platform on the X display `display_name` (empty: $DISPLAY). Initialises
// GTK on the calling thread, which becomes the main thread.
std::unique_ptr<Platform> make_x11_platform(const std::string& display_name = "");

}  // namespace computer_use
