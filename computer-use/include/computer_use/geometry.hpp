#pragma once
// Points, rectangles, displays and windows in global screen points: origin at
// the top-left corner of the main display, y growing downward.
#include <algorithm>
#include <cstdint>
#include <string>

namespace computer_use {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  double min_x() const { return x; }
  double min_y() const { return y; }
  double max_x() const { return x + w; }
  double max_y() const { return y + h; }
  double mid_x() const { return x + w / 2; }
  double mid_y() const { return y + h / 2; }
  bool contains(Point p) const { return p.x >= x && p.x < max_x() && p.y >= y && p.y < max_y(); }
  bool intersects(const Rect& o) const {
    return std::max(x, o.x) < std::min(max_x(), o.max_x()) &&
           std::max(y, o.y) < std::min(max_y(), o.max_y());
  }
  bool operator==(const Rect&) const = default;
};

// One active display. `index` is its place in the display order: the main
// display first, then the others by ascending id.
struct Display {
  uint32_t id = 0;
  int index = 0;
  Rect bounds;
  bool main = false;
};

// One window as the window system reports it.
struct WindowInfo {
  int64_t id = 0;
  int pid = 0;
  std::string owner;  // the owning app's name, empty when unknown
  std::string title;
  Rect bounds;
  int layer = 0;      // 0: a normal app window
  bool vault = false; // belongs to the vault app
  bool own = false;   // belongs to this helper's own process
  bool hidden() const { return vault || own; }
};

// The frontmost application.
struct AppInfo {
  int pid = 0;
  std::string name;
  std::string bundle_id;  // on X11: the window class
  bool vault = false;     // the vault app
};

}  // namespace computer_use
