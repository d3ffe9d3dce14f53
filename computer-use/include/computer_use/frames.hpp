#pragma once
// Screenshot spaces, frames and coordinates: the platform-independent
// arithmetic every back end shares. A frame's screenshot space is its rectangle
// scaled so its longest side is at most the maximum edge, never above one
// pixel per point; every coordinate of the agent is given in such a space.
#include <array>
#include <functional>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "computer_use/geometry.hpp"

namespace computer_use {

class Platform;

struct WindowFrame {
  WindowInfo window;
  Display display;
};
// A display or one window; coordinates and screenshots refer to it.
using Frame = std::variant<Display, WindowFrame>;

// Maps a window rectangle (global points) to (display index, [left, top,
// right, bottom] in pixels of that display's screenshot); none when no display.
struct PixelFrame {
  int display = 0;
  std::array<long long, 4> frame{};
};
using PixelFn = std::function<std::optional<PixelFrame>(const Rect&)>;

namespace frames {

inline constexpr double kDefaultEdge = 1568;

struct Space {
  long long w = 1, h = 1;
};

// "maxEdge": a JSON number, else 1568; clamped to 100..2000.
double edge(const nlohmann::json* value);
// The screenshot space of a w x h point rectangle for maximum edge e.
Space space(double w, double h, double e);
const Rect& rect_of(const Frame& f);
const Display& display_of(const Frame& f);

// The display holding a rectangle: centre, then overlap, then the first.
// Throws "this Mac reports no display".
Display display_for(Platform& p, const Rect& r);
// Throws "no display {index}; this Mac has {count}".
Display pick_display(Platform& p, long long index);
// The window (Windows.info) with its refusals for missing and hidden windows.
WindowInfo window_info(Platform& p, double id);
// "window" (a number) or "display" (a whole number, 0 when absent).
Frame frame_of(Platform& p, const nlohmann::json& request);
// An [x, y] coordinate of the frame's space to a global point (throws).
Point point(const nlohmann::json* value, const Frame& frame, double max_edge);
// The window pixel frame for the given maximum edge.
PixelFn pixel_fn(Platform& p, double max_edge);

}  // namespace frames
}  // namespace computer_use
