/*
 * Translates between positions on the desktop and pixels in a scaled-down screenshot. frame_of()
 * turns a request into a frame, which is either one window with the display it lies on or a whole
 * display. space() derives the screenshot size of a frame under an edge limit, and point() uses
 * that size to map a coordinate back to the desktop. pixel_fn() goes the other way, from a desktop
 * rectangle to pixels of its display's screenshot. Coordinates match a screenshot only if the same
 * edge limit is used for both.
 */
#include "computer_use/frames.hpp"

#include <fmt/format.h>

#include <cmath>

#include "computer_use/errors.hpp"
#include "computer_use/messages.hpp"
#include "computer_use/platform.hpp"

namespace computer_use::frames {
namespace {

// Cuts the fraction off, so 12.9 gives "12". NaN and magnitudes from 9.0e18 up fail the comparison
// and are printed as doubles, because casting them to long long would be undefined.
std::string int_text(double v) {
  double t = std::trunc(v);
  if (std::fabs(t) < 9.0e18) return fmt::format("{}", static_cast<long long>(t));
  return fmt::format("{:.0f}", t);
}

bool whole(const Json& v) {
  if (!v.is_number()) return false;
  if (v.is_number_integer()) return true;
  double d = v.get<double>();
  return std::isfinite(d) && d == std::trunc(d);
}

}  // namespace

double edge(const Json* value) {
  double e = (value && value->is_number()) ? value->get<double>() : kDefaultEdge;
  // NaN has to go before the clamp, which would pass it through since every comparison with it is
  // false.
  if (std::isnan(e)) e = kDefaultEdge;
  return std::clamp(e, 100.0, 2000.0);
}

// Scales both sides by one factor and never enlarges: 3000x1500 with e = 1500 gives s = 0.5 and
// 1500x750. Each side stays at least 1, so callers can divide by it.
Space space(double w, double h, double e) {
  double longest = std::max(w, h);
  double s = longest <= 1 ? std::min(e, 1.0) : std::min(e / longest, 1.0);
  auto side = [&](double v) { return std::max(1LL, static_cast<long long>(std::round(v * s))); };
  return {side(w), side(h)};
}

const Rect& rect_of(const Frame& f) {
  if (const auto* d = std::get_if<Display>(&f)) return d->bounds;
  return std::get<WindowFrame>(f).window.bounds;
}

const Display& display_of(const Frame& f) {
  if (const auto* d = std::get_if<Display>(&f)) return *d;
  return std::get<WindowFrame>(f).display;
}

Display display_for(Platform& p, const Rect& r) {
  std::vector<Display> list = p.displays();
  if (list.empty()) throw ActionError(std::string(messages::kNoDisplays));
  Point centre{r.mid_x(), r.mid_y()};
  // The display under the centre wins, so a window across two displays belongs to the one holding
  // its middle. Failing that, the first display it overlaps is taken, then the first in the list.
  for (const auto& d : list)
    if (d.bounds.contains(centre)) return d;
  for (const auto& d : list)
    if (d.bounds.intersects(r)) return d;
  return list.front();
}

Display pick_display(Platform& p, long long index) {
  std::vector<Display> list = p.displays();
  if (index < 0 || index >= static_cast<long long>(list.size()))
    throw ActionError(fmt::format("no display {}; this Mac has {}", index, list.size()));
  return list[static_cast<size_t>(index)];
}

WindowInfo window_info(Platform& p, double id) {
  std::string shown = int_text(id);
  double t = std::trunc(id);
  // Written as a negated range so that NaN is refused too, before the cast below.
  if (!(t >= 0 && t <= 4294967295.0))
    throw ActionError(fmt::format(fmt::runtime(messages::kNoWindow), shown));
  std::optional<WindowInfo> w = p.window(static_cast<int64_t>(t));
  if (!w) throw ActionError(fmt::format(fmt::runtime(messages::kNoWindow), shown));
  if (w->hidden()) throw ActionError(fmt::format(fmt::runtime(messages::kHiddenWindow), shown));
  return *w;
}

Frame frame_of(Platform& p, const Json& request) {
  auto w = request.find("window");
  if (w != request.end() && w->is_number()) {
    WindowInfo info = window_info(p, w->get<double>());
    Display d = display_for(p, info.bounds);
    return WindowFrame{std::move(info), d};
  }
  long long index = 0;
  auto d = request.find("display");
  if (d != request.end() && whole(*d)) {
    double v = d->get<double>();
    // A number too large to cast becomes -1, which pick_display() refuses. A fractional or
    // non-numeric display never gets here and leaves index 0.
    index = std::fabs(v) < 9.0e18 ? static_cast<long long>(v) : -1;
  }
  return pick_display(p, index);
}

Point point(const Json* value, const Frame& frame, double max_edge) {
  if (!value || !value->is_array() || value->size() != 2 || !(*value)[0].is_number() ||
      !(*value)[1].is_number())
    throw ActionError(std::string(messages::kNeedsCoordinate));
  double x = (*value)[0].get<double>(), y = (*value)[1].get<double>();
  const Rect& r = rect_of(frame);
  Space s = space(r.w, r.h, max_edge);
  double W = static_cast<double>(s.w), H = static_cast<double>(s.h);
  // Both ends are inclusive, so x == W is valid and maps to the right edge of the frame.
  if (!(x >= 0 && x <= W && y >= 0 && y <= H)) {
    std::string where;
    if (const auto* d = std::get_if<Display>(&frame))
      where = fmt::format("screenshot of display {}", d->index);
    else {
      const auto& wf = std::get<WindowFrame>(frame);
      where = fmt::format("screenshot of window {} ({})", wf.window.id, wf.window.owner);
    }
    throw ActionError(fmt::format("coordinate [{}, {}] is outside the {}x{} {}", int_text(x),
                                  int_text(y), s.w, s.h, where));
  }
  // With r.x = 100, r.w = 2000 and W = 1000, x = 500 gives 100 + 500 * 2000 / 1000 = 1100.
  return {r.x + x * r.w / W, r.y + y * r.h / H};
}

PixelFn pixel_fn(Platform& p, double max_edge) {
  // The returned function keeps a reference to the platform, which must outlive it. Displays are
  // looked up again on each call.
  return [&p, max_edge](const Rect& r) -> std::optional<PixelFrame> {
    Display d;
    try {
      d = display_for(p, r);
    } catch (const ActionError&) {
      return std::nullopt;
    }
    // The scale comes from the whole display, not from r, and the resulting corners are not
    // clamped to it.
    Space s = space(d.bounds.w, d.bounds.h, max_edge);
    double sx = static_cast<double>(s.w) / d.bounds.w, sy = static_cast<double>(s.h) / d.bounds.h;
    auto rnd = [](double v) { return static_cast<long long>(std::round(v)); };
    return PixelFrame{d.index,
                      {rnd(sx * (r.min_x() - d.bounds.x)), rnd(sy * (r.min_y() - d.bounds.y)),
                       rnd(sx * (r.max_x() - d.bounds.x)), rnd(sy * (r.max_y() - d.bounds.y))}};
  };
}

}  // namespace computer_use::frames
